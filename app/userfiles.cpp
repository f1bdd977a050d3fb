#include "userfiles.h"

#include <cstdio>

#include "zelk_escape.h"
#include "zelk_trace.h"

namespace kestrin::app {

namespace {

std::string Say(const std::string& line)
{
    std::fprintf(stderr, "KestrinClient: %s\n", line.c_str());
    std::fflush(stderr);
    SECTRACE_FormatLn(nullptr, 1, "KestrinClient: %s", line.c_str());
    return line;
}

}  // namespace

std::string SayLeftAlone(const char* what, const std::string& path, const std::string& why)
{
    if (why.empty())
        return why;
    // Paths come from the environment and from links: shown as a terminal
    // would show them, whatever they hold.
    return Say(std::string(what) + " " + ZELK_EscapeControls(path)
               + " is neither read nor written: " + ZELK_EscapeControls(why));
}

std::string SayLinkKept(const char* what, const std::string& path, const char* advice)
{
    return Say(std::string(what) + " " + ZELK_EscapeControls(path)
               + " is a link, which Kestrin leaves as it is: " + advice);
}

}  // namespace kestrin::app

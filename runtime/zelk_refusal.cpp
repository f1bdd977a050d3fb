#include "zelk_refusal.h"

#include <cerrno>
#include <cstdio>

#include "zelk_class.h"
#include "zelk_escape_controls.h"
#include "zelk_start_refusal.h"
#include "zelk_trace.h"

void ZELK_PrintStartRefusal(char* line, size_t size, const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    // The formats are the program's own; what fills them (paths, names from
    // the user and group databases, the key store's messages) is not, and is
    // escaped as the key-store tool escapes the same messages.
    std::snprintf(line, size, "%s: %s", program_invocation_short_name, kestrin::runtime::TerminalText(text).c_str());
    std::fprintf(stderr, "%s\n", line);
}

namespace {

// The trace keeps the line too: a service that root starts for the single
// user may have no one reading its standard error.
void Tell(const char* line, bool beaten)
{
    SECTRACE_WriteLn(nullptr, 1, line);
    IStartRefusal* desktop = nullptr;
    if (SUCCEEDED(
            ZELK_CreateObject("zelkgui", "zelk.startrefusal", IID_IStartRefusal, reinterpret_cast<void**>(&desktop)))
        && desktop) {
        if (beaten)
            desktop->Beaten(line);
        else
            desktop->Refused(line);
        desktop->Release();
    }
}

void Say(const char* format, va_list args, bool beaten)
{
    char line[1100];
    ZELK_PrintStartRefusal(line, sizeof line, format, args);
    Tell(line, beaten);
}

}  // namespace

void ZELK_SayStartRefusal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say(format, args, false);
    va_end(args);
}

void ZELK_SayStartBeaten(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say(format, args, true);
    va_end(args);
}

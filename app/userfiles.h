// A file or folder of the user's that Kestrin leaves alone because another
// user can change what its path leads to (a folder or link of theirs on the
// way): said on standard error, whatever the trace level, and in the trace.
#pragma once

#include <string>

namespace kestrin::app {

// "KestrinClient: <what> <path> is neither read nor written: <why>", `why`
// naming what another user can change; nothing for an empty `why`. The line
// said, without the program's name, for a window to show.
std::string SayLeftAlone(const char* what, const std::string& path, const std::string& why);
// "KestrinClient: <what> <path> is a link, which Kestrin leaves as it is:
// <advice>", said the same ways: a link the user made in place of a file
// that Kestrin would otherwise replace or remove. The line said, without the
// program's name.
std::string SayLinkKept(const char* what, const std::string& path, const char* advice);

}  // namespace kestrin::app

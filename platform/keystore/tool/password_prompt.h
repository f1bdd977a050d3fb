// The password asked on the controlling terminal with echo off.
#pragma once

#include <cstddef>
#include <string>

#include "keystore.h"

namespace kestrin::keystore {

// The longest line a terminal that edits its lines passes on whole: what is
// typed beyond it is dropped, and the line arrives cut to this length.
constexpr size_t kTerminalLine = 4095;

enum class Prompted {
    Password,    // the line typed
    NoTerminal,  // no terminal to ask on, or a read failure
    TooLong,     // a line of kTerminalLine bytes or more, which may have been cut
    Ended,       // the input ended (Ctrl-D) before a line did
};

// Shows `prompt` on /dev/tty and reads one line without echo. Whatever ends
// the prompt, the terminal gets its mode back: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT restore it, end the prompt's line and then end the program as the
// signal would; SIGTSTP restores it while the program is stopped and SIGCONT
// turns echo off again. `out` is set only for Prompted::Password.
Prompted PasswordFromTerminal(const std::string& prompt, SecretBytes* out);

}  // namespace kestrin::keystore

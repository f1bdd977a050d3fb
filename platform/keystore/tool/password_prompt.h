// The password asked on the controlling terminal with echo off.
#pragma once

#include <string>

#include "keystore.h"

namespace kestrin::keystore {

// Shows `prompt` on /dev/tty and reads one line without echo. Whatever ends
// the prompt, the terminal gets its mode back: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT restore it, end the prompt's line and then end the program as the
// signal would; SIGTSTP restores it while the program is stopped and SIGCONT
// turns echo off again. False without a terminal or on a read failure.
bool PasswordFromTerminal(const std::string& prompt, SecretBytes* out);

}  // namespace kestrin::keystore

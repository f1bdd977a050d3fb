// Text that came from a file, a certificate or the command line, made safe
// to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::keystore {

// The text with every C0 control, DEL, C1 control, backslash and byte that is
// not part of valid UTF-8 escaped ("\n", "\t", "\r", "\\", "\x1B" for a
// control or a stray byte, "\u009B" for a C1 control): one line without
// terminal controls, and two texts never print alike.
std::string TerminalText(std::string_view text);

}  // namespace kestrin::keystore

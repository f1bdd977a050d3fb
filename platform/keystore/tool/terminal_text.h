// Text that came from a file, a certificate or the command line, made safe
// to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::keystore {

// The text with every C0 control, DEL, C1 control, format character (such
// as U+202E, which turns the text after it around, or the zero widths), line
// or paragraph separator, backslash and byte that is not part of valid UTF-8
// escaped ("\n", "\t", "\r", "\\", "\x1B" for a control or a stray byte,
// "\u009B" for a C1 control, "\u202E" and "\U000E0001" for the others): one
// line without terminal controls or hidden characters, and two texts never
// print alike.
std::string TerminalText(std::string_view text);

// As TerminalText, with a double quote as "\"" too: the text as it stands
// between the double quotes of a label or a file name, which it cannot close.
std::string TextInQuotes(std::string_view text);

}  // namespace kestrin::keystore

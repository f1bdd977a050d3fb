// Text from outside (names in certificates, paths from the environment) made
// safe to show: it never moves a terminal's cursor, breaks a line, turns the
// text that follows around or hides a character.
#pragma once

#include <string>
#include <string_view>

struct DName;

// Line feed, carriage return and tab as "\n", "\r" and "\t", every other
// control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 as "\xNN" (upper-case hex), a format character (such as U+202E) or a
// line or paragraph separator as "\u202E" ("\U000E0001" beyond U+FFFF); the
// rest unchanged.
std::string ZELK_EscapeControls(std::string_view text);

// A distinguished name (a certificate's subject or issuer) as the desktop
// shows it, in the profile rows and in the certificate viewer alike: the
// crypto library's text of the name, its RFC 2253 escapes of control
// characters ("\0A") in the form every other shown name uses ("\n", "\x1B"),
// format characters and separators escaped as ZELK_EscapeControls escapes
// them. Empty for NULL or when the library cannot write the name.
std::string ZELK_ShownDName(const DName* name);

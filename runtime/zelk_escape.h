// Text from outside (names in certificates, paths from the environment) made
// safe to show: it never moves a terminal's cursor nor breaks a line.
#pragma once

#include <string>
#include <string_view>

// Line feed, carriage return and tab as "\n", "\r" and "\t", every other
// control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 as "\xNN" (upper-case hex); the rest unchanged.
std::string ZELK_EscapeControls(std::string_view text);

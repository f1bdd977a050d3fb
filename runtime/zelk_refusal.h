// The one line a refused start says: on standard error, for whoever started
// the program from a terminal, and to the desktop application, which shows it
// as well, since a program started from a desktop menu has no terminal.
#pragma once

__attribute__((format(printf, 1, 2))) void ZELK_SayStartRefusal(const char* format, ...);

// The line a refused start says: always on standard error and, on a desktop,
// where a program started from a menu has no terminal, in a message box as
// well. The service's modules hand their lines in through
// "zelk.startrefusal" (IStartRefusal) of module "zelkgui".
#pragma once

#include <QString>

namespace kestrin::app {

// Reads and removes the mark a client program gives the start it makes; main
// calls it first, before any thread starts.
void TakeStartMark();
// Whether a client program made this start (the mark was there).
bool StartedByClientProgram();
// Writes "KestrinClient: <text>" on standard error and keeps it for the box.
__attribute__((format(printf, 1, 2))) void SayRefused(const char* format, ...);
// A line as standard error got it, as a sentence of its own in a box whose
// title already names the program that the line's prefix names.
QString BoxSentence(QString line);
// GUI thread, with the application made: shows the lines kept so far in one
// message box and returns once it is dismissed; nothing without lines.
void ShowRefusal();

}  // namespace kestrin::app

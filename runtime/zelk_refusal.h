// The one line a refused start says: on standard error, for whoever started
// the program from a terminal, and to the desktop application, which shows it
// as well, since a program started from a desktop menu has no terminal.
#pragma once

#include <cstdarg>
#include <string>

#include "zelk_unknown.h"

// The line "<program>: <text>", the text escaped for a terminal
// (kestrin::runtime::TerminalText) and whole however long what fills it (a
// name from the group database may be thousands of bytes, and what to do
// comes after it); printed on standard error as well.
std::string ZELK_PrintStartRefusal(const char* format, va_list args);

// Prints the line as above, writes it to the trace and hands it to the
// desktop application.
__attribute__((format(printf, 1, 2))) void ZELK_SayStartRefusal(const char* format, ...);

// The same for a start that a running service beat: the desktop shows it only
// when the user, not a client program, made the start; the trace keeps it.
__attribute__((format(printf, 1, 2))) void ZELK_SayStartBeaten(const char* format, ...);

// The same for a start the user ended while it waited, by closing the box
// that said so: standard error and the trace keep the line, and no box
// follows the one the user closed.
__attribute__((format(printf, 1, 2))) void ZELK_SayStartAbandoned(const char* format, ...);

// A service that stops in order ends within this; a wait that lasts longer
// is said.
constexpr int ZELK_STOP_MOMENT_MS = 2000;

// Waits until `process` (a pidfd) has ended, at most `patienceMs`; once the
// wait has lasted ZELK_STOP_MOMENT_MS, `line` goes to standard error, and
// the desktop application shows it in a box (see IStartRefusal::AwaitEnd).
// S_OK: it ended; S_FALSE: not within the patience; E_ABORT: the user
// closed the box.
HRESULT ZELK_AwaitEndOfStop(int process, const char* line, int patienceMs);

// While one lives on a thread, what that thread would say as a refused
// start goes, escaped as above, to standard error, the trace and the system
// log, and not to the desktop application: a running service that makes its
// socket again has no start to refuse, and often no one reading its standard
// error, and tries again at the next change.
class ZELK_RefusalsToLog {
public:
    ZELK_RefusalsToLog();
    ~ZELK_RefusalsToLog();
    ZELK_RefusalsToLog(const ZELK_RefusalsToLog&) = delete;
    ZELK_RefusalsToLog& operator=(const ZELK_RefusalsToLog&) = delete;

private:
    bool m_before;
};

// Whether the desktop application says that this start gives way to a
// start with windows (a client program made it where no display was).
bool ZELK_StartGivesWay();
// Whether it says that this start has windows, for which a service that
// gives way stops.
bool ZELK_StartTakesOver();

// Lines for the system log that never wait for it: a log daemon that is slow
// or flooded (every program of the session writing at once) must not hold up
// the thread that traces, nor may tracing threads wait for each other. A line
// is handed to one sender thread of this deliverable through a bounded queue
// that takes no lock; a line the queue has no room for is dropped and
// counted, and the count is logged before the next line that gets through.
// The sender sleeps between lines, and wakes once for the lines written
// within a few milliseconds of each other. A child of fork starts a sender of
// its own with its first line, whatever the parent's threads were doing.
// Lines of one thread reach the log in the order they were written. The log
// is a datagram socket at /dev/log, or a stream socket there (some log
// daemons), where each line ends with a NUL as the C library's syslog ends it.
#pragma once

// Logs `text` at `priority` (a facility and a level, as syslog takes them)
// under the program's name.
void ZELK_SyslogNoWait(int priority, const char* text);

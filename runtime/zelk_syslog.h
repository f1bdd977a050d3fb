// Lines for the system log that never wait for it: a log daemon that is slow
// or flooded (every program of the session writing at once) must not hold up
// the thread that traces. A line the log's queue has no room for is dropped
// and counted; the count is logged before the next line that gets through.
#pragma once

// Logs `text` at `priority` (a facility and a level, as syslog takes them)
// under the program's name.
void ZELK_SyslogNoWait(int priority, const char* text);

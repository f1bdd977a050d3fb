// A desktop start that waits for the user's service that gives way to stop
// for it: after a moment a box says so, and how to end a service that does
// not stop, until the service ends or the wait gives up.
#pragma once

#include "zelk_unknown.h"

namespace kestrin::app {

// Waits on the GUI thread until `process` (a pidfd) has ended, at most
// `patienceMs`, and shows `line` (a refusal-style line) in a box that does
// not hold up the desktop once the wait takes longer than a moment. S_OK:
// it ended; S_FALSE: not within the patience; E_ABORT: the user closed the
// box. E_NOTIMPL without windows, or off the GUI thread: the caller waits.
HRESULT AwaitTakeOver(int process, const char* line, int patienceMs);

}  // namespace kestrin::app

// The one line a headless service says when its standard output is a
// terminal: that it runs for this user, on which socket, and how to stop it.
#pragma once

namespace kestrin::app {

// Once the service listens; nothing when standard output is no terminal.
void SayServiceRuns();

}  // namespace kestrin::app

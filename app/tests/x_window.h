// Moves a window of another client on an X server, as a window manager or
// the user would: the client sees a move that does not come from itself.
#pragma once

#include <string>

namespace kestrin::app::test {

// Moves the top-level window `window` of the X display `display` (":N") to
// (`x`, `y`); true once the server has done it.
bool MoveXWindow(const std::string& display, unsigned long window, int x, int y);

}  // namespace kestrin::app::test

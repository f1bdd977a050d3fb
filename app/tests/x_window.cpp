/*
 * Opens its own connection to the display for one move request.
 */
#include "x_window.h"

#include <X11/Xlib.h>

namespace kestrin::app::test {

bool MoveXWindow(const std::string& display, unsigned long window, int x, int y)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    XMoveWindow(connection, window, x, y);
    // Xlib buffers the move; this waits until the server has processed it.
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

}  // namespace kestrin::app::test

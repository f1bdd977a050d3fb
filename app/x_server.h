// The X server a display name leads to, tried as the X client library
// (xcb, under Xlib and Qt alike) connects to it, before Qt is let near it.
#pragma once

#include <sys/types.h>

#include <string>

#include "display_server.h"

namespace kestrin::app {

struct XServerCheck {
    enum Answer {
        // Set up: Qt may open the display.
        Opens,
        // No server takes the connection, or it refuses this user.
        DoesNotOpen,
        // Its server is not shown to be this user's or root's: `owner` says
        // who runs it, or why that cannot be told.
        NotThisUsers,
        // No answer before the deadline (a stopped server).
        Silent,
    } answer = DoesNotOpen;
    ServerOwner owner;
    // Where the server judged was reached over TCP, the display name that
    // leads to that address alone ("127.0.0.1:N", "[::1]:N.S"); "" otherwise.
    std::string judged;
};

// Connects to the server of `display` (DISPLAY's text), judges who runs it,
// and sets the X connection up, all before `deadline`.
XServerCheck CheckXServer(const std::string& display, DisplayDeadline deadline);

}  // namespace kestrin::app

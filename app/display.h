// Whether the desktop's display can be used before Qt is asked to.
#pragma once

namespace kestrin::app {

// Qt ends the process when no platform it tries finds its display server:
// the displays are tried first. False, with one line on standard error, when
// neither the Wayland display (a compositor that takes connections, and Qt's
// Wayland plugin) nor the X11 display that Qt would try opens.
bool DisplayOpens();

}  // namespace kestrin::app

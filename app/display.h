// Whether the desktop's display can be used before Qt is asked to.
#pragma once

namespace kestrin::app {

// Qt ends the process when its X11 platform finds no X server: the display
// is tried first. False, with one line on standard error, when the X11
// platform would be used and its display does not open.
bool DisplayOpens();

}  // namespace kestrin::app

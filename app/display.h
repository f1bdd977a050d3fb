// Whether the desktop's display can be used before Qt is asked to.
#pragma once

namespace kestrin::app {

// Qt ends the process when no platform it tries finds its display server,
// and waits for good on one that does not answer: the displays are tried
// first, all within seconds. False, with one line on standard error, when
// neither the Wayland display (a compositor that answers, and Qt's Wayland
// plugin) nor the X11 display that Qt would try opens. A display whose
// server is not shown to be this user's or root's (another user's, one whose
// user cannot be established, one on another host) counts as one that does
// not open: the windows, prompts and Preferences of this user's service are
// not another user's to use.
bool DisplayOpens();

// Judges the display connection Qt holds, on the platform it opened, before
// any window is shown on it: the connection Qt opened itself may lead
// elsewhere than the one DisplayOpens judged (a name another user bound or
// began to listen on meanwhile, another address of the same host name), or
// to a display DisplayOpens never tried (X, where Qt's Wayland start
// failed). False, with one line on standard error and the connection cut,
// when its server is not shown to be this user's or root's.
bool QtDisplayIsOwn();

}  // namespace kestrin::app

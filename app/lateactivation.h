// Qt on X activates a window it shows (a modal one, or one it was asked to
// activate) only once it reads the window's map, which on a busy machine may
// come long after the window manager mapped and focused the window and after
// the user chose another window: that late request would raise the window
// over the user's choice and take the focus.
#pragma once

#include <QWidget>

namespace kestrin::app {

// GUI thread, before `window` is shown: when one of this program's windows
// was active as `window` was shown and the window manager's active window is
// another program's when Qt would read the map of `window`, Qt reads it only
// once `window` has the focus again, where its request changes nothing.
// Lasts as long as `window`; does nothing off X.
void KeepLateActivationFrom(QWidget* window);

// GUI thread, before the program asks again to activate `window`, which is
// shown: a map Qt was kept from is read now, so that the activation is made.
void LetActivationThrough(QWidget* window);

}  // namespace kestrin::app

// The session's D-Bus buses, judged as its display is: Qt puts the tray
// icon and its menu, the accessibility bridge (which reads every window out)
// and the desktop's other services on the session bus, so a bus whose
// daemon another user runs (an address left over from an ended session and
// served by him since) would give him the menu's Quit and the windows'
// contents. A bus is used only once its daemon is shown to be this user's or
// root's, on the connection used.
#pragma once

namespace kestrin::app {

// Before Qt starts: judges the session bus (DBUS_SESSION_BUS_ADDRESS, or the
// runtime folder's "bus" where that is unset) and a named accessibility bus
// (AT_SPI_BUS_ADDRESS), each by its daemon's credentials on a connection of
// their own, before anything is sent. A bus shown to be this user's is left
// to Qt as exactly the address judged; any other is taken from Qt, so that
// it never connects: no tray icon, no accessibility bridge and no other
// service there, said once on standard error where a bus was refused (one
// that cannot be reached is quietly none).
void JudgeSessionBuses();

// After Qt started: the session bus connection Qt holds (made now where Qt
// had none yet) is judged again, as the address judged before may lead to
// another daemon since (a name another user bound once the user's daemon
// ended). False, with one line on standard error and the connection cut,
// when its daemon is not shown to be this user's or root's; the start goes
// on without the bus.
bool QtSessionBusIsOwn();

}  // namespace kestrin::app

// The server behind a display's socket, judged before anything is asked of
// it: who runs it, and whether it answers in time. A display whose server
// another user runs is not this user's to show windows, prompts and
// Preferences on; a stopped one must not hold the start.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace kestrin::app {

using DisplayDeadline = std::chrono::steady_clock::time_point;

// A stream socket of `family` connected to `address` before `deadline`; -1
// with errno set when it cannot be (ETIMEDOUT once the deadline passed).
int ConnectBefore(int family, const sockaddr* address, socklen_t length, DisplayDeadline deadline);

// Whether `fd` reads something before `deadline`.
bool ReadableBefore(int fd, DisplayDeadline deadline);

// Who runs the server at the other end of the connected socket `fd`: the
// peer's credentials of a Unix-domain socket (taken when the server began to
// listen, so a stopped server tells them too), the owner of the listening
// socket for TCP to this machine. False for a server elsewhere, whose user
// this machine does not know.
bool ServerUser(int fd, uid_t* uid);

// Whether a server that `uid` runs may have this user's windows: this
// user's own, or root's (the system's display manager).
bool ServesThisUser(uid_t uid);

// The user of a server, for the line that says why it is not used:
// "user \"name\" (uid N)".
std::string ServerUserText(uid_t uid);

}  // namespace kestrin::app

// The server behind a display's socket, judged before anything is asked of
// it: who runs it, and whether it answers in time. A display whose server
// another user runs is not this user's to show windows, prompts and
// Preferences on; a stopped one must not hold the start.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrin::app {

using DisplayDeadline = std::chrono::steady_clock::time_point;

// A stream socket of `family` connected to `address` before `deadline`; -1
// with errno set when it cannot be (ETIMEDOUT once the deadline passed).
int ConnectBefore(int family, const sockaddr* address, socklen_t length, DisplayDeadline deadline);

// This process's connections to the Unix-domain socket `name` (a path, or
// with `abstract` a name in the abstract namespace, without its leading
// NUL): those a library opened and keeps to itself (Qt's to its Wayland
// compositor or its session bus), found by their peer's address.
std::vector<int> ConnectionsTo(const std::string& name, bool abstract);

// Whether `fd` reads something before `deadline`.
bool ReadableBefore(int fd, DisplayDeadline deadline);

// Who runs the server at the other end of a connected socket.
struct ServerOwner {
    enum Kind {
        // `uid` runs it: the peer's credentials of a Unix-domain socket (taken
        // when the server began to listen, so a stopped server tells them
        // too), or the owner of the socket that holds the other end of a TCP
        // connection to this machine.
        Known,
        // The other end is a socket of this machine that no process has
        // taken yet (a server that has not accepted the connection, or
        // stopped before it did), of a listener of this user's or root's.
        NotTaken,
        // A server on another host, whose users this machine does not know.
        Remote,
        // It cannot be established: no socket of this machine holds the
        // other end, or only one that no process holds any more.
        Unknown,
    } kind = Unknown;
    uid_t uid = 0;
};

// Who runs the server at the other end of the connected socket `fd`.
ServerOwner ServerUser(int fd);

// The same, waiting while the other end is not taken yet, until `deadline`
// (a server that does not accept in time stays NotTaken).
ServerOwner ServerUserBefore(int fd, DisplayDeadline deadline);

// Whether a server that `uid` runs may have this user's windows: this
// user's own, or root's (the system's display manager).
bool ServesThisUser(uid_t uid);

// The user of a server, for the line that says why it is not used:
// "user \"name\" (uid N)".
std::string ServerUserText(uid_t uid);

// Why a display whose `server` (its "server" or "compositor") `owner` runs
// is not this user's, said after the display's name ("is another user's:
// ..."); empty when it is this user's or root's.
std::string NotThisUsersWhy(const ServerOwner& owner, const char* server);

}  // namespace kestrin::app

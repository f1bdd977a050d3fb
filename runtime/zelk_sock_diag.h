// Questions to the kernel's table of TCP sockets (sock_diag): who owns a
// socket, asked of exactly that socket or of every listening one, without
// reading the table whole or looking into any process.
#pragma once

#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <string>

// One socket the kernel answers with: its message, and the attributes that
// follow it (`length` bytes of them).
using ZELK_SockDiagVisit = std::function<bool(const inet_diag_msg& socket, const rtattr* attributes, size_t length)>;

// Sends `request` (family, protocol, states and, without `dump`, the one
// socket's addresses) and calls `visit` with each answer until it returns
// true. False when the kernel gives no answer (no such socket, or sock_diag
// not there).
bool ZELK_SockDiag(const inet_diag_req_v2& request, bool dump, const ZELK_SockDiagVisit& visit);

// The owner of a TCP socket listening on `port` that keeps the local server
// from being bound to 127.0.0.1 at that port (one on 127.0.0.1 or 0.0.0.0,
// an IPv6 one on [::] that takes IPv4 as well, or on an IPv4 address of
// those mapped into IPv6), or else to [::1] (one on [::1] or [::]); in
// *address the address it holds, "127.0.0.1" or "[::1]" (unchanged without
// one). Those on other addresses (127.0.0.2, an IPv4 listener beside [::1])
// are no such holder. False when none listens so.
bool ZELK_LoopbackListenerOwner(int port, uid_t* uid, const char** address);

// The owner of the TCP socket of this machine that listens for connections
// to `address` (IPv4, IPv6 or IPv4 mapped into IPv6, with its port): one
// bound to exactly that address, else one on the wildcard address that takes
// it. False when none listens so.
bool ZELK_ListenerOwner(const sockaddr* address, uid_t* uid);

// The socket at the other end of the TCP connection `fd` (IPv4 or IPv6),
// where that end is on this machine, asked of the kernel for exactly this
// connection: its owner in *uid and its inode in *inode. The inode is 0 where
// no process holds that socket (one not accepted yet, whose owner is its
// listener's; one closed and waiting out its time, which the table shows as
// root's): its owner then tells nothing of who holds the connection. False
// when no socket of this machine is that end.
bool ZELK_OtherEndSocket(int fd, uid_t* uid, unsigned long* inode);

// The owner of each Unix-domain stream socket of this machine that listens
// on a name in the abstract namespace equal to `name` ("@..."), or beginning
// with it followed by a '.': `visit` is called with the name ("@...") and
// its owner until it returns true. The kernel tells who listens without a
// connection to any of them. False when the kernel cannot tell.
bool ZELK_UnixNameListeners(const std::string& name,
                            const std::function<bool(const std::string& name, uid_t owner)>& visit);

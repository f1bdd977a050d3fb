// Questions to the kernel's table of TCP sockets (sock_diag): who owns a
// socket, asked of exactly that socket or of every listening one, without
// reading the table whole or looking into any process.
#pragma once

#include <linux/inet_diag.h>
#include <sys/types.h>

#include <functional>

// Sends `request` (family, protocol, states and, without `dump`, the one
// socket's addresses) and calls `visit` with each answer until it returns
// true. False when the kernel gives no answer (no such socket, or sock_diag
// not there).
bool ZELK_SockDiag(const inet_diag_req_v2& request, bool dump, const std::function<bool(const inet_diag_msg&)>& visit);

// The owner of a TCP socket listening on `port` (IPv4 or IPv6, any local
// address); false when none listens there.
bool ZELK_TcpListenerOwner(int port, uid_t* uid);

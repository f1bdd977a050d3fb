// The socket at the other end of a TCP connection on this machine, as the
// display's judgement and the local server's peer check ask for it: found
// for exactly that connection in either family (IPv4 mapped into IPv6 as
// well), with no inode while no process holds it, and never one once that
// end is closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zelk_sock_diag.h"

namespace {

// An address of `family` ("127.0.0.1", "::1", "::", "::ffff:127.0.0.1")
// at `port`.
socklen_t Address(int family, const char* text, int port, sockaddr_storage* address)
{
    std::memset(address, 0, sizeof *address);
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &in->sin_addr);
        return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    return sizeof *in6;
}

int Port(int fd)
{
    sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
}

ino_t Inode(int fd)
{
    struct stat info {};
    fstat(fd, &info);
    return info.st_ino;
}

}  // namespace

TEST(OtherEndSocket, IsThatConnectionsEndWhoeverHoldsIt)
{
    struct Row {
        const char* name;
        int listenFamily;
        const char* listenAt;
        int connectFamily;
        const char* connectTo;
    };
    for (const Row& row :
         {Row {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"}, Row {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
          Row {"IPv4 to a listener of both families", AF_INET6, "::", AF_INET, "127.0.0.1"},
          Row {"IPv4 mapped into IPv6", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"}}) {
        SCOPED_TRACE(row.name);
        const int listener = socket(row.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        const int off = 0;
        if (row.listenFamily == AF_INET6)
            setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_storage address {};
        socklen_t length = Address(row.listenFamily, row.listenAt, 0, &address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 && row.listenFamily == AF_INET6) {
            close(listener);
            GTEST_SKIP() << "no IPv6 loopback";
        }
        ASSERT_EQ(listen(listener, 4), 0);
        const int client = socket(row.connectFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        length = Address(row.connectFamily, row.connectTo, Port(listener), &address);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);

        // Not accepted yet: its listener's owner, and no process holds it.
        uid_t uid = 4242;
        unsigned long inode = 4242;
        ASSERT_TRUE(ZELK_OtherEndSocket(client, &uid, &inode));
        EXPECT_EQ(uid, geteuid());
        EXPECT_EQ(inode, 0U);

        const int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ASSERT_TRUE(ZELK_OtherEndSocket(client, &uid, &inode));
        EXPECT_EQ(inode, Inode(accepted));
        ASSERT_TRUE(ZELK_OtherEndSocket(accepted, &uid, &inode));
        EXPECT_EQ(inode, Inode(client));

        // Closed, it is held by no process, whatever the table shows.
        close(accepted);
        inode = 4242;
        if (ZELK_OtherEndSocket(client, &uid, &inode)) {
            EXPECT_EQ(inode, 0U);
        }
        close(client);
        close(listener);
    }

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    uid_t uid = 0;
    unsigned long inode = 0;
    EXPECT_FALSE(ZELK_OtherEndSocket(pair[0], &uid, &inode)) << "not a TCP connection";
    close(pair[0]);
    close(pair[1]);
}

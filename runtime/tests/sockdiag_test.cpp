// The socket at the other end of a TCP connection on this machine, as the
// display's judgement and the local server's peer check ask for it: found
// for exactly that connection in either family (IPv4 mapped into IPv6 as
// well), with no inode while no process holds it, and never one once that
// end is closed; and the owners of the listeners on an abstract name, told
// without a connection to any.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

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

// The listeners on a name and on the names beside it ("<name>.<suffix>"),
// each with its owner as the kernel tells it: a socket made by another user
// (here a child that became nobody) is his whatever it is named, a full
// queue changes nothing, and names that merely begin alike, sockets that do
// not listen and the path namespace are left out.
TEST(UnixNameListeners, NamesEachListenerOfTheNameWithItsOwner)
{
    const std::string name = "@kestrin-test-names." + std::to_string(getpid());
    const auto listen = [](const std::string& at, int backlog) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, at.data() + 1, at.size() - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at.size());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0
            || (backlog >= 0 && ::listen(fd, backlog) != 0))
            return -1;
        return fd;
    };
    const int own = listen(name, 0);
    ASSERT_GE(own, 0);
    // Its queue of none filled: still told, without a connection.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    const int beside = listen(name + ".1f", 4);
    const int alike = listen(name + "x", 4);
    const int bound = listen(name + ".bound", -1);
    ASSERT_GE(beside, 0);
    ASSERT_GE(alike, 0);
    ASSERT_GE(bound, 0);
    int told[2] = {-1, -1};
    ASSERT_EQ(pipe(told), 0);
    pid_t other = -1;
    if (getuid() == 0) {
        other = fork();
        if (other == 0) {
            close(told[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            const int fd = listen(name + ".other", 4);
            (void)!write(told[1], fd >= 0 ? "y" : "n", 1);
            pause();
            _exit(0);
        }
        ASSERT_GT(other, 0);
        char ready = 0;
        ASSERT_EQ(read(told[0], &ready, 1), 1);
        ASSERT_EQ(ready, 'y');
    }
    std::map<std::string, uid_t> found;
    EXPECT_TRUE(ZELK_UnixNameListeners(name, [&](const std::string& listening, uid_t owner) {
        found[listening] = owner;
        return false;
    }));
    std::map<std::string, uid_t> expected = {{name, getuid()}, {name + ".1f", getuid()}};
    if (other > 0)
        expected[name + ".other"] = 65534;
    EXPECT_EQ(found, expected);
    if (other > 0) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    for (const int fd : {own, waiting, beside, alike, bound, told[0], told[1]})
        close(fd);
}

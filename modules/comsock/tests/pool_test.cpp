// The accept pool's hold of its listening sockets: replaced while clients
// wait in the old one's queue and no thread is free to take them, and handed
// to a start that cannot go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "comsock_io.h"
#include "comsock_pool.h"

using namespace ZELK::PSESVC::COMSOCK;

namespace {

// Serves each client with one byte, then holds its thread until the client
// closes: a thread is free again only when the test lets it go.
class HoldingHandler final : public IAcceptHandler {
public:
    void Serve(Served& connection, FrameBuffer&) override
    {
        if (!connection.Claim() || send(connection.fd, "S", 1, MSG_NOSIGNAL) != 1)
            return;
        char byte;
        while (recv(connection.fd, &byte, 1, 0) > 0) {
        }
    }
};

// A listening socket of this run alone, at an abstract name.
struct Listener {
    explicit Listener(const char* tag)
    {
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "kestrin-pool-test-%d-%s", getpid(), tag);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(address.sun_path + 1));
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    sockaddr_un address {};
    socklen_t length = 0;
    int fd = -1;
};

// Whether a descriptor of this process listens at `listener`'s name.
bool Listening(const Listener& listener)
{
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_un name {};
        socklen_t length = sizeof name;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting != 0
            && getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0 && length == listener.length
            && memcmp(&name, &listener.address, length) == 0)
            return true;
    }
    return false;
}

struct Client {
    explicit Client(const Listener& listener)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&listener.address), listener.length) != 0)
            Close();
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // Whether a thread took up this client within a minute.
    bool Served()
    {
        pollfd ready {fd, POLLIN, 0};
        char byte = 0;
        return fd >= 0 && poll(&ready, 1, 60 * 1000) == 1 && recv(fd, &byte, 1, 0) == 1 && byte == 'S';
    }
    int fd = -1;
};

TEST(AcceptPoolTest, ClientsQueuedOnAReplacedSocketAreServedBeforeItsNewcomers)
{
    HoldingHandler handler;
    AcceptPool pool(&handler, nullptr);
    PoolLimits limits;
    limits.minWaiting = 1;
    limits.maxWaiting = 1;
    limits.maxThreads = 1;
    // No client is refused or closed for room while the test runs.
    limits.longIdleMs = 10 * 60 * 1000;
    pool.SetLimits(limits);
    Listener old("old");
    Listener replacement("new");
    ASSERT_GE(old.fd, 0);
    ASSERT_GE(replacement.fd, 0);
    ASSERT_EQ(S_OK, pool.Start(old.fd));

    Client first(old);
    ASSERT_TRUE(first.Served()) << "the first client was not served";
    // The only thread is busy: these two wait in the old socket's queue.
    Client second(old);
    Client third(old);
    ASSERT_GE(second.fd, 0);
    ASSERT_GE(third.fd, 0);
    ASSERT_TRUE(pool.Replace(replacement.fd));
    Client newcomer(replacement);
    ASSERT_GE(newcomer.fd, 0);

    first.Close();
    EXPECT_TRUE(second.Served()) << "a client queued on the replaced socket was left waiting";
    second.Close();
    EXPECT_TRUE(third.Served()) << "the last client queued on the replaced socket was left waiting";
    third.Close();
    EXPECT_TRUE(newcomer.Served()) << "the client of the new socket was not served";
    newcomer.Close();
    // Its queue served and no thread waiting on it, the replaced socket is
    // closed, not kept until the stop: a service that makes its socket again
    // and again holds no more listening sockets than at first.
    bool closed = false;
    for (int look = 0; look < 1000 && !closed; ++look) {
        closed = !Listening(old);
        if (!closed)
            poll(nullptr, 0, 10);
    }
    EXPECT_TRUE(closed) << "the replaced listening socket is still open";
    pool.Stop();
    pool.Join();
}

// Out of descriptors, a start cannot even make its stop's event: the
// listening socket it was handed is closed, not left holding its address
// with clients queued that no one accepts.
TEST(AcceptPoolTest, AStartThatCannotHoldItsSocketClosesIt)
{
    Listener listener("start");
    ASSERT_GE(listener.fd, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Made first: the pool's first limits raise the open files limit.
        HoldingHandler handler;
        AcceptPool pool(&handler, nullptr);
        rlimit files {};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = static_cast<rlim_t>(listener.fd) + 8;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            _exit(2);
        while (dup(listener.fd) >= 0) {
        }
        if (pool.Start(listener.fd) != E_OUTOFMEMORY)
            _exit(3);
        _exit(fcntl(listener.fd, F_GETFD) == -1 && errno == EBADF ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: no limit set, 3: the start did not fail, 4: the socket was left open";
    close(listener.fd);
}

}  // namespace

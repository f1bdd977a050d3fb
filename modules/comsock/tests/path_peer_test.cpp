// The socket folder and path rules, and what the transport learns of peers.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "comsock_path.h"
#include "comsock_peer.h"

using namespace ZELK::PSESVC::COMSOCK;

// Checks where the socket folder and path are placed and which folders are refused, then what can
// be learned of the process at the other end of a connection. The peer tests build real
// connections, to this process and to forked children, and compare the answers with the known uid
// and pid. The program's own readlink and readlinkat count each link read, and the last test uses
// that count to measure how widely a peer is searched for. Pipes keep the children alive until the
// lookups are done.
TEST(SocketPath, FolderFollowsTheRuntimeDirectoryAndIsPrivate)
{
    // The variable must be set where the tests run: a string cannot be built from the null that
    // getenv gives otherwise.
    std::string runtime = getenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(runtime + "/kestrin", SocketFolder(getuid(), false));
    EXPECT_EQ("/tmp/kestrin-" + std::to_string(getuid()), SocketFolder(getuid(), true));
    EXPECT_EQ("/tmp/kestrin-4242", SocketFolder(4242, false)) << "another user's runtime folder is not ours";

    // Closes the descriptor a successful call hands back, so that repeated checks need only look
    // at the result.
    const auto ensure = [](const std::string& folder, uid_t owner) {
        PrivateFolder found;
        HRESULT hr = EnsurePrivateFolder(folder, owner, getgid(), &found);
        if (found.fd >= 0)
            close(found.fd);
        return hr;
    };
    std::string folder = runtime + "/private-check";
    ASSERT_EQ(S_OK, ensure(folder, getuid()));
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    EXPECT_EQ(S_OK, ensure(folder, getuid())) << "the user's own, found wider, is narrowed";
    struct stat narrowed {};
    ASSERT_EQ(0, stat(folder.c_str(), &narrowed));
    EXPECT_EQ(0700u, narrowed.st_mode & 07777);
    rmdir(folder.c_str());
    // The link's target is a real directory, so a check that followed the link would find a folder
    // there. The refusal has to come from looking at the link itself.
    ASSERT_EQ(0, symlink("/tmp", folder.c_str()));
    EXPECT_EQ(E_ACCESSDENIED, ensure(folder, getuid())) << "a link";
    unlink(folder.c_str());
    // Only root can give a folder away, so this case is left out for other users.
    if (getuid() == 0) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, chown(folder.c_str(), 4242, 4242));
        PrivateFolder found;
        EXPECT_EQ(E_ACCESSDENIED, EnsurePrivateFolder(folder, getuid(), getgid(), &found)) << "someone else's";
        EXPECT_TRUE(found.exists && found.foundOwner == 4242u && found.untrusted.empty());
        rmdir(folder.c_str());
    }

    char path[kSocketPathSize];
    // The folder alone is 121 characters, more than the 108 bytes Linux has for a Unix socket
    // path. A shortened path would name a different socket, so the call must fail.
    EXPECT_EQ(E_FAIL, BuildSocketPath("/" + std::string(120, 'x'), "1", path)) << "never cut short";
    EXPECT_EQ(E_INVALIDARG, CreateSocketPath(nullptr));
    ASSERT_EQ(S_OK, CreateSocketPath(path));
    EXPECT_EQ(runtime + "/kestrin/org.kestrin.client." + std::to_string(getuid()), path);
}

TEST(PeerInfo, CredentialsNameAndExecutableOfThePeer)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    PeerInfo peer;
    // Both ends were made by this process, so the peer's credentials are its own.
    ASSERT_EQ(S_OK, GetPeerInfo(pair[0], &peer));
    EXPECT_EQ(getuid(), peer.uid);
    EXPECT_EQ(static_cast<uint32_t>(getpid()), peer.pid);
    EXPECT_STREQ("comsock_tests", peer.name);
    close(pair[0]);
    close(pair[1]);
    char self[4096] = {};
    // readlink adds no terminator: the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    EXPECT_EQ(self, ReadProcessPath(static_cast<uint32_t>(getpid())));
    EXPECT_EQ("", ReadProcessPath(0));
    EXPECT_EQ(0u, GetPidUsingPort(0));
}

namespace {

// Links read by this program: what it costs to look into processes' open
// files is one read per descriptor looked at.
std::atomic<long> s_linksRead {0};

}  // namespace

// A definition in the program is found before the C library's, so calls bound at load time come
// here. RTLD_NEXT then gives the library's function, which does the work.
extern "C" ssize_t readlink(const char* path, char* buffer, size_t size) noexcept
{
    using Real = ssize_t (*)(const char*, char*, size_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "readlink"));
    ++s_linksRead;
    return real(path, buffer, size);
}

extern "C" ssize_t readlinkat(int folder, const char* path, char* buffer, size_t size) noexcept
{
    using Real = ssize_t (*)(int, const char*, char*, size_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "readlinkat"));
    ++s_linksRead;
    return real(folder, path, buffer, size);
}

namespace {

int Listener(sockaddr_in* address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address->sin_family = AF_INET;
    // The caller passes a zeroed address, so the port is 0 and the system picks a free one.
    // getsockname writes that port back, which is what clients then connect to.
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(*address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), length) != 0 || listen(fd, 4) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0)
        return -1;
    return fd;
}

}  // namespace

// The owner and process of a loopback TCP peer: this process first, then a
// child, so a process found before is never taken for the next connection's.
TEST(PeerInfo, TcpPeerIsTheProcessHoldingTheOtherEnd)
{
    sockaddr_in address {};
    int listener = Listener(&address);
    ASSERT_GE(listener, 0);
    int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(own, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    uid_t uid = 4242;
    ASSERT_TRUE(GetTcpPeerUid(accepted, &uid));
    EXPECT_EQ(geteuid(), uid);
    EXPECT_EQ(static_cast<uint32_t>(getpid()), GetTcpPeerPid(accepted));
    close(accepted);
    close(own);

    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(listener);
        // Opened after the fork, this socket is held by the child alone, so the child's pid is the
        // one right answer.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(2);
        char byte = 0;
        // The child stays alive and keeps its end open until the parent has looked it up and
        // written the byte. Its exit status tells a failed connect (2) from a failed wait (3).
        _exit(read(ready[0], &byte, 1) == 1 ? 0 : 3);
    }
    accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(static_cast<uint32_t>(child), GetTcpPeerPid(accepted));
    ASSERT_EQ(1, write(ready[1], "x", 1));
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(accepted);
    close(ready[0]);
    close(ready[1]);

    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    EXPECT_FALSE(GetTcpPeerUid(pair[0], &uid)) << "not a TCP connection";
    EXPECT_EQ(0u, GetTcpPeerPid(pair[0]));
    close(pair[0]);
    close(pair[1]);
    close(listener);
}

namespace {

// A process of user `uid` that holds `sockets` sockets until `release` is
// written to or closed; -1 when it could not start.
pid_t HoldSockets(uid_t uid, int sockets, int release[2], int listener)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(listener);
        // Any write end left open in a child would keep the closing of the parent's from waking
        // the readers.
        close(release[1]);
        // The group goes first: once the user is no longer root, the process may not change its
        // group freely.
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        // The descriptors are dropped on purpose and stay open until the process exits.
        for (int i = 0; i < sockets; ++i)
            socket(AF_INET, SOCK_DGRAM, 0);
        char byte = 0;
        // Sent only after the sockets are made, so the parent does not go on before they exist.
        if (write(ready[1], "x", 1) != 1)
            _exit(3);
        _exit(read(release[0], &byte, 1) >= 0 ? 0 : 4);
    }
    char byte = 0;
    // Without this, a child that died early would leave the parent's read waiting, as the parent
    // itself would still hold a write end.
    close(ready[1]);
    const bool started = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started ? child : -1;
}

}  // namespace

// The process at the other end is sought among its socket owner's processes
// only: another user's processes, however many sockets they hold, are not
// looked into.
TEST(PeerInfo, TcpPeerIsSoughtOnlyAmongItsOwnersProcesses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "other users' processes need root";
    constexpr int kProcesses = 100;
    constexpr int kSockets = 40;
    sockaddr_in address {};
    int listener = Listener(&address);
    ASSERT_GE(listener, 0);
    int release[2];
    ASSERT_EQ(0, pipe(release));
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(HoldSockets(60001, kSockets, release, listener));
        ASSERT_GT(children.back(), 0);
    }
    // This child needs no ready pipe: the accept below returns only once it has connected.
    pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        close(listener);
        close(release[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(3);
        char byte = 0;
        _exit(read(release[0], &byte, 1) >= 0 ? 0 : 4);
    }
    children.push_back(peer);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    uid_t uid = 0;
    ASSERT_TRUE(GetTcpPeerUid(accepted, &uid));
    EXPECT_EQ(65534u, uid);
    // Taken just before the lookup, so links read earlier do not count. The children's reads do
    // not count either, as each has its own copy of the counter.
    const long before = s_linksRead;
    EXPECT_EQ(static_cast<uint32_t>(peer), GetTcpPeerPid(accepted));
    // Looking into the other user's processes would read at least one link for each of their 100 *
    // 40 = 4000 sockets. The peer's own process has only a few descriptors, so a search kept to
    // its owner stays far below that.
    EXPECT_LT(s_linksRead - before, kProcesses * kSockets) << "the other user's processes were looked into";

    // The last write end closes here, so every child's read returns 0 and it exits with 0. Waiting
    // before this would never end.
    close(release[1]);
    for (pid_t child : children) {
        int status = -1;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(release[0]);
    close(accepted);
    close(listener);
}

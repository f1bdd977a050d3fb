#include "display_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zelk_escape.h"
#include "zelk_sock_diag.h"
#include "zelk_user_name.h"

namespace kestrin::app {
namespace {

// Milliseconds left before `deadline`, at least 1 while some are left, 0
// once it passed.
long Left(DisplayDeadline deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : std::max<long>(left, 1);
}

bool Loopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr
               == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr))
           == 0;
}

}  // namespace

int ConnectBefore(int family, const sockaddr* address, socklen_t length, DisplayDeadline deadline)
{
    const long left = Left(deadline);
    if (left == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A blocking connect waits this long at most, for a Unix-domain socket
    // whose server's queue is full as for TCP; the kernel has no other way
    // to wait for a Unix-domain connect.
    timeval limit {left / 1000, (left % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 || connect(fd, address, length) != 0) {
        const int error = errno == EINPROGRESS || errno == EAGAIN ? ETIMEDOUT : errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::vector<int> ConnectionsTo(const std::string& name, bool abstract)
{
    std::vector<int> found;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return found;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat info {};
        sockaddr_un peer {};
        socklen_t length = sizeof peer;
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds) || fstat(static_cast<int>(fd), &info) != 0
            || !S_ISSOCK(info.st_mode)
            || getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0
            || peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
            continue;
        const size_t size = length - offsetof(sockaddr_un, sun_path);
        // An abstract name is as long as its address says; a path ends at
        // its NUL.
        const bool isAbstract = peer.sun_path[0] == '\0';
        const std::string peerName = isAbstract ? std::string(peer.sun_path + 1, size - 1)
                                                : std::string(peer.sun_path, strnlen(peer.sun_path, size));
        if (isAbstract == abstract && peerName == name)
            found.push_back(static_cast<int>(fd));
    }
    closedir(fds);
    return found;
}

bool ReadableBefore(int fd, DisplayDeadline deadline)
{
    for (;;) {
        pollfd readable {fd, POLLIN, 0};
        const long left = Left(deadline);
        const int n = poll(&readable, 1, static_cast<int>(std::min<long>(left, 60000)));
        if (n > 0)
            return true;
        if ((n == 0 && Left(deadline) == 0) || (n < 0 && errno != EINTR))
            return false;
    }
}

ServerOwner ServerUser(int fd)
{
    ServerOwner owner;
    sockaddr_storage own {};
    socklen_t length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        return owner;
    if (own.ss_family == AF_UNIX) {
        ucred peer {};
        length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer) {
            owner.kind = ServerOwner::Known;
            owner.uid = peer.uid;
        }
        return owner;
    }
    sockaddr_storage server {};
    length = sizeof server;
    if ((own.ss_family != AF_INET && own.ss_family != AF_INET6)
        || getpeername(fd, reinterpret_cast<sockaddr*>(&server), &length) != 0)
        return owner;
    // The other end's own socket lives as long as the connection does,
    // whatever its server does with its listener meanwhile.
    uid_t uid = 0;
    unsigned long inode = 0;
    if (!ZELK_OtherEndSocket(fd, &uid, &inode)) {
        // A connection to this machine runs over its loopback, or from one
        // of its own addresses to the same one.
        if (!Loopback(server) && !SameAddress(own, server))
            owner.kind = ServerOwner::Remote;
        return owner;
    }
    // A socket no process holds shows its listener's owner while it waits
    // to be accepted, and root once closed: only another user's is told.
    if (inode != 0 || !ServesThisUser(uid)) {
        owner.kind = ServerOwner::Known;
        owner.uid = uid;
    } else {
        owner.kind = ServerOwner::NotTaken;
    }
    return owner;
}

ServerOwner ServerUserBefore(int fd, DisplayDeadline deadline)
{
    // The server accepts in a moment; nothing tells when it has.
    ServerOwner owner = ServerUser(fd);
    for (auto pause = std::chrono::milliseconds(1); owner.kind == ServerOwner::NotTaken && Left(deadline) > 0;
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - std::chrono::steady_clock::now()));
        owner = ServerUser(fd);
    }
    return owner;
}

bool ServesThisUser(uid_t uid)
{
    return uid == geteuid() || uid == 0;
}

std::string ServerUserText(uid_t uid)
{
    return "user " + ZELK_EscapeControls(ZELK_UserText(uid));
}

std::string NotThisUsersWhy(const ServerOwner& owner, const char* server)
{
    const std::string what = server;
    switch (owner.kind) {
    case ServerOwner::Known:
        return ServesThisUser(owner.uid) ? std::string()
                                         : "is another user's: its " + what + " runs as " + ServerUserText(owner.uid);
    case ServerOwner::Remote:
        return "is on another host, whose users this machine does not know";
    case ServerOwner::NotTaken:
    case ServerOwner::Unknown:
        break;
    }
    return "is not shown to be this user's: who runs its " + what + " cannot be established";
}

}  // namespace kestrin::app

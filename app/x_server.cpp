#include "x_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <X11/X.h>
#include <X11/Xauth.h>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kestrin::app {
namespace {

constexpr char kSocketBase[] = "/tmp/.X11-unix/X";
constexpr int kTcpBase = 6000;

// A display name as xcb reads it: "[protocol/][host]:number[.screen]", or
// the path of a server's socket ("/path[.screen]").
struct XName {
    std::string protocol;
    bool hasProtocol = false;
    std::string host;
    int number = 0;
    bool path = false;
};

bool Parse(const std::string& display, XName* name)
{
    if (display.empty())
        return false;
    if (display[0] == '/') {
        struct stat status {};
        std::string path = display;
        if (stat(path.c_str(), &status) != 0) {
            // "/path.N" names screen N of the socket "/path".
            const size_t dot = path.rfind('.');
            if (dot == std::string::npos || dot + 1 >= path.size() || path[dot + 1] < '1' || path[dot + 1] > '9'
                || path.find_first_not_of("0123456789", dot + 1) != std::string::npos)
                return false;
            path.resize(dot);
            if (stat(path.c_str(), &status) != 0)
                return false;
        }
        name->host = path;
        name->protocol = "unix";
        name->hasProtocol = true;
        name->path = true;
        return true;
    }
    std::string rest = display;
    const size_t slash = rest.rfind('/');
    if (slash != std::string::npos) {
        name->protocol = rest.substr(0, slash);
        name->hasProtocol = true;
        rest = rest.substr(slash + 1);
    }
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos)
        return false;
    const char* number = rest.c_str() + colon + 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(number, &end, 10);
    if (end == number || errno != 0 || value > INT_MAX)
        return false;
    if (*end != '\0') {
        if (*end != '.')
            return false;
        const char* screen = end + 1;
        std::strtoul(screen, &end, 10);
        if (end == screen || *end != '\0')
            return false;
    }
    name->host = rest.substr(0, colon);
    name->number = static_cast<int>(value);
    return true;
}

int ConnectUnix(const std::string& file, bool abstract, DisplayDeadline deadline)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (file.size() + offset >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path + offset, file.data(), file.size());
    // An abstract name's length is the address's; a path ends at its NUL.
    const auto length =
        static_cast<socklen_t>(abstract ? offsetof(sockaddr_un, sun_path) + 1 + file.size() : sizeof address);
    return ConnectBefore(AF_UNIX, reinterpret_cast<sockaddr*>(&address), length, deadline);
}

int ConnectTcp(std::string host, const std::string& protocol, bool hasProtocol, int port, DisplayDeadline deadline)
{
    if (hasProtocol && protocol != "tcp" && protocol != "inet" && protocol != "inet6")
        return -1;
    if (host.empty())
        host = "localhost";
    // The addresses xcb tries, in its order.
    addrinfo hints {};
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        hints.ai_flags |= AI_NUMERICHOST;
        hints.ai_family = AF_INET6;
    }
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* address = results; address != nullptr && fd < 0; address = address->ai_next)
        fd = ConnectBefore(address->ai_family, address->ai_addr, address->ai_addrlen, deadline);
    freeaddrinfo(results);
    return fd;
}

// The socket xcb would connect to for `name`, in xcb's order: the abstract
// Unix-domain name first (which any user may bind), then the socket file,
// then TCP; -1 when none takes the connection.
int ConnectX(const XName& name, DisplayDeadline deadline)
{
    const bool unix = (name.hasProtocol && name.protocol == "unix") || name.host.empty() || name.host == "unix";
    if (!unix)
        return ConnectTcp(name.host, name.protocol, name.hasProtocol, kTcpBase + name.number, deadline);
    const std::string file = name.path ? name.host : kSocketBase + std::to_string(name.number);
    int fd = ConnectUnix(file, true, deadline);
    if (fd >= 0 || (errno != ENOENT && errno != ECONNREFUSED))
        return fd;
    if (!name.hasProtocol || name.protocol == "unix")
        fd = ConnectUnix(file, false, deadline);
    if (fd < 0 && !name.hasProtocol && name.host.empty())
        fd = ConnectTcp(name.host, name.protocol, name.hasProtocol, kTcpBase + name.number, deadline);
    return fd;
}

// The user's cookie for the server at the other end of `fd`, found in the
// authority file as xcb finds it: by this machine's name for a local
// connection, by the server's address otherwise.
Xauth* Cookie(int fd, int number)
{
    sockaddr_storage server {};
    socklen_t length = sizeof server;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&server), &length) != 0)
        return nullptr;
    unsigned short family = FamilyLocal;
    const char* address = nullptr;
    size_t size = 0;
    if (server.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(server).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) {
            address = reinterpret_cast<const char*>(in6.s6_addr) + 12;
            size = 4;
            if (std::memcmp(address, "\x7f\0\0\x01", 4) != 0)
                family = FamilyInternet;
        } else if (!IN6_IS_ADDR_LOOPBACK(&in6)) {
            address = reinterpret_cast<const char*>(in6.s6_addr);
            size = sizeof in6.s6_addr;
            family = FamilyInternet6;
        }
    } else if (server.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(server).sin_addr;
        if (in.s_addr != htonl(INADDR_LOOPBACK)) {
            address = reinterpret_cast<const char*>(&in.s_addr);
            size = 4;
            family = FamilyInternet;
        }
    } else if (server.ss_family != AF_UNIX) {
        return nullptr;
    }
    char host[256] = {};
    if (family == FamilyLocal) {
        if (gethostname(host, sizeof host - 1) != 0)
            return nullptr;
        address = host;
        size = std::strlen(host);
    }
    const std::string display = std::to_string(number);
    char cookieName[] = "MIT-MAGIC-COOKIE-1";
    char* names[] = {cookieName};
    int lengths[] = {static_cast<int>(sizeof cookieName - 1)};
    return XauGetBestAuthByAddr(family, static_cast<unsigned short>(size), address,
                                static_cast<unsigned short>(display.size()), display.c_str(), 1, names, lengths);
}

// Sets the X connection up on `fd`, which xcb takes over, before
// `deadline`. xcb waits for the server's answer without a limit: it waits on
// a thread of its own, and the socket is shut down under it at the deadline.
XServerCheck::Answer SetUp(int fd, int number, DisplayDeadline deadline)
{
    Xauth* cookie = Cookie(fd, number);
    xcb_auth_info_t auth {};
    if (cookie != nullptr)
        auth = {cookie->name_length, cookie->name, cookie->data_length, cookie->data};
    // A descriptor of the same socket, to shut it down with: xcb closes its
    // own when it ends, whenever that is.
    const int watch = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watch < 0) {
        close(fd);
        if (cookie != nullptr)
            XauDisposeAuth(cookie);
        return XServerCheck::DoesNotOpen;
    }
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool opened = false;
    std::thread setUp([&] {
        xcb_connection_t* connection = xcb_connect_to_fd(fd, cookie != nullptr ? &auth : nullptr);
        const bool ok = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        std::lock_guard<std::mutex> held(lock);
        done = true;
        opened = ok;
        ended.notify_one();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> held(lock);
        inTime = ended.wait_until(held, deadline, [&] { return done; });
    }
    if (!inTime)
        shutdown(watch, SHUT_RDWR);
    setUp.join();
    close(watch);
    if (cookie != nullptr)
        XauDisposeAuth(cookie);
    return !inTime ? XServerCheck::Silent : opened ? XServerCheck::Opens : XServerCheck::DoesNotOpen;
}

}  // namespace

XServerCheck CheckXServer(const std::string& display, DisplayDeadline deadline)
{
    XServerCheck check;
    XName name;
    if (!Parse(display, &name))
        return check;
    const int fd = ConnectX(name, deadline);
    if (fd < 0) {
        if (errno == ETIMEDOUT)
            check.answer = XServerCheck::Silent;
        return check;
    }
    // Who runs the server is judged on this socket, before a byte (the
    // user's cookie among them) is sent to it, and the start waits no
    // longer on a server that does not take the connection than on one that
    // does not answer. Qt later opens a connection of its own, which is
    // judged again before any window is shown (QtDisplayIsOwn).
    check.owner = ServerUserBefore(fd, deadline);
    if (check.owner.kind == ServerOwner::NotTaken) {
        close(fd);
        check.answer = XServerCheck::Silent;
        return check;
    }
    if (!NotThisUsersWhy(check.owner, "server").empty()) {
        close(fd);
        check.answer = XServerCheck::NotThisUsers;
        return check;
    }
    // Qt is given the address judged: xcb would otherwise try the host's
    // addresses again, and one that another user began to listen on
    // meanwhile, ahead of this one, would get Qt's connection and the
    // cookie with it.
    sockaddr_storage server {};
    socklen_t length = sizeof server;
    char numeric[NI_MAXHOST] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&server), &length) == 0
        && (server.ss_family == AF_INET || server.ss_family == AF_INET6)
        && getnameinfo(reinterpret_cast<sockaddr*>(&server), length, numeric, sizeof numeric, nullptr, 0,
                       NI_NUMERICHOST)
               == 0) {
        const std::string host = server.ss_family == AF_INET6 ? "[" + std::string(numeric) + "]" : numeric;
        check.judged = (name.hasProtocol ? "tcp/" : "") + host + display.substr(display.rfind(':'));
    }
    check.answer = SetUp(fd, name.number, deadline);
    return check;
}

}  // namespace kestrin::app

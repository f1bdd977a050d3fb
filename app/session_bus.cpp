#include "session_bus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDBusConnection>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display_server.h"
#include "zelk_escape.h"
#include "zelk_hex.h"
#include "zelk_private_files.h"

namespace kestrin::app {
namespace {

// Each bus takes a connection within this long, or is not used.
constexpr int kConnectSeconds = 10;

// An address no client can connect to: a bus taken from Qt.
constexpr char kNoBus[] = "unix:path=/dev/null/kestrin-no-bus";

// The socket of a bus, as the D-Bus client library connects to it.
struct BusSocket {
    std::string name;
    bool abstract = false;
};

// The session bus left to Qt, judged before it started.
std::optional<BusSocket> s_sessionBus;

// A value of an address, its %XX escapes undone; nullopt where one is
// malformed.
std::optional<std::string> Unescape(std::string_view value)
{
    std::string plain;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            plain += value[i];
            continue;
        }
        if (i + 2 >= value.size())
            return std::nullopt;
        const int high = ZELK_HexDigitValue(value[i + 1]);
        const int low = ZELK_HexDigitValue(value[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        plain += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return plain;
}

// `text` escaped as an address's value.
std::string Escape(const std::string& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || std::strchr("-_/.\\*", c) != nullptr) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[u >> 4];
            escaped += kHex[u & 15];
        }
    }
    return escaped;
}

// What one entry of an address ("transport:key=value,...") leads to.
struct Entry {
    enum Kind {
        // A Unix-domain socket, in `socket`.
        Socket,
        // A transport whose other end cannot be judged (TCP, a program run,
        // a launcher that finds the bus by itself).
        Unjudged,
        // Nothing a client can connect to (a malformed entry, one only a
        // daemon listens on).
        None,
    } kind = None;
    BusSocket socket;
    std::string transport;
};

Entry ReadEntry(std::string_view text)
{
    Entry entry;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return entry;
    entry.transport = std::string(text.substr(0, colon));
    if (entry.transport != "unix") {
        entry.kind = Entry::Unjudged;
        return entry;
    }
    std::optional<std::string> path;
    std::optional<std::string> abstract;
    bool runtime = false;
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return entry;
        const std::string_view key = pair.substr(0, equals);
        const std::optional<std::string> value = Unescape(pair.substr(equals + 1));
        if (!value)
            return entry;
        if (key == "path")
            path = value;
        else if (key == "abstract")
            abstract = value;
        else if (key == "runtime")
            runtime = *value == "yes";
    }
    // One socket a client connects to; "dir" and "tmpdir" are a daemon's.
    if (path.has_value() + abstract.has_value() + runtime != 1)
        return entry;
    if (runtime) {
        const char* folder = std::getenv("XDG_RUNTIME_DIR");
        if (folder == nullptr || folder[0] != '/')
            return entry;
        path = std::string(folder) + "/bus";
    }
    entry.kind = Entry::Socket;
    entry.socket = abstract ? BusSocket {*abstract, true} : BusSocket {*path, false};
    return entry;
}

// A connection to `socket` before `deadline`; -1 with errno set where none.
int Connect(const BusSocket& socket, DisplayDeadline deadline)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t offset = socket.abstract ? 1 : 0;
    if (socket.name.empty() || socket.name.size() + offset >= sizeof address.sun_path
        || (!socket.abstract && socket.name.find('\0') != std::string::npos)) {
        errno = ENOENT;
        return -1;
    }
    std::memcpy(address.sun_path + offset, socket.name.data(), socket.name.size());
    // An abstract name is as long as the address says; a path ends at its
    // NUL.
    const auto length = static_cast<socklen_t>(
        socket.abstract ? offsetof(sockaddr_un, sun_path) + 1 + socket.name.size() : sizeof address);
    return ConnectBefore(AF_UNIX, reinterpret_cast<sockaddr*>(&address), length, deadline);
}

// Why the socket `path` is not shown to stay the one judged: a folder on the
// way to it that someone other than the user and root can change; empty
// where there is none.
std::string ChangeableWhy(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : slash == std::string::npos ? path : path.substr(0, slash);
    ZELK_PathFault fault = ZELK_PathFault::None;
    const std::string untrusted = ZELK_UntrustedFolderOnPath(folder, geteuid(), &fault);
    return untrusted.empty()
               ? std::string()
               : "is not shown to be this user's: its socket is reached through \"" + ZELK_EscapeControls(untrusted)
                     + "\", " + ZELK_UntrustedWhy(untrusted, geteuid(), fault);
}

// What an address leads to, tried entry by entry as the client library
// tries them: the first entry that takes a connection is the bus.
struct Verdict {
    enum Kind {
        // Its daemon is this user's or root's: `entry` names it alone.
        Own,
        // Nothing takes the connection.
        NoBus,
        // Not shown to be this user's: `why` says why.
        Refused,
    } kind = NoBus;
    std::string entry;
    BusSocket socket;
    std::string why;
};

Verdict Judge(const std::string& address, DisplayDeadline deadline)
{
    Verdict verdict;
    std::string_view rest = address;
    while (!rest.empty()) {
        const size_t semicolon = rest.find(';');
        const std::string_view text = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        const Entry entry = ReadEntry(text);
        if (entry.kind == Entry::None)
            continue;
        if (entry.kind == Entry::Unjudged) {
            verdict.kind = Verdict::Refused;
            verdict.why = "is not shown to be this user's: a bus reached by \"" + ZELK_EscapeControls(entry.transport)
                          + "\" cannot be judged";
            return verdict;
        }
        const int fd = Connect(entry.socket, deadline);
        if (fd < 0) {
            if (errno != ETIMEDOUT)
                continue;
            verdict.kind = Verdict::Refused;
            verdict.why = "takes no connection within " + std::to_string(kConnectSeconds) + " seconds";
            return verdict;
        }
        // Judged before a byte (the user's credentials among them) is sent.
        verdict.why = NotThisUsersWhy(ServerUser(fd), "daemon");
        close(fd);
        // A path in a folder another user can change may lead to his daemon
        // by the time Qt connects: only the user and root may swap it.
        if (verdict.why.empty() && !entry.socket.abstract)
            verdict.why = ChangeableWhy(entry.socket.name);
        verdict.kind = verdict.why.empty() ? Verdict::Own : Verdict::Refused;
        verdict.entry = (entry.socket.abstract ? "unix:abstract=" : "unix:path=") + Escape(entry.socket.name);
        verdict.socket = entry.socket;
        return verdict;
    }
    return verdict;
}

void SayRefused(const char* what, const std::string& address, const std::string& why)
{
    std::fprintf(stderr, "KestrinClient: the %s \"%s\" %s; running without it\n", what,
                 ZELK_EscapeControls(address).c_str(), why.c_str());
}

}  // namespace

void JudgeSessionBuses()
{
    const DisplayDeadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectSeconds);
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string address = named != nullptr ? named : "";
    if (address.empty()) {
        // The client library's own default: the runtime folder's bus; a
        // launcher it would run otherwise finds a bus by nobody's judgement.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat info {};
        if (runtime != nullptr && runtime[0] == '/' && lstat((std::string(runtime) + "/bus").c_str(), &info) == 0
            && S_ISSOCK(info.st_mode))
            address = "unix:path=" + Escape(std::string(runtime) + "/bus");
    }
    const Verdict session = Judge(address, deadline);
    if (session.kind == Verdict::Own) {
        setenv("DBUS_SESSION_BUS_ADDRESS", session.entry.c_str(), 1);
        s_sessionBus = session.socket;
    } else {
        setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, 1);
        if (session.kind == Verdict::Refused)
            SayRefused("session bus", address, session.why);
    }

    // Named, the accessibility bus is used in place of the one the session
    // bus tells of; unnamed, Qt asks the session bus judged above.
    const char* accessibility = std::getenv("AT_SPI_BUS_ADDRESS");
    if (accessibility == nullptr || accessibility[0] == '\0')
        return;
    const std::string given = accessibility;
    const Verdict a11y = Judge(given, deadline);
    if (a11y.kind == Verdict::Own) {
        setenv("AT_SPI_BUS_ADDRESS", a11y.entry.c_str(), 1);
        return;
    }
    unsetenv("AT_SPI_BUS_ADDRESS");
    if (a11y.kind == Verdict::Refused)
        SayRefused("accessibility bus", given, a11y.why);
}

bool QtSessionBusIsOwn()
{
    if (!s_sessionBus)
        return true;
    // Made here where Qt has not connected yet, so that the connection every
    // module of Qt then shares is the one judged.
    if (!QDBusConnection::sessionBus().isConnected())
        return true;
    const std::vector<int> connections = ConnectionsTo(s_sessionBus->name, s_sessionBus->abstract);
    std::string why;
    for (const int fd : connections)
        if (why.empty())
            why = NotThisUsersWhy(ServerUser(fd), "daemon");
    if (connections.empty())
        why = "is not shown to be this user's: Qt's connection to it cannot be found";
    if (why.empty())
        return true;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    SayRefused("session bus", address != nullptr ? address : "", why);
    // Nothing more of this process reaches that daemon.
    for (const int fd : connections)
        shutdown(fd, SHUT_RDWR);
    s_sessionBus.reset();
    return false;
}

}  // namespace kestrin::app

#include "display.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display_server.h"
#include "x_server.h"
#include "zelk_escape.h"

namespace kestrin::app {
namespace {

// Opening the displays, every one tried, takes this long at most: a server
// that does not answer (stopped, or swamped) leaves the service headless
// well before a waiting client program gives up on it.
constexpr int kOpenSeconds = 10;

// DISPLAY as the session named it, where the start gave Qt the address it
// judged in its place.
std::string s_displayShown;

std::string NoAnswer()
{
    return "does not answer within " + std::to_string(kOpenSeconds) + " seconds";
}

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Whether Qt has a Wayland platform plugin where it looks for platforms.
bool WaylandPlugin()
{
    QStringList folders;
    const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (!own.isEmpty())
        folders << own;
    for (const QString& path : qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << path + QStringLiteral("/platforms");
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    for (const QString& folder : folders)
        if (!QDir(folder).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty())
            return true;
    return false;
}

// The socket of the Wayland display `name`, as its client library finds
// it; "" where it has none.
std::string WaylandPath(const std::string& name)
{
    const std::string runtime = Variable("XDG_RUNTIME_DIR");
    if (name[0] != '/' && runtime.empty())
        return std::string();
    return name[0] == '/' ? name : runtime + "/" + name;
}

// The Wayland display Qt opens: WAYLAND_DISPLAY, or its default.
std::string WaylandDisplay()
{
    const std::string named = Variable("WAYLAND_DISPLAY");
    return named.empty() ? "wayland-0" : named;
}

// Why Qt cannot use the Wayland display `name`, as its client library would
// find it: no compositor takes connections there, another user runs it, Qt
// has no Wayland plugin, or it does not answer. "" when Qt can use it.
std::string WaylandFails(const std::string& name, DisplayDeadline deadline)
{
    const std::string cannot = "cannot be opened";
    const std::string path = WaylandPath(name);
    sockaddr_un address {};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return cannot;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ConnectBefore(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address, deadline);
    if (fd < 0)
        return errno == ETIMEDOUT ? NoAnswer() : cannot;
    std::string why = NotThisUsersWhy(ServerUser(fd), "compositor");
    if (why.empty() && !WaylandPlugin()) {
        why = "cannot be used, as Qt has no Wayland platform plugin";
    } else if (why.empty()) {
        // The display's sync request (object 1, opcode 0, a message of 12
        // bytes, new callback 2): a compositor that runs answers it at once.
        const uint32_t sync[] = {1, 12U << 16, 2};
        if (send(fd, sync, sizeof sync, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof sync))
            why = cannot;
        else if (!ReadableBefore(fd, deadline))
            why = NoAnswer();
    }
    close(fd);
    return why;
}

}  // namespace

bool QtDisplayIsOwn()
{
    const QString platform = QGuiApplication::platformName();
    std::string shown;
    std::string why;
    std::vector<int> connections;
    if (platform == QLatin1String("xcb")) {
        shown = "the display \"" + ZELK_EscapeControls(s_displayShown.empty() ? Variable("DISPLAY") : s_displayShown)
                + "\" ";
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
        if (connection != nullptr && xcb_connection_has_error(connection) == 0)
            connections.push_back(xcb_get_file_descriptor(connection));
        for (const int fd : connections)
            if (why.empty())
                why = NotThisUsersWhy(ServerUser(fd), "server");
    } else if (platform.startsWith(QLatin1String("wayland"))) {
        const std::string display = WaylandDisplay();
        shown = "the Wayland display \"" + ZELK_EscapeControls(display) + "\" ";
        const std::string path = WaylandPath(display);
        if (!path.empty())
            connections = ConnectionsTo(path, false);
        for (const int fd : connections)
            if (why.empty())
                why = NotThisUsersWhy(ServerUser(fd), "compositor");
    } else {
        // Platforms without a display server (offscreen, vnc, ...).
        return true;
    }
    if (connections.empty())
        why = "is not shown to be this user's: Qt's connection to it cannot be found";
    if (why.empty())
        return true;
    std::fprintf(stderr, "KestrinClient: %s%s; running headless\n", shown.c_str(), why.c_str());
    // Nothing more of this process reaches that server.
    for (const int fd : connections)
        shutdown(fd, SHUT_RDWR);
    return false;
}

bool DisplayOpens()
{
    const DisplayDeadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kOpenSeconds);
    // The platforms Qt tries in turn: the ones named, or Wayland (when a
    // Wayland display is set) and then X11.
    const std::string platform = Variable("QT_QPA_PLATFORM");
    const std::string wayland = Variable("WAYLAND_DISPLAY");
    QList<QByteArray> tried;
    if (!platform.empty())
        tried = QByteArray::fromStdString(platform).split(';');
    else if (!wayland.empty())
        tried = {"wayland", "xcb"};
    else
        tried = {"xcb"};

    std::string why;
    for (const QByteArray& entry : tried) {
        const qsizetype colon = entry.indexOf(':');
        const QByteArray name = (colon < 0 ? entry : entry.left(colon)).trimmed();
        std::string failed;
        if (name == "xcb") {
            const std::string display = Variable("DISPLAY");
            const XServerCheck check = CheckXServer(display, deadline);
            const std::string shown = "the display \"" + ZELK_EscapeControls(display) + "\" ";
            switch (check.answer) {
            case XServerCheck::Opens:
                if (!check.judged.empty()) {
                    s_displayShown = display;
                    setenv("DISPLAY", check.judged.c_str(), 1);
                }
                return true;
            case XServerCheck::NotThisUsers:
                failed = shown + NotThisUsersWhy(check.owner, "server");
                break;
            case XServerCheck::Silent:
                failed = shown + NoAnswer();
                break;
            case XServerCheck::DoesNotOpen:
                // Qt's default, tried without a display, explains nothing.
                if (!platform.empty() || !display.empty())
                    failed = shown + "cannot be opened";
                break;
            }
        } else if (name.startsWith("wayland")) {
            const std::string display = WaylandDisplay();
            const std::string shown = "the Wayland display \"" + ZELK_EscapeControls(display) + "\" ";
            const std::string fails = WaylandFails(display, deadline);
            if (fails.empty())
                return true;
            failed = shown + fails;
        } else {
            // Platforms without a display to open (offscreen, vnc, ...).
            return true;
        }
        if (!failed.empty())
            why += (why.empty() ? "" : " and ") + failed;
    }
    std::fprintf(stderr, "KestrinClient: %s; running headless\n", why.empty() ? "no display opens" : why.c_str());
    return false;
}

}  // namespace kestrin::app

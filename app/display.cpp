#include "display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QList>
#include <QString>
#include <QStringList>
// Xlib after Qt: its macros (Bool, Status) break Qt's headers.
#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrin::app {
namespace {

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool XOpens()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

// Whether a compositor takes connections on the Wayland display `name`, as
// its client library would find it.
bool WaylandOpens(const std::string& name)
{
    const std::string runtime = Variable("XDG_RUNTIME_DIR");
    if (name[0] != '/' && runtime.empty())
        return false;
    const std::string path = name[0] == '/' ? name : runtime + "/" + name;
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool opens = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return opens;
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

}  // namespace

bool DisplayOpens()
{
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
            if (XOpens())
                return true;
            // Qt's default, tried without a display, explains nothing.
            if (!platform.empty() || !Variable("DISPLAY").empty())
                failed = "the display \"" + Variable("DISPLAY") + "\" cannot be opened";
        } else if (name.startsWith("wayland")) {
            const std::string display = wayland.empty() ? "wayland-0" : wayland;
            if (!WaylandOpens(display))
                failed = "the Wayland display \"" + display + "\" cannot be opened";
            else if (!WaylandPlugin())
                failed = "the Wayland display \"" + display + "\" cannot be used, as Qt has no Wayland platform plugin";
            else
                return true;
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

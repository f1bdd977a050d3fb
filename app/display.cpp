#include "display.h"

#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrin::app {

bool DisplayOpens()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((platform && *platform && std::strncmp(platform, "xcb", 3) != 0) || (wayland && *wayland))
        return true;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "KestrinClient: the display \"%s\" cannot be opened; running headless\n",
                     name ? name : "");
        return false;
    }
    XCloseDisplay(display);
    return true;
}

}  // namespace kestrin::app

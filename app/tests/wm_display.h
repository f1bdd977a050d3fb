// An X server of its own with a real window manager, for the desktop tests
// that check how windows stack and which one has the focus: Xvfb on a display
// number it picks itself, whose keys do not repeat, and openbox on it with a
// home of its own. Both are stopped by their process ids when the fixture ends.
#pragma once

#include <X11/Xlib.h>
#include <string>
#include <utility>
#include <vector>

#include "test_process.h"

struct _XDisplay;

namespace kestrin::app::test {

// An X window id (Xlib's Window), 0 for none; Xlib's own header stays out of
// the tests, whose Qt names its macros would take.
using XWindow = unsigned long;

class WmDisplay {
public:
    WmDisplay();
    ~WmDisplay();
    WmDisplay(const WmDisplay&) = delete;
    WmDisplay& operator=(const WmDisplay&) = delete;

    // Starts both, the screen `screen` ("WIDTHxHEIGHTxDEPTH") large, and
    // returns once the window manager has taken the screen (its
    // _NET_SUPPORTING_WM_CHECK window names itself); false with the reason.
    bool Start(std::string& error, const std::string& screen = "1280x1024x24");
    // Reads the display `name` that a window manager already manages, as a
    // test program that wm_run started does; starts nothing.
    bool Attach(const std::string& name, std::string& error);
    // ":N", for DISPLAY.
    const std::string& Name() const { return m_name; }

    // The managed windows from the bottom of the stack to its top
    // (_NET_CLIENT_LIST_STACKING).
    std::vector<XWindow> Stacking();
    // The window manager's active window, and the window with the X input focus.
    XWindow Active();
    XWindow Focus();
    std::string Title(XWindow window);
    // Where `window` lies on the screen, and the screen's own size: x, y,
    // width and height each; false when either cannot be read.
    bool Geometry(XWindow window, int (&where)[4], int (&screen)[2]);
    // The window `window` is transient for; 0 for none.
    XWindow TransientFor(XWindow window);
    // Whether `window` has the property `name`.
    bool Has(XWindow window, const std::string& name);
    // The window manager's states of `window` (_NET_WM_STATE), by name.
    std::vector<std::string> States(XWindow window);
    // The stack as text, top last: each window's id, title and transient parent.
    std::string Describe();

    // Stops or resumes the window manager, as a busy machine would hold it
    // back: requests to map or activate windows wait for it meanwhile. It is
    // stopped only while it waits for events, never while it holds the server.
    bool HoldManager(bool held);
    // Returns once the window manager has handled every request sent to it
    // before: it is asked for one desktop more, and the count read back.
    bool Settle();
    // Every window of the display that names a window it is transient for,
    // managed or not, with that window.
    std::vector<std::pair<XWindow, XWindow>> Transients();
    // Every window of the display titled `title`, managed or not.
    std::vector<XWindow> Titled(const std::string& title);

    // Keys and text typed through the XTEST extension into the focused window
    // (xdotool's arguments, such as {"key", "Return"} or {"type", "alice"}).
    bool Input(const std::vector<std::string>& args);

private:
    bool Open(std::string& error);
    bool Managed();
    XWindow RootProperty(const char* property);
    // Every window of the display, from the root down.
    std::vector<XWindow> Tree();
    std::vector<XWindow> Windows(XWindow window, const char* property);

    testsupport::TempFolder m_home;
    testsupport::ChildProcess m_xvfb;
    testsupport::ChildProcess m_openbox;
    std::string m_name;
    _XDisplay* m_display = nullptr;
};

using testsupport::WaitUntil;

}  // namespace kestrin::app::test

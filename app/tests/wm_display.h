// An X server of its own with a real window manager, for the desktop tests
// that check how windows stack and which one has the focus: Xvfb on a display
// number it picks itself, and openbox on it with a home of its own. Both are
// stopped by their process ids when the fixture ends.
#pragma once

#include <X11/Xlib.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_process.h"

namespace kestrin::app::test {

class WmDisplay {
public:
    WmDisplay();
    ~WmDisplay();
    WmDisplay(const WmDisplay&) = delete;
    WmDisplay& operator=(const WmDisplay&) = delete;

    // Starts both and returns once the window manager has taken the screen
    // (its _NET_SUPPORTING_WM_CHECK window names itself); false with the reason.
    bool Start(std::string& error);
    // ":N", for DISPLAY.
    const std::string& Name() const { return m_name; }

    // The managed windows from the bottom of the stack to its top
    // (_NET_CLIENT_LIST_STACKING).
    std::vector<Window> Stacking();
    // The window manager's active window, and the window with the X input focus.
    Window Active();
    Window Focus();
    std::string Title(Window window);
    // The window `window` is transient for; None for none.
    Window TransientFor(Window window);
    // The stack as text, top last: each window's id, title and transient parent.
    std::string Describe();

    // Keys and text typed through the XTEST extension into the focused window
    // (xdotool's arguments, such as {"key", "Return"} or {"type", "alice"}).
    bool Input(const std::vector<std::string>& args);

private:
    Window RootProperty(const char* property);
    std::vector<Window> Windows(Window window, const char* property);

    testsupport::TempFolder m_home;
    testsupport::ChildProcess m_xvfb;
    testsupport::ChildProcess m_openbox;
    std::string m_name;
    Display* m_display = nullptr;
};

// Polls `condition` until it holds; false when `limit` passed first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace kestrin::app::test

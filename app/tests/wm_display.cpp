/*
 * Gives tests an X display with a window manager on it, reads window state through Xlib and sends
 * input through xdotool. Start launches Xvfb and openbox, while Attach joins a display that
 * already has a manager; both go through Open, which sets the connection that the queries use
 * unchecked, so one of them must succeed first. The queries report the server's state at the
 * moment they ask, so a test that expects a change has to ask again.
 */
#include "wm_display.h"

#include <sys/syscall.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "blocked_call.h"

namespace kestrin::app::test {

namespace {

// A window that went away between two requests is no fault of the test.
int IgnoreErrors(Display*, XErrorEvent*)
{
    // Xlib's default handler would end the process. Returning lets the failed call report through
    // its own result instead.
    return 0;
}

// Whether a stopped process stopped in a wait for any of several
// descriptors: an event loop's poll. (A wait for one reply polls only its
// connection; the process also stops in the midst of its work.)
bool StoppedInItsLoop(pid_t pid)
{
    // The second argument of poll and ppoll is the number of descriptors: 1 is refused, 2 passes.
    const testsupport::BlockedCall call = testsupport::BlockedCallOf("/proc/" + std::to_string(pid));
    return (call.number == SYS_poll || call.number == SYS_ppoll) && call.arguments[1] > 1;
}

}  // namespace

WmDisplay::WmDisplay() : m_home("kestrin-wm") {}

WmDisplay::~WmDisplay()
{
    // A held window manager would not take the signal that ends it.
    if (m_openbox.pid() > 0)
        HoldManager(false);
    // Members are destroyed after this body, so the connection closes before m_xvfb goes.
    if (m_display)
        XCloseDisplay(m_display);
}

bool WmDisplay::Start(std::string& error, const std::string& screen)
{
    // Xvfb writes the number of the display it found free to descriptor 1.
    if (!m_xvfb.Start({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {})) {
        error = "Xvfb does not start";
        return false;
    }
    std::string number;
    // Only digits pass, so a line "99" becomes the display name ":99".
    if (!m_xvfb.ReadLine(number, 60) || number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        error = "Xvfb names no display";
        return false;
    }
    m_name = ":" + number;
    if (!Open(error))
        return false;
    // A key's press and release reach the server as two requests of xdotool;
    // on a busy machine xdotool may lose the processor between them for
    // longer than the repeat delay, and the server would type the key again.
    XAutoRepeatOff(m_display);
    // Xlib buffers requests. Without the sync the switch could still be waiting here while xdotool
    // types over its own connection.
    XSync(m_display, False);
    const std::string& home = m_home.path();
    // Home, configuration and cache lie under m_home, which keeps the settings of the user running
    // the tests out of the results.
    if (!m_openbox.Start({"openbox", "--sm-disable"}, {{"DISPLAY", m_name},
                                                       {"HOME", home},
                                                       {"XDG_CONFIG_HOME", home + "/config"},
                                                       {"XDG_CACHE_HOME", home + "/cache"}})) {
        error = "openbox does not start";
        return false;
    }
    // A started process does not yet manage the display, so the wait is for its check window.
    if (!WaitUntil([this] { return Managed(); })) {
        error = "openbox did not take display " + m_name;
        return false;
    }
    return true;
}

// Starts no process and looks for the manager once, without waiting, so it must already be
// running. HoldManager acts on m_openbox and so needs Start instead.
bool WmDisplay::Attach(const std::string& name, std::string& error)
{
    m_name = name;
    if (!Open(error))
        return false;
    if (!Managed()) {
        error = "no window manager on display " + m_name;
        return false;
    }
    return true;
}

bool WmDisplay::Open(std::string& error)
{
    m_display = XOpenDisplay(m_name.c_str());
    if (m_display == nullptr) {
        error = "cannot open display " + m_name;
        return false;
    }
    // The handler belongs to the whole process, not to this connection alone.
    XSetErrorHandler(IgnoreErrors);
    return true;
}

// The window manager's check window names itself.
bool WmDisplay::Managed()
{
    // The root property can outlive the manager that set it. If the root names 0x400001, that
    // window must still exist and name 0x400001 itself; a destroyed one yields an empty list.
    const Window check = RootProperty("_NET_SUPPORTING_WM_CHECK");
    if (check == None)
        return false;
    const std::vector<XWindow> self = Windows(check, "_NET_SUPPORTING_WM_CHECK");
    return self.size() == 1 && self[0] == check;
}

// A missing property, another type and a vanished window all give an empty list. The length counts
// 32-bit units, so at most 4096 windows are read.
std::vector<XWindow> WmDisplay::Windows(XWindow window, const char* property)
{
    std::vector<XWindow> windows;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, window, XInternAtom(m_display, property, False), 0, 4096, False, XA_WINDOW, &type,
                           &format, &count, &after, &data)
            == Success
        && type == XA_WINDOW && format == 32 && data) {
        // Xlib hands 32-bit items out as longs.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        // The count is in items, not bytes: where a long has eight bytes, two windows fill 16.
        windows.assign(items, items + count);
    }
    // Xlib can return a buffer even when the type does not match, so it is freed outside the
    // branch.
    if (data)
        XFree(data);
    return windows;
}

XWindow WmDisplay::RootProperty(const char* property)
{
    const std::vector<XWindow> windows = Windows(DefaultRootWindow(m_display), property);
    return windows.empty() ? None : windows[0];
}

// The list runs from bottom to top, so the last entry is the topmost window.
std::vector<XWindow> WmDisplay::Stacking()
{
    return Windows(DefaultRootWindow(m_display), "_NET_CLIENT_LIST_STACKING");
}

XWindow WmDisplay::Active()
{
    return RootProperty("_NET_ACTIVE_WINDOW");
}

// The result need not be a window: X also answers 0 for no focus and 1 for PointerRoot.
XWindow WmDisplay::Focus()
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    return focus;
}

// Fills where with x, y, width and height. The attributes give a position relative to the parent,
// which may be the manager's frame, so the window's origin is translated to the root: in a frame
// at 100,100 with a 5 pixel edge and a 25 pixel title bar it is 105,125. The arrays are meaningful
// only on true.
bool WmDisplay::Geometry(XWindow window, int (&where)[4], int (&screen)[2])
{
    XWindowAttributes attributes {};
    ::Window child = 0;
    if (XGetWindowAttributes(m_display, window, &attributes) == 0
        || !XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), 0, 0, &where[0], &where[1], &child))
        return false;
    where[2] = attributes.width;
    where[3] = attributes.height;
    screen[0] = DisplayWidth(m_display, DefaultScreen(m_display));
    screen[1] = DisplayHeight(m_display, DefaultScreen(m_display));
    return true;
}

std::string WmDisplay::Title(XWindow window)
{
    std::string title;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length of 1024 is in 32-bit units, so a title is read up to 4096 bytes.
    if (XGetWindowProperty(m_display, window, XInternAtom(m_display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(m_display, "UTF8_STRING", False), &type, &format, &count, &after, &data)
            == Success
        && format == 8 && data)
        title.assign(reinterpret_cast<const char*>(data), count);
    if (data)
        XFree(data);
    // Older clients such as xclock name their windows in WM_NAME alone.
    char* name = nullptr;
    if (title.empty() && XFetchName(m_display, window, &name) && name)
        title = name;
    if (name)
        XFree(name);
    return title;
}

// None stands both for a window without the hint and for one that is gone.
XWindow WmDisplay::TransientFor(XWindow window)
{
    Window parent = None;
    return XGetTransientForHint(m_display, window, &parent) ? parent : None;
}

bool WmDisplay::Has(XWindow window, const std::string& name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A length of zero fetches no content. The type alone tells whether the property exists, so an
    // empty property counts too.
    const bool read = XGetWindowProperty(m_display, window, XInternAtom(m_display, name.c_str(), False), 0, 0, False,
                                         AnyPropertyType, &type, &format, &count, &after, &data)
                      == Success;
    if (data)
        XFree(data);
    return read && type != None;
}

std::vector<std::string> WmDisplay::States(XWindow window)
{
    std::vector<std::string> names;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, window, XInternAtom(m_display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &count, &after, &data)
            == Success
        && type == XA_ATOM && format == 32 && data) {
        // Atom is itself an unsigned long, which matches the way Xlib hands out the items.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            if (char* name = XGetAtomName(m_display, atoms[i])) {
                names.emplace_back(name);
                XFree(name);
            }
    }
    if (data)
        XFree(data);
    return names;
}

std::string WmDisplay::Describe()
{
    std::ostringstream text;
    // The base stays hexadecimal for all the ids that follow.
    text << std::hex;
    for (XWindow window : Stacking()) {
        text << " 0x" << window << " \"" << Title(window) << "\"";
        if (XWindow parent = TransientFor(window))
            text << " (transient for 0x" << parent << ")";
        for (const std::string& state : States(window))
            text << " " << state;
        text << ";";
    }
    text << " active 0x" << Active() << ", focus 0x" << Focus();
    return text.str();
}

bool WmDisplay::HoldManager(bool held)
{
    const pid_t openbox = m_openbox.pid();
    if (!held)
        return kill(openbox, SIGCONT) == 0;
    // Stopped in the midst of its work, the window manager may hold the
    // server grabbed, and every other client, the test included, would wait
    // for it for ever: it is held only where it waits for events.
    return WaitUntil([openbox] {
        if (kill(openbox, SIGSTOP) != 0)
            return false;
        // SIGSTOP takes effect some time after kill returns, and the system call can be judged
        // only once the process has stopped. A zombie never reaches T, so without the check the
        // loop would not end.
        for (char state; (state = testsupport::ProcessState(openbox)) != 'T'; std::this_thread::yield())
            if (state == '?' || state == 'Z')
                return false;
        if (StoppedInItsLoop(openbox))
            return true;
        // Resumed, the manager can finish its work and get back to its poll before another try.
        kill(openbox, SIGCONT);
        return false;
    });
}

// Uses the desktop count as a marker: it changes only when the manager acts on the request, so the
// manager must not be held. With 4 desktops it asks for 5 and waits to read 5. Each success leaves
// one desktop more.
bool WmDisplay::Settle()
{
    const auto count = [this] {
        std::string text;
        return testsupport::RunProgram({"xdotool", "get_num_desktops"}, {{"DISPLAY", m_name}}, &text) == 0
                   ? std::atoi(text.c_str())
                   : -1;
    };
    const int more = count() + 1;
    // A failed count gives -1, hence 0 here, and is refused before anything is sent.
    return more > 1 && Input({"set_num_desktops", std::to_string(more)}) && WaitUntil([&] { return count() == more; });
}

// Walks from the root with a stack, so frames and unmapped windows appear too, unlike in Stacking.
std::vector<XWindow> WmDisplay::Tree()
{
    std::vector<XWindow> all;
    std::vector<Window> pending {DefaultRootWindow(m_display)};
    while (!pending.empty()) {
        const Window window = pending.back();
        pending.pop_back();
        all.push_back(window);
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        // A window that vanished since its parent was queried stays in the result, but adds no
        // children.
        if (!XQueryTree(m_display, window, &root, &parent, &children, &count))
            continue;
        pending.insert(pending.end(), children, children + count);
        if (children)
            XFree(children);
    }
    return all;
}

// Each pair holds the transient window first, then the window it belongs to.
std::vector<std::pair<XWindow, XWindow>> WmDisplay::Transients()
{
    std::vector<std::pair<XWindow, XWindow>> found;
    for (XWindow window : Tree())
        if (XWindow of = TransientFor(window))
            found.emplace_back(window, of);
    return found;
}

// The match is exact, and an empty title finds the windows that have no name.
std::vector<XWindow> WmDisplay::Titled(const std::string& title)
{
    std::vector<XWindow> found;
    for (XWindow window : Tree())
        if (Title(window) == title)
            found.push_back(window);
    return found;
}

// True means that xdotool exited with 0, not that a window has already handled the input.
bool WmDisplay::Input(const std::vector<std::string>& args)
{
    std::vector<std::string> command {"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    return testsupport::RunProgram(command, {{"DISPLAY", m_name}}) == 0;
}

}  // namespace kestrin::app::test

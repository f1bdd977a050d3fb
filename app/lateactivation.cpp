#include "lateactivation.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <memory>

namespace kestrin::app {
namespace {

class LateActivation : public QObject, public QAbstractNativeEventFilter {
public:
    LateActivation(QWidget* window, xcb_connection_t* connection)
        : QObject(window), m_window(window), m_connection(connection)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
        window->installEventFilter(this);
    }

    // Qt sends the show before it asks for the map.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::Show)
            m_shownFromOwn = Active() == Whose::Ours;
        return false;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        const xcb_window_t own = static_cast<xcb_window_t>(m_window->internalWinId());
        if (type != "xcb_generic_event_t" || own == XCB_NONE)
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
        case XCB_MAP_NOTIFY: {
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
            if (map->window != own || map->event != own || m_held)
                return false;
            if (m_passing) {
                m_passing = false;
                return false;
            }
            if (!m_shownFromOwn || Active() != Whose::Another)
                return false;
            m_map = *map;
            m_held = true;
            return true;
        }
        case XCB_FOCUS_IN: {
            const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
            if (focus->event != own || !m_held)
                return false;
            // The map comes back to Qt after this focus: its activation
            // request then names the window that is active already.
            Resend();
            return false;
        }
        default:
            return false;
        }
    }

    // The program asks to activate the window again: Qt is to read the map
    // it was kept from, as is, so that the activation is made.
    void LetThrough()
    {
        if (!m_held)
            return;
        m_passing = true;
        Resend();
    }

private:
    enum class Whose { None, Ours, Another };

    void Resend()
    {
        m_held = false;
        xcb_send_event(m_connection, 0, static_cast<xcb_window_t>(m_window->internalWinId()),
                       XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&m_map));
        xcb_flush(m_connection);
    }

    // Whose the window manager's active window is. Qt's own idea of it lags
    // behind, and is none while a menu of this program is open.
    Whose Active()
    {
        // Named once a window manager made the name; asked for until then.
        if (m_activeAtom == XCB_NONE) {
            const xcb_intern_atom_cookie_t name = xcb_intern_atom(m_connection, 1, 18, "_NET_ACTIVE_WINDOW");
            std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
                xcb_intern_atom_reply(m_connection, name, nullptr), &free);
            if (!atom || atom->atom == XCB_NONE)
                return Whose::None;
            m_activeAtom = atom->atom;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const xcb_get_property_cookie_t cookie =
            xcb_get_property(m_connection, 0, root, m_activeAtom, XCB_ATOM_WINDOW, 0, 1);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
            xcb_get_property_reply(m_connection, cookie, nullptr), &free);
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4)
            return Whose::None;
        const xcb_window_t active = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        if (active == XCB_NONE)
            return Whose::None;
        for (const QWindow* window : QGuiApplication::allWindows())
            if (window->handle() != nullptr && window->winId() == active)
                return Whose::Ours;
        return Whose::Another;
    }

    QWidget* m_window;
    xcb_connection_t* m_connection;
    xcb_atom_t m_activeAtom = XCB_NONE;
    xcb_map_notify_event_t m_map {};
    bool m_held = false;
    // One of this program's windows was active when `m_window` was last
    // shown: another one active at its map was chosen since. Shown from
    // elsewhere (the tray's menu), the window is to come forward.
    bool m_shownFromOwn = false;
    bool m_passing = false;  // the next map is the one let through
};

}  // namespace

void KeepLateActivationFrom(QWidget* window)
{
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 != nullptr && x11->connection() != nullptr)
        new LateActivation(window, x11->connection());
}

void LetActivationThrough(QWidget* window)
{
    for (QObject* child : window->children())
        if (auto* late = dynamic_cast<LateActivation*>(child))
            late->LetThrough();
}

}  // namespace kestrin::app

// The application's five windows. Each controller is made on the GUI thread
// by its first `get` (from another thread, `get` hops there and waits) and
// lives until the GUI loop ends. The credential window and the selection
// float above other applications' windows; the profile window, Preferences
// and About are ordinary windows, brought to the front when shown. A frame
// the user gave a window is kept in the user's configuration under the names
// "Main", "Settings", "Credential", "Selection" and "About"; a window without
// a usable saved frame comes up centred at its natural size.
#pragma once

#include <QAction>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QProgressBar>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>

namespace kestrin::app {

class CredentialViewController;
class SelectionViewController;
class SettingsViewController;
class TableView;

class WindowController {
public:
    WindowController(const char* autosaveName, QWidget* window);
    virtual ~WindowController();
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    QWidget* window() const { return m_window; }
    const char* autosaveName() const { return m_name; }
    // Brings the window forward and gives it the focus; the first time, at
    // its saved frame or centred. A floating window shown while another
    // window is modal for the application is modal for it too.
    void show();
    void hide();
    // Keeps the frame when the window was shown and then moved or resized.
    void saveFrame();

private:
    void place();

    const char* m_name;
    QWidget* m_window;
    bool m_shown = false;
    // Set when the window system moved or resized the shown window, that is
    // the user did; the program's and the layouts' own changes do not count.
    bool m_framedByUser = false;
};

// A saved frame is used only when it lies on a screen and is not smaller than
// the window's minimum.
bool FrameUsable(const QRect& frame, QSize minimum);

// The profile window's content: the profile table over
// "zelk.model.owncerts.and.kerberos.ex", the status line and its progress bar.
class MainViewController : public QWidget {
public:
    MainViewController();

    // Any thread: the status line, the bar shown while the text is not empty.
    void updateStatus(const QString& text);
    // Logs every row of the profile table out.
    void logoutAll(bool async);
    // Without a tray host, a menu bar of the window's own: File with
    // Preferences, the log-out of every profile and Quit, Help with About.
    void setMenus(QAction* preferences, QAction* logout, QAction* quit, QAction* about);

    TableView* tableView;
    QLabel* statusLabel;
    QProgressBar* bar;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

class MainWindowController : public WindowController {
public:
    static MainWindowController* get();
    MainViewController* content() const { return m_content; }
    void logoutAll(bool async) { m_content->logoutAll(async); }

private:
    explicit MainWindowController(MainViewController* content);
    MainViewController* m_content;
};

class AboutWindowViewController : public QWidget {
public:
    AboutWindowViewController();

    QLabel* label;
    QLabel* image;

protected:
    void showEvent(QShowEvent* event) override;
};

class AboutWindowController : public WindowController {
public:
    static AboutWindowController* get();

private:
    AboutWindowController();
};

class SettingsWindowController : public WindowController {
public:
    static SettingsWindowController* get();
    SettingsViewController* content() const { return m_content; }

private:
    explicit SettingsWindowController(SettingsViewController* content);
    SettingsViewController* m_content;
};

class SelectionWindowController : public WindowController {
public:
    static SelectionWindowController* get();
    // The content of the one controller (made on first use); NULL without widgets.
    static SelectionViewController* getViewController();
    // Any thread: ends a waiting selection as cancelled.
    void done();

private:
    explicit SelectionWindowController(SelectionViewController* content);
    SelectionViewController* m_content;
};

class CredentialWindowController : public WindowController {
public:
    static CredentialWindowController* get();
    CredentialViewController* content() const { return m_content; }
    // Any thread: ends a waiting prompt as a cancel.
    void done();

private:
    explicit CredentialWindowController(CredentialViewController* content);
    CredentialViewController* m_content;
};

// The frames of the windows made so far, in the order profile, preferences,
// About, credential, selection; no window is made for it.
void SaveFrames();
// GUI thread: ends a waiting prompt and a waiting selection, if their windows
// were ever made.
void EndDialogs();
void RemoveFrames();
// Destroys every window made so far (GUI thread, after the loop); calls
// posted to the GUI thread that have not run are dropped first. A question
// still waiting on a window is ended, and the windows go once every
// `WindowsHold` was let go.
void DestroyWindows();

// Service thread: keeps the windows while a question waits on one of them.
// Not held once the GUI loop ended: nobody is left to answer.
class WindowsHold {
public:
    WindowsHold();
    ~WindowsHold();
    WindowsHold(const WindowsHold&) = delete;
    WindowsHold& operator=(const WindowsHold&) = delete;

    bool held() const { return m_held; }

private:
    bool m_held = false;
};
// With no tray host the profile window is the application's one visible
// window: closing it minimises it.
void SetMainWindowMinimizes(bool minimizes);
// GUI thread: the profile window while it is on screen and not minimised,
// else NULL; makes no window.
QWidget* ProfileWindowOnScreen();
// GUI thread: makes `dialog` an alert of `parent`'s window, or of none:
// transient for that window and at least at its level, so that a window
// manager keeps it above a floating parent; an alert of none floats above
// the application's windows. Hides the dialog when it changes it.
void AlertOf(QWidget* dialog, QWidget* parent);
// Sets an alert's text, each of its lines whole up to a readable width: a
// message box would otherwise wrap its text at its longest word.
void SetAlertText(QMessageBox* alert, const QString& text);

}  // namespace kestrin::app

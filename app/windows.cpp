#include "windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "credwindow.h"
#include "glue.h"
#include "lateactivation.h"
#include "queues.h"
#include "selection.h"
#include "settings.h"
#include "settingsfile.h"
#include "tableview.h"
#include "userfiles.h"
#include "zelk_fd.h"
#include "zelk_private_files.h"
#include "zelk_version.h"

namespace kestrin::app {
namespace {

// GUI thread only.
MainWindowController* s_main = nullptr;
AboutWindowController* s_about = nullptr;
SettingsWindowController* s_settings = nullptr;
SelectionWindowController* s_selection = nullptr;
CredentialWindowController* s_credential = nullptr;
bool s_mainMinimizes = false;

// The questions of service threads that hold the windows.
std::mutex s_holdsMutex;
std::condition_variable s_holdsLetGo;
int s_holds = 0;

const char* const s_frameNames[] = {"Main", "Settings", "Credential", "Selection", "About"};

// Settings read and written in a folder held open: the file, its lock file
// and the file that replaces it are named through the folder's descriptor,
// which stays open until the settings are written for the last time.
class HeldSettings : public QSettings {
public:
    HeldSettings(kestrin::runtime::Fd folder, const std::string& name)
        : QSettings(QFile::decodeName(ZELK_InFolder(folder.get(), name).c_str()), QSettings::IniFormat)
        , m_folder(std::move(folder))
    {}
    ~HeldSettings() override { sync(); }
    HeldSettings(const HeldSettings&) = delete;
    HeldSettings& operator=(const HeldSettings&) = delete;

private:
    kestrin::runtime::Fd m_folder;
};

// The window frames' file, "frames.ini" in the user's configuration folder
// (made to write, never to read); none where another user can change
// anything on the way to it (a folder or link of theirs, or the file),
// which is said once, as a settings file is: it is then neither read nor
// written. The folder is judged whole before anything is made in it, and
// held; the file is opened in the folder held, never by its path again, so
// what was judged is what is read and written. The file is Kestrin's own: a
// link in its place is not followed, as the settings would be written
// through it by name.
std::unique_ptr<QSettings> Frames(bool writing = false)
{
    static const char kName[] = "frames.ini";
    const char* home = std::getenv("XDG_CONFIG_HOME");
    QString folder = home && *home ? QString::fromLocal8Bit(home) : QDir::homePath() + QStringLiteral("/.config");
    folder += QStringLiteral("/kestrin");
    const std::string own = QFile::encodeName(folder).toStdString();
    const std::string path = own + "/" + kName;
    const uid_t owner = geteuid();
    std::string why;
    std::string untrusted;
    ZELK_PathFault fault = ZELK_PathFault::None;
    kestrin::runtime::Fd held(ZELK_HoldJudgedFolder(own, own, writing, &untrusted, &fault));
    if (!untrusted.empty())
        why = ZELK_UntrustedCause(own, untrusted, owner, fault);
    bool usable = held.get() >= 0;
    // QSettings replaces the file with one of the old file's mode, or of the
    // umask's when there is none: made (or narrowed to) 0600 first. One an
    // older version left wider is narrowed to be read as well; a read makes
    // nothing.
    if (usable) {
        const kestrin::runtime::Fd file(
            ZELK_OpenPrivateAt(held.get(), kName, O_RDONLY | O_NONBLOCK | (writing ? O_CREAT : 0)));
        const int error = file.get() < 0 ? errno : 0;
        struct stat info {};
        // A FIFO put there would hold up the read.
        usable = file.get() >= 0 && fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == owner;
        if (error == ELOOP) {
            // Said as the walk finds it where another user can change what the
            // link leads to; a link of the user's own is only not followed.
            untrusted = ZELK_UntrustedFolderOnPath(path, owner, &fault);
            why = !untrusted.empty() ? ZELK_UntrustedCause(path, untrusted, owner, fault, true)
                                     : "it is a link, which Kestrin does not follow to its own files; remove it";
        } else if (error == EPERM || (file.get() >= 0 && info.st_uid != owner)) {
            why = ZELK_UntrustedCause(path, path, owner, ZELK_PathFault::Changeable);
        }
        // A file not there yet is read as empty.
        usable = usable || (!writing && error == ENOENT);
    }
    if (!why.empty()) {
        static std::once_flag said;
        std::call_once(said, [&] {
            const std::string line = SayLeftAlone("the window frames' file", path, why);
            // A desktop start has no terminal: the box of the settings files
            // says it too.
            if (!ZELKGLUE_IsHeadless())
                PostToGui([line] { ShowUnreadableSettings({QString::fromStdString(line)}); });
        });
    }
    return usable ? std::make_unique<HeldSettings>(std::move(held), kName) : nullptr;
}

QString FrameKey(const char* name)
{
    return QStringLiteral("Frames/") + QString::fromLatin1(name);
}

// The controller made on the GUI thread at the first call, from any thread.
template <class T, class Make>
T* Get(T*& kept, Make make)
{
    T* controller = nullptr;
    RunOnGui([&] {
        if (kept == nullptr && QCoreApplication::instance() && !GuiLoopEnded())
            kept = make();
        controller = kept;
    });
    return controller;
}

// The prompt and the selection, which a service thread raises while the user
// works in another application, float above other applications' windows.
QWidget* Floating(QWidget* content)
{
    content->setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    return content;
}

// The profile window, Preferences and About are the user's own to open: they
// stack among other applications' windows like any other, and one the user
// left for another window before it came up stays behind that window.
QWidget* Normal(QWidget* content)
{
    content->setWindowFlags(Qt::Window);
    KeepLateActivationFrom(content);
    return content;
}

}  // namespace

bool FrameUsable(const QRect& frame, QSize minimum)
{
    if (!frame.isValid() || frame.width() < minimum.width() || frame.height() < minimum.height())
        return false;
    // Its title and its middle must be on one screen, or it cannot be reached.
    const QPoint title(frame.center().x(), frame.top());
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        if (area.contains(title) && area.contains(frame.center()))
            return true;
    }
    return false;
}

namespace {

// Notes the moves and resizes that come from the window system.
class FrameWatch : public QObject {
public:
    FrameWatch(QWidget* window, bool* framedByUser) : QObject(window), m_window(window), m_framed(framedByUser)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && event->spontaneous()
            && m_window->isVisible())
            *m_framed = true;
        return false;
    }

private:
    QWidget* m_window;
    bool* m_framed;
};

}  // namespace

WindowController::WindowController(const char* autosaveName, QWidget* window) : m_name(autosaveName), m_window(window)
{
    new FrameWatch(m_window, &m_framedByUser);
}

WindowController::~WindowController()
{
    delete m_window;
}

void WindowController::place()
{
    m_window->ensurePolished();
    if (QLayout* layout = m_window->layout())
        layout->activate();
    const QSize minimum = m_window->minimumSizeHint().expandedTo(m_window->minimumSize());
    const std::unique_ptr<QSettings> frames = Frames();
    const QRect saved = frames ? frames->value(FrameKey(m_name)).toRect() : QRect();
    if (FrameUsable(saved, minimum)) {
        m_window->setGeometry(saved);
    } else {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect();
        const QSize size =
            m_window->sizeHint().expandedTo(minimum).boundedTo(area.isValid() ? area.size() : QSize(4096, 4096));
        m_window->resize(size);
        if (area.isValid()) {
            QRect frame(QPoint(), size);
            frame.moveCenter(area.center());
            m_window->move(frame.topLeft());
        }
    }
}

void WindowController::show()
{
    if (!m_shown) {
        place();
        m_shown = true;
    }
    // Qt gives input only to the newest modal window: a prompt or selection
    // that comes up while another window holds the application (the
    // certificate viewer) is made modal itself, or it could not be answered
    // and its request would wait. Modality changes only while hidden.
    if (!m_window->isVisible() && m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        const QWidget* holding = QApplication::activeModalWidget();
        const bool held = holding != nullptr && holding->windowModality() == Qt::ApplicationModal;
        m_window->setWindowModality(held ? Qt::ApplicationModal : Qt::NonModal);
    }
    if (m_window->isMinimized())
        m_window->showNormal();
    m_window->show();
    m_window->raise();
    LetActivationThrough(m_window);
    m_window->activateWindow();
}

void WindowController::hide()
{
    m_window->hide();
}

void WindowController::saveFrame()
{
    if (!m_shown || !m_framedByUser)
        return;
    if (const std::unique_ptr<QSettings> settings = Frames(true))
        settings->setValue(FrameKey(m_name), m_window->geometry());
}

MainViewController::MainViewController()
{
    setObjectName(QStringLiteral("mainWindow"));
    tableView = new TableView(this);
    tableView->setObjectName(QStringLiteral("tableView"));
    tableView->setMinimumSize(420, 200);
    tableView->setContainer("zelk.model.owncerts.and.kerberos.ex");
    tableView->setHeaderText(ZELKGLUE_GetText("MENU_VIEW_PROFILES"));
    tableView->horizontalHeader()->show();
    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setTextFormat(Qt::PlainText);
    bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("bar"));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->hide();
    auto* status = new QHBoxLayout;
    status->addWidget(statusLabel, 1);
    status->addWidget(bar);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tableView, 1);
    layout->addLayout(status);
}

void MainViewController::showEvent(QShowEvent* event)
{
    setWindowTitle(ZELKGLUE_GetText("MAIN_WINDOW_TITLE"));
    QWidget::showEvent(event);
}

void MainViewController::closeEvent(QCloseEvent* event)
{
    if (s_mainMinimizes) {
        event->ignore();
        showMinimized();
        return;
    }
    QWidget::closeEvent(event);
}

void MainViewController::updateStatus(const QString& text)
{
    PostToGui([this, text] {
        bar->setVisible(!text.isEmpty());
        statusLabel->setText(text);
    });
}

void MainViewController::logoutAll(bool async)
{
    tableView->onLogOutAll(async);
}

void MainViewController::setMenus(QAction* preferences, QAction* logout, QAction* quit, QAction* about)
{
    auto* menuBar = new QMenuBar(this);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    QMenu* file = menuBar->addMenu(ZELKGLUE_GetText("MENU_FILE"));
    file->setObjectName(QStringLiteral("fileMenu"));
    file->addAction(preferences);
    file->addAction(logout);
    file->addSeparator();
    file->addAction(quit);
    QMenu* help = menuBar->addMenu(ZELKGLUE_GetText("MENU_HELP"));
    help->setObjectName(QStringLiteral("helpMenu"));
    help->addAction(about);
    layout()->setMenuBar(menuBar);
}

MainWindowController::MainWindowController(MainViewController* content)
    : WindowController("Main", Normal(content)), m_content(content)
{}

MainWindowController* MainWindowController::get()
{
    return Get(s_main, [] { return new MainWindowController(new MainViewController); });
}

AboutWindowViewController::AboutWindowViewController()
{
    setObjectName(QStringLiteral("aboutWindow"));
    image = new QLabel(this);
    image->setObjectName(QStringLiteral("image"));
    image->setPixmap(ZELKGLUE_GetNamedImage("about.png").pixmap(96, 96));
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    label->setTextFormat(Qt::PlainText);
    label->setText(ZELKGLUE_GetText("DLG_ABOUT_VERSION")
                       .arg(kVersion.major)
                       .arg(kVersion.minor)
                       .arg(kVersion.servicePack)
                       .arg(kVersion.patchLevel));
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(image);
    layout->addWidget(label, 1);
}

void AboutWindowViewController::showEvent(QShowEvent* event)
{
    setWindowTitle(ZELKGLUE_GetText("DLG_ABOUT_TITLE"));
    QWidget::showEvent(event);
}

AboutWindowController::AboutWindowController() : WindowController("About", Normal(new AboutWindowViewController)) {}

AboutWindowController* AboutWindowController::get()
{
    return Get(s_about, [] { return new AboutWindowController; });
}

SettingsWindowController::SettingsWindowController(SettingsViewController* content)
    : WindowController("Settings", Normal(content)), m_content(content)
{}

SettingsWindowController* SettingsWindowController::get()
{
    return Get(s_settings, [] { return new SettingsWindowController(new SettingsViewController); });
}

SelectionWindowController::SelectionWindowController(SelectionViewController* content)
    : WindowController("Selection", Floating(content)), m_content(content)
{}

SelectionWindowController* SelectionWindowController::get()
{
    return Get(s_selection, [] { return new SelectionWindowController(new SelectionViewController); });
}

SelectionViewController* SelectionWindowController::getViewController()
{
    SelectionWindowController* controller = get();
    return controller ? controller->m_content : nullptr;
}

void SelectionWindowController::done()
{
    m_content->done();
}

CredentialWindowController::CredentialWindowController(CredentialViewController* content)
    : WindowController("Credential", Floating(content)), m_content(content)
{}

CredentialWindowController* CredentialWindowController::get()
{
    return Get(s_credential, [] { return new CredentialWindowController(new CredentialViewController); });
}

void CredentialWindowController::done()
{
    m_content->done();
}

void SaveFrames()
{
    WindowController* const made[] = {s_main, s_settings, s_about, s_credential, s_selection};
    for (WindowController* controller : made)
        if (controller)
            controller->saveFrame();
}

void EndDialogs()
{
    if (s_credential)
        s_credential->done();
    if (s_selection)
        s_selection->done();
}

void RemoveFrames()
{
    const std::unique_ptr<QSettings> settings = Frames(true);
    for (const char* name : s_frameNames)
        if (settings)
            settings->remove(FrameKey(name));
}

void DestroyWindows()
{
    // Calls posted to the GUI thread that did not run before the loop ended
    // never run (see PostToGui); they may point at these windows.
    if (QCoreApplication* app = QCoreApplication::instance())
        QCoreApplication::removePostedEvents(app, QEvent::MetaCall);
    EndDialogs();
    {
        // Woken by the end above, a question returns without the GUI.
        std::unique_lock<std::mutex> lock(s_holdsMutex);
        s_holdsLetGo.wait(lock, [] { return s_holds == 0; });
    }
    delete s_main;
    delete s_about;
    delete s_settings;
    delete s_selection;
    delete s_credential;
    s_main = nullptr;
    s_about = nullptr;
    s_settings = nullptr;
    s_selection = nullptr;
    s_credential = nullptr;
}

// Taken on the GUI thread, so that it comes either before the windows go,
// which then wait for it, or not at all.
WindowsHold::WindowsHold()
{
    m_held = RunOnGui([] {
        std::lock_guard<std::mutex> lock(s_holdsMutex);
        ++s_holds;
    });
}

WindowsHold::~WindowsHold()
{
    if (!m_held)
        return;
    {
        std::lock_guard<std::mutex> lock(s_holdsMutex);
        --s_holds;
    }
    s_holdsLetGo.notify_all();
}

void SetMainWindowMinimizes(bool minimizes)
{
    s_mainMinimizes = minimizes;
}

QWidget* ProfileWindowOnScreen()
{
    if (s_main == nullptr || !s_main->window()->isVisible() || s_main->window()->isMinimized())
        return nullptr;
    return s_main->window();
}

void SetAlertText(QMessageBox* alert, const QString& text)
{
    alert->setInformativeText(text);
    auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (label == nullptr)
        return;
    constexpr int kReadableWidth = 480;
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, label->fontMetrics().horizontalAdvance(line) + 1);
    label->setMinimumWidth(std::min(widest, kReadableWidth));
}

void AlertOf(QWidget* dialog, QWidget* parent)
{
    QWidget* window = parent ? parent->window() : nullptr;
    // A window manager stacks a window by its layer first: a transient left
    // below its floating parent's layer ends under it, while the parent
    // waits for it.
    const bool above = window == nullptr || window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    Qt::WindowFlags flags = (dialog->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog;
    flags.setFlag(Qt::WindowStaysOnTopHint, above);
    if (dialog->parentWidget() != window || dialog->windowFlags() != flags)
        dialog->setParent(window, flags);
}

}  // namespace kestrin::app

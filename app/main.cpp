// KestrinClient: the process that hosts the credential service. On a desktop
// it shows its tray icon (or its profile window) and the service's dialogs;
// with no display, or with --headless, it runs the service alone until
// SIGINT, SIGTERM or SIGHUP stops it in order. A start it refuses says why on
// standard error and, on a desktop, in a message box as well; it then exits 1.
// A start that a client program made and that a running service beat shows no
// box: the service the client needs runs.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "display.h"
#include "glue.h"
#include "host.h"
#include "refusal.h"
#include "session_bus.h"
#include "zelk_escape.h"
#include "zelk_headless.h"
#include "zelk_start_refusal.h"
#include "zelk_version.h"

namespace {

constexpr char kUsage[] = "usage: KestrinClient [--headless] [-h | --help] [--version]\n"
                          "The user's Kestrin credential service: client programs reach it through its\n"
                          "socket, web pages through its local HTTPS server. On a desktop it shows its\n"
                          "tray icon (or its profile window) and asks the user in its dialogs; without\n"
                          "a display it runs alone and every question is answered as cancelled. One\n"
                          "runs per user and key store; a client program starts it when none runs.\n"
                          "\n"
                          "  --headless  run the service without windows (also the choice when no\n"
                          "              display is set)\n"
                          "  -h, --help  show this text\n"
                          "  --version   show the version\n"
                          "\n"
                          "Files (each XDG folder as set, or its default under the home folder):\n"
                          "  $XDG_DATA_HOME/kestrin/ (~/.local/share/kestrin/)\n"
                          "        keystore.db, the key store, which kestrin-keystore manages; pse.zip;\n"
                          "        service.lock, held by the running service, naming its process and\n"
                          "        socket; start.lock, held by the one start client programs make\n"
                          "  $XDG_RUNTIME_DIR/kestrin/org.kestrin.client.<uid>\n"
                          "        the socket; where XDG_RUNTIME_DIR is unset or not a folder of the\n"
                          "        user's (cron, su -), $XDG_DATA_HOME/kestrin-socket/ holds it\n"
                          "  $XDG_CONFIG_HOME/kestrin/ (~/.config/kestrin/)\n"
                          "        settings.plist, the user's settings; sectrace.ini, the trace switch;\n"
                          "        frames.ini, where the windows were. Settings the user cannot change:\n"
                          "        kestrin/settings.plist in the first folder of XDG_CONFIG_DIRS that has\n"
                          "        one (/etc/xdg/kestrin/settings.plist where it is unset)\n"
                          "  $XDG_STATE_HOME/kestrin/trace/ (~/.local/state/kestrin/trace/)\n"
                          "        the trace files *.trc, once Preferences > Trace turns them on\n"
                          "\n"
                          "Environment:\n"
                          "  XDG_DATA_HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_CONFIG_DIRS,\n"
                          "  XDG_STATE_HOME      the folders above\n"
                          "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
                          "                      the display; without one, or with one not shown to be\n"
                          "                      this user's or root's, it runs without windows\n"
                          "  DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS\n"
                          "                      the session and accessibility buses (the tray icon,\n"
                          "                      the accessibility bridge); one not shown to be this\n"
                          "                      user's or root's is not used\n"
                          "  KRB5CCNAME          the Kerberos credential cache (else Kerberos' default)\n"
                          "\n"
                          "To stop it: Quit Kestrin in its menu, Ctrl+C where it runs in the\n"
                          "foreground of a terminal, or kill PID (SIGTERM; SIGHUP does the same): each\n"
                          "stops it in order. A client program that needs it starts it again.\n"
                          "\n"
                          "Exit status: 0 stopped in order, 1 the start was refused (it says why) or\n"
                          "the service failed, 2 wrong usage.\n";

// -1 to go on; otherwise the exit status after --help, --version or an
// option the program does not have.
int Options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (ZELK_IsHeadlessOption(argv[i]))
            continue;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            const kestrin::Version& v = kestrin::kVersion;
            std::printf("KestrinClient version %d.%d.%d, patch level %d\n", v.major, v.minor, v.servicePack,
                        v.patchLevel);
            return 0;
        }
        // The reason and the usage line; --help has the rest.
        std::fprintf(stderr, "KestrinClient: unknown option \"%s\"\n%.*s (KestrinClient --help says more)\n",
                     ZELK_EscapeControls(argv[i]).c_str(), static_cast<int>(std::strcspn(kUsage, "\n")), kUsage);
        return 2;
    }
    return -1;
}

// Qt looks into the user's runtime folder while the application starts;
// without XDG_RUNTIME_DIR it says so on standard error and makes one of its
// own in the temporary folder, which stays behind. Kestrin's own files do
// without it, so Qt is given an empty private folder for its start, removed
// again at once: a refused start says its one line, and leaves nothing.
std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0')
        return std::make_unique<QApplication>(argc, argv);
    const char* temporary = std::getenv("TMPDIR");
    std::string folder =
        std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") + "/kestrin-qt-XXXXXX";
    const bool made = mkdtemp(folder.data()) != nullptr;
    if (made)
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    auto application = std::make_unique<QApplication>(argc, argv);
    if (made) {
        unsetenv("XDG_RUNTIME_DIR");
        rmdir(folder.c_str());
    }
    return application;
}

// A display that does not open leaves the service without windows, as does
// one whose server another user runs or that does not answer in time. It
// starts again as "--headless" (the same process, its display said once),
// so that its command line tells a second start, which reads it there, that
// it has no window to look for; where that fails it runs on as it is. It
// runs its program file by the file's own path, so that it keeps the name
// that ps, pgrep and killall know it by, and without the display's
// variables: no module of it may reach a display that did not open, whose
// number any local user can serve.
void RestartHeadless(int argc, char** argv)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // A client program's start stays one: without windows, it gives way.
    if (kestrin::app::StartedByClientProgram())
        setenv(kZelkClientStartVariable, "1", 1);
    std::vector<char*> arguments(argv, argv + argc);
    std::string option = ZELK_HEADLESS_OPTION;
    arguments.push_back(option.data());
    arguments.push_back(nullptr);
    std::string own(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", own.data(), own.size() - 1);
    if (length > 0) {
        own.resize(static_cast<size_t>(length));
        // A program file replaced since this start: the one installed now.
        constexpr std::string_view kGone = " (deleted)";
        if (own.ends_with(kGone))
            own.resize(own.size() - kGone.size());
        execv(own.c_str(), arguments.data());
    }
    execv("/proc/self/exe", arguments.data());
}

// The refusal's message box; a stop signal ends the program while it shows.
void ShowRefusalBox(const sigset_t& stopSignals)
{
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    kestrin::app::ShowRefusal();
}

}  // namespace

int main(int argc, char** argv)
{
    kestrin::app::TakeStartMark();
    int status = Options(argc, argv);
    if (status >= 0)
        return status;

    // Blocked before any thread starts, so that every thread inherits the
    // mask and only the host's wait takes the stop signals.
    sigset_t set;
    kestrin::app::StopSignals(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    bool headless =
        kestrin::app::ZELKGLUE_WantsHeadless(argc, argv, [](const char* name) { return std::getenv(name); });
    if (!headless && !kestrin::app::DisplayOpens()) {
        RestartHeadless(argc, argv);
        headless = true;
    }
    // The display judged above is not yet the one Qt connects to: Qt's own
    // connection is judged before anything is shown on it, and ends the
    // desktop start alike where its server is not the user's.
    // The session's buses alike: Qt is left only one shown to be the
    // user's, and the connection it then holds is judged before the tray
    // icon or any window goes there. Without one the start goes on, as
    // without a tray host.
    std::unique_ptr<QApplication> application;
    if (!headless) {
        kestrin::app::JudgeSessionBuses();
        application = MakeApplication(argc, argv);
        if (!kestrin::app::QtDisplayIsOwn()) {
            RestartHeadless(argc, argv);
            application.reset();
            headless = true;
        } else {
            kestrin::app::QtSessionBusIsOwn();
        }
    }
    kestrin::app::ZELKGLUE_SetHeadless(headless);

    if (!kestrin::app::ZELKGLUE_Initialize()) {
        if (!headless)
            ShowRefusalBox(set);
        return 1;
    }
    if (!headless)
        QApplication::setQuitOnLastWindowClosed(false);
    HRESULT hr = kestrin::app::ZELKGLUE_Run(argc, argv);
    // Shown while the modules whose texts and objects it may touch are loaded.
    if (FAILED(hr) && !headless)
        ShowRefusalBox(set);
    kestrin::app::ZELKGLUE_Finalize();
    return SUCCEEDED(hr) ? 0 : 1;
}

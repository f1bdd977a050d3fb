// KestrinClient: the process that hosts the credential service. On a desktop
// it shows its tray icon (or its profile window) and the service's dialogs;
// with no display, or with --headless, it runs the service alone until
// SIGINT, SIGTERM or SIGHUP stops it in order. A start it refuses says why on
// standard error and, on a desktop, in a message box as well; it then exits 1.
#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "display.h"
#include "glue.h"
#include "host.h"
#include "refusal.h"

namespace {

constexpr char kUsage[] = "usage: KestrinClient [--headless] [-h | --help] [--version]\n"
                          "  --headless  run the service without windows (also the choice when no display is set)\n"
                          "  -h, --help  show this text\n"
                          "  --version   show the version\n";

// -1 to go on; otherwise the exit status after --help, --version or an
// option the program does not have.
int Options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0)
            continue;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            const kestrin::app::Version& v = kestrin::app::kVersion;
            std::printf("KestrinClient version %d.%d.%d, patch level %d\n", v.major, v.minor, v.servicePack,
                        v.patchLevel);
            return 0;
        }
        std::fprintf(stderr, "KestrinClient: unknown option \"%s\"\n%s", argv[i], kUsage);
        return 2;
    }
    return -1;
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
    if (!headless && !kestrin::app::DisplayOpens())
        headless = true;
    kestrin::app::ZELKGLUE_SetHeadless(headless);

    std::unique_ptr<QApplication> application;
    if (!kestrin::app::ZELKGLUE_Initialize()) {
        if (!headless) {
            application = std::make_unique<QApplication>(argc, argv);
            ShowRefusalBox(set);
        }
        return 1;
    }
    if (!headless) {
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    HRESULT hr = kestrin::app::ZELKGLUE_Run(argc, argv);
    // Shown while the modules whose texts and objects it may touch are loaded.
    if (FAILED(hr) && !headless)
        ShowRefusalBox(set);
    kestrin::app::ZELKGLUE_Finalize();
    return SUCCEEDED(hr) ? 0 : 1;
}

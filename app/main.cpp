// KestrinClient: the process that hosts the credential service. On a desktop
// it shows its tray icon (or its profile window) and the service's dialogs;
// with no display, or with --headless, it runs the service alone until
// SIGINT, SIGTERM or SIGHUP stops it in order.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "display.h"
#include "glue.h"
#include "host.h"

namespace {

constexpr char kUsage[] = "usage: KestrinClient [--headless] [--help] [--version]\n"
                          "  --headless  run the service without windows (also the choice when no display is set)\n"
                          "  --help      show this text\n"
                          "  --version   show the version\n";

// -1 to go on; otherwise the exit status after --help, --version or an
// option the program does not have.
int Options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0)
            continue;
        if (std::strcmp(argv[i], "--help") == 0) {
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

std::atomic<bool> s_said {false};

ssize_t WriteStandardError(void*, const char* data, size_t size)
{
    if (size > 0)
        s_said = true;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(STDERR_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Each module that refuses the start says why on standard error. The C
// stream is replaced by one that notes that something was said (unbuffered,
// into the same descriptor), so that a refusal none of them explained gets a
// line of its own.
void NoteStandardError()
{
    cookie_io_functions_t functions {nullptr, &WriteStandardError, nullptr, nullptr};
    if (FILE* noted = fopencookie(nullptr, "w", functions)) {
        setvbuf(noted, nullptr, _IONBF, 0);
        stderr = noted;
    }
}

// The last-resort line of a start that was refused without a word.
int Refused(HRESULT hr)
{
    if (!s_said)
        std::fprintf(stderr,
                     "KestrinClient: the service cannot start (error 0x%08x); set the number Level under the key trace "
                     "of settings.plist to 1 and start it again from a terminal to see why\n",
                     static_cast<unsigned>(hr));
    return 1;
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

    NoteStandardError();
    if (!kestrin::app::ZELKGLUE_Initialize())
        return Refused(E_FAIL);
    std::unique_ptr<QApplication> application;
    if (!headless) {
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    s_said = false;  // Qt's warnings while it started explain no refusal
    HRESULT hr = kestrin::app::ZELKGLUE_Run(argc, argv);
    kestrin::app::ZELKGLUE_Finalize();
    if (FAILED(hr) && !kestrin::app::HostStarted())
        return Refused(hr);
    return SUCCEEDED(hr) ? 0 : 1;
}

#include "password_prompt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <vector>

#include "zelk_fd.h"

namespace kestrin::keystore {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStopSignal = SIGTSTP;
constexpr int kContinueSignal = SIGCONT;

// What the signal handlers need, set before they are installed.
struct Terminal {
    int fd = -1;
    termios saved {};
    termios quiet {};
};
Terminal terminal;

void SetHandler(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the read of the password sees EINTR and goes on.
    sigaction(signal, &action, nullptr);
}

void OnEndingSignal(int signal)
{
    tcsetattr(terminal.fd, TCSANOW, &terminal.saved);
    [[maybe_unused]] ssize_t written = write(terminal.fd, "\n", 1);
    // Ends the program as the signal would have, once this handler returns.
    SetHandler(signal, SIG_DFL);
    raise(signal);
}

void OnStop(int)
{
    const int error = errno;
    tcsetattr(terminal.fd, TCSANOW, &terminal.saved);
    SetHandler(kStopSignal, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, kStopSignal);
    raise(kStopSignal);
    // The program stops here until continued (an orphaned process group is
    // not stopped at all).
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    SetHandler(kStopSignal, OnStop);
    tcsetattr(terminal.fd, TCSANOW, &terminal.quiet);
    errno = error;
}

void OnContinue(int)
{
    const int error = errno;
    tcsetattr(terminal.fd, TCSANOW, &terminal.quiet);
    errno = error;
}

// The handlers for the time of the prompt; signals that were ignored stay so.
class PromptSignals {
public:
    PromptSignals()
    {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            Install(kEndingSignals[i], OnEndingSignal, &old_[i]);
        Install(kStopSignal, OnStop, &old_[std::size(kEndingSignals)]);
        Install(kContinueSignal, OnContinue, &old_[std::size(kEndingSignals) + 1]);
    }
    // The terminal's mode comes back before the old handlers do, with every
    // signal of the prompt held meanwhile, so that none lands in between.
    ~PromptSignals()
    {
        sigset_t held;
        sigset_t before;
        sigemptyset(&held);
        for (int signal : kEndingSignals)
            sigaddset(&held, signal);
        sigaddset(&held, kStopSignal);
        sigaddset(&held, kContinueSignal);
        sigprocmask(SIG_BLOCK, &held, &before);
        tcsetattr(terminal.fd, TCSAFLUSH, &terminal.saved);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &old_[i], nullptr);
        sigaction(kStopSignal, &old_[std::size(kEndingSignals)], nullptr);
        sigaction(kContinueSignal, &old_[std::size(kEndingSignals) + 1], nullptr);
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

private:
    static void Install(int signal, void (*handler)(int), struct sigaction* old)
    {
        sigaction(signal, nullptr, old);
        if (old->sa_handler != SIG_IGN)
            SetHandler(signal, handler);
    }
    struct sigaction old_[std::size(kEndingSignals) + 2] {};
};

bool WriteAll(int fd, const std::string& text)
{
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

Prompted PasswordFromTerminal(const std::string& prompt, SecretBytes* out)
{
    runtime::Fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0)
        return Prompted::NoTerminal;
    termios saved {};
    if (tcgetattr(tty.get(), &saved) != 0) {
        // Not a terminal whose echo can be turned off: nothing is asked.
        return Prompted::NoTerminal;
    }
    terminal.fd = tty.get();
    terminal.saved = saved;
    terminal.quiet = saved;
    terminal.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::vector<uint8_t> line;
    // Room for the longest line kept at once, so that no copy of it is left
    // behind by a reallocation.
    line.reserve(kTerminalLine);
    bool shown = false;
    bool ok = false;
    bool ended = false;
    {
        PromptSignals signals;
        // Echo goes off before the prompt shows, so no typed key is echoed.
        shown = tcsetattr(tty.get(), TCSAFLUSH, &terminal.quiet) == 0 && WriteAll(tty.get(), prompt);
        ok = shown;
        // Read to the line's end, also past what is kept, so that nothing
        // typed is echoed once the echo is back.
        char c = 0;
        while (ok) {
            ssize_t n = read(tty.get(), &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n >= 0;
            // Ctrl-D: no line, whatever was typed before it.
            ended = n == 0;
            if (n <= 0 || c == '\n' || c == '\r')
                break;
            if (line.size() < kTerminalLine)
                line.push_back(static_cast<uint8_t>(c));
        }
    }
    // The typed line was not echoed: the prompt's line ends here.
    if (shown)
        ok = WriteAll(tty.get(), "\n") && ok;
    const Prompted got = !ok                            ? Prompted::NoTerminal
                         : ended                        ? Prompted::Ended
                         : line.size() >= kTerminalLine ? Prompted::TooLong
                         : SUCCEEDED(out->Assign(line)) ? Prompted::Password
                                                        : Prompted::NoTerminal;
    OPENSSL_cleanse(line.data(), line.size());
    return got;
}

}  // namespace kestrin::keystore

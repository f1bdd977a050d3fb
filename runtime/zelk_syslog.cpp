#include "zelk_syslog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr char kLogPath[] = "/dev/log";

std::mutex s_lock;  // guards the socket and the count
int s_fd = -1;
uint64_t s_dropped = 0;

bool Connect()
{
    s_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s_fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kLogPath);
    if (connect(s_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    close(s_fd);
    s_fd = -1;
    return false;
}

// As the C library's syslog frames a line: "<priority>Mmm dd hh:mm:ss name: text".
std::string Frame(int priority, const char* text)
{
    if ((priority & LOG_FACMASK) == 0)
        priority |= LOG_USER;
    char stamp[32] = "";
    const time_t now = time(nullptr);
    tm local {};
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    return "<" + std::to_string(priority) + ">" + stamp + " " + program_invocation_short_name + ": " + text;
}

// 0, or the error of the send; a daemon that went away (restarted) is
// connected to again once.
int Send(const std::string& line)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (s_fd < 0 && !Connect())
            return errno;
        ssize_t sent = -1;
        do {
            sent = send(s_fd, line.data(), line.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0)
            return 0;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return error;
        close(s_fd);
        s_fd = -1;
    }
    return ECONNREFUSED;
}

}  // namespace

void ZELK_SyslogNoWait(int priority, const char* text)
{
    const std::string line = Frame(priority, text ? text : "");
    std::lock_guard<std::mutex> lock(s_lock);
    if (s_dropped != 0) {
        const std::string note =
            Frame(LOG_USER | LOG_WARNING,
                  (std::to_string(s_dropped) + " lines were not logged: the system log had no room for them").c_str());
        const int error = Send(note);
        if (error == EAGAIN || error == EWOULDBLOCK) {
            ++s_dropped;
            return;
        }
        s_dropped = 0;
    }
    const int error = Send(line);
    // Without a log daemon a line is lost as the C library loses it; only
    // lines a full log had no room for are counted.
    if (error == EAGAIN || error == EWOULDBLOCK)
        ++s_dropped;
}

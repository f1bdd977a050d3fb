#include "qev_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qev_trace_config.h"
#include "qevcrypto.h"
#include "zelk_private_files.h"

namespace {

std::atomic<unsigned int> s_level {0};
std::atomic<QEV_TRACE_CALLBACK> s_callback {nullptr};
std::mutex s_outputLock;  // guards s_traceFolder and keeps lines whole
// Whether a trace folder is held: a line for the hook or the system log
// takes no lock that other tracing threads wait on.
std::atomic<bool> s_toFile {false};

std::string trim(const std::string& text)
{
    size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(" \t\r");
    return text.substr(b, e - b + 1);
}

std::string format_line(const char* format, va_list args)
{
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string timestamp()
{
    timeval now {};
    gettimeofday(&now, nullptr);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld", static_cast<long>(now.tv_usec / 1000));
    return text;
}

// Standard error is a terminal or not for the life of the process: asked
// once, not with a system call per line.
bool stderr_is_terminal()
{
    static const bool terminal = isatty(STDERR_FILENO) != 0;
    return terminal;
}

int syslog_priority(unsigned int level)
{
    switch (level) {
    case 1:
        return LOG_ERR;
    case 2:
        return LOG_WARNING;
    case 3:
        return LOG_NOTICE;
    default:
        return LOG_DEBUG;
    }
}

}  // namespace

namespace {

// The trace configuration file read whole; larger is no configuration.
constexpr size_t kMaxConfigurationSize = 64 * 1024;

// The folder of the trace file, held: lines go to "qevcrypto.trc" in the
// folder that was judged when the configuration was read, whatever is
// renamed on its path since. -1 without one.
int s_traceFolder = -1;

// A line of the library's own where no trace file takes it.
void say(unsigned int level, const char* text)
{
    if (QEV_TRACE_CALLBACK callback = s_callback.load()) {
        callback(static_cast<int>(level), "qevcrypto", nullptr, text);
        return;
    }
    if (stderr_is_terminal()) {
        std::fprintf(stderr, "%s [%d] qevcrypto %u %s\n", timestamp().c_str(), static_cast<int>(getpid()), level, text);
        return;
    }
    syslog(LOG_USER | syslog_priority(level), "qevcrypto: %s", text);
}

// The configuration file's text; false without the file, or for one that
// cannot be read: one that another user can change (or reach through a
// folder or link of theirs) is not read, and said.
bool read_configuration_text(std::string* text)
{
    const std::string file = QevTraceConfigFile();
    if (file.empty())
        return false;
    std::string why;
    const int fd = ZELK_OpenJudged(file, O_RDONLY | O_NONBLOCK, &why);
    if (fd < 0) {
        if (!why.empty())
            say(1, ("the trace configuration " + file + " is not read: " + why).c_str());
        return false;
    }
    struct stat info {};
    bool read_whole =
        fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= kMaxConfigurationSize;
    char buffer[4096];
    for (ssize_t n = 0; read_whole && text->size() <= kMaxConfigurationSize;) {
        n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            read_whole = n == 0;
            break;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return read_whole && text->size() <= kMaxConfigurationSize;
}

// The file's level (-1 without one) and trace folder ("" without one);
// false without the file.
bool read_configuration(long* level, std::string* traceFolder)
{
    std::string text;
    if (!read_configuration_text(&text))
        return false;
    std::istringstream in(text);
    std::string line;
    std::string directory;
    *level = -1;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "Level")
            *level = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "Directory")
            directory = value;
    }
    const char* home = std::getenv("HOME");
    const std::string token = QEV_TRACE_HOME_TOKEN;
    if (home && *home)
        for (size_t at = 0; (at = directory.find(token, at)) != std::string::npos; at += std::strlen(home))
            directory.replace(at, token.size(), home);
    *traceFolder = directory;
    return true;
}

// Holds the folder `directory` for the trace file; none for "" or for a
// folder another user can change (or reach through a folder or link of
// theirs): the line that says why is returned, to be said once the lock is
// let go. Called with s_outputLock held.
std::string hold_trace_folder(const std::string& directory)
{
    if (s_traceFolder >= 0)
        close(s_traceFolder);
    s_traceFolder = -1;
    s_toFile = false;
    if (directory.empty())
        return std::string();
    std::string why;
    s_traceFolder = ZELK_OpenJudged(directory, O_RDONLY | O_DIRECTORY, &why);
    s_toFile = s_traceFolder >= 0;
    return s_traceFolder < 0 && !why.empty() ? "the trace folder " + directory + " is not written: " + why
                                             : std::string();
}

// Takes the configuration's trace folder.
void use_trace_folder(const std::string& directory)
{
    std::string refused;
    {
        std::lock_guard<std::mutex> lock(s_outputLock);
        refused = hold_trace_folder(directory);
    }
    if (!refused.empty())
        say(1, refused.c_str());
}

}  // namespace

void qev_trace_configure()
{
    long level = -1;
    std::string traceFolder;
    if (!read_configuration(&level, &traceFolder))
        return;
    if (level >= 0)
        s_level = static_cast<unsigned int>(level > 15 ? 15 : level);
    use_trace_folder(traceFolder);
}

unsigned int qev_trace_level(const char*)
{
    return s_level.load();
}

void qev_trace_write(unsigned int level, const char* module, const char* format, va_list args)
{
    unsigned int inForce = qev_trace_level(module);
    // The level decides before anything is formatted: detail lines cost
    // nothing while they are not traced.
    if (inForce == 0 || level > inForce || format == nullptr)
        return;
    std::string text = format_line(format, args);
    const char* name = module ? module : "qevcrypto";

    QEV_TRACE_CALLBACK callback = s_callback.load();
    if (callback)
        callback(static_cast<int>(level), name, nullptr, text.c_str());

    if (s_toFile.load()) {
        std::lock_guard<std::mutex> lock(s_outputLock);
        // Trace lines name profiles, servers and subjects: the file is the
        // user's alone. One write per line keeps the lines of several
        // processes whole.
        const std::string name_in_folder = std::string("qevcrypto") + QEV_TRACE_FILE_SUFFIX;
        const int fd = openat(s_traceFolder, name_in_folder.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                              ZELK_PRIVATE_FILE_MODE);
        if (fd >= 0 && ZELK_NarrowOpen(fd, ZELK_PRIVATE_FILE_MODE)) {
            const std::string line = timestamp() + " [" + std::to_string(getpid()) + "] " + name + " "
                                     + std::to_string(level) + " " + text + "\n";
            while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
            }
        }
        if (fd >= 0)
            close(fd);
        return;
    }
    if (callback)
        return;
    if (stderr_is_terminal()) {
        std::fprintf(stderr, "%s [%d] %s %u %s\n", timestamp().c_str(), static_cast<int>(getpid()), name, level,
                     text.c_str());
        return;
    }
    syslog(LOG_USER | syslog_priority(level), "%s: %s", name, text.c_str());
}

extern "C" QEV_EXPORT HRESULT Qevcryptolib_RegisterTraceCallback(int, QEV_TRACE_CALLBACK callback)
{
    s_callback = callback;
    return S_OK;
}

extern "C" QEV_EXPORT HRESULT Qevcryptolib_SetTraceLevel(int level)
{
    s_level = static_cast<unsigned int>(level < 0 ? 0 : (level > 15 ? 15 : level));
    long fileLevel = -1;
    std::string traceFolder;
    if (level > 0) {
        read_configuration(&fileLevel, &traceFolder);
        use_trace_folder(traceFolder);
    }
    return S_OK;
}

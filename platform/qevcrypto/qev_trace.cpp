#include "qev_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>

#include "qev_fork.h"
#include "qev_trace_config.h"
#include "qevcrypto.h"
#include "zelk_private_files.h"

namespace {

std::atomic<unsigned int> s_level {0};
std::atomic<QEV_TRACE_CALLBACK> s_callback {nullptr};
std::mutex s_outputLock;  // guards s_traceFolder and the change of the trace file
// A child traces on: no line of its waits for a lock a thread of the parent
// held at the fork.
ZELK_ForkHandled s_outputLockForked(s_outputLock);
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

// Appends the formatted text to `out`; false for a format that cannot be
// formatted.
bool format_into(std::string* out, const char* format, va_list args)
{
    const size_t at = out->size();
    out->resize(std::max(out->capacity(), at + 512));
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(out->data() + at, out->size() - at, format, copy);
    va_end(copy);
    if (n < 0) {
        out->resize(at);
        return false;
    }
    const size_t length = static_cast<size_t>(n);
    if (at + length >= out->size()) {
        out->resize(at + length + 1);
        std::vsnprintf(out->data() + at, length + 1, format, args);
    }
    out->resize(at + length);
    return true;
}

// Held while a second is turned into local time: the C library does that
// under a lock of its own, which a child forked while another thread was in
// there would wait on for ever at its first line. A fork waits for it.
std::mutex s_localTimeLock;
ZELK_ForkHandled s_localTimeLockForked(s_localTimeLock);

// The time of a line, "YYYY-MM-DD hh:mm:ss.mmm", in the thread's own buffer.
const char* timestamp()
{
    timeval now {};
    gettimeofday(&now, nullptr);
    // The C library's local time takes a lock of its own: each thread turns
    // a second into text once.
    thread_local time_t second = -1;
    thread_local char text[48];
    thread_local size_t length = 0;
    if (now.tv_sec != second) {
        tm local {};
        {
            const std::lock_guard<std::mutex> hold(s_localTimeLock);
            localtime_r(&now.tv_sec, &local);
        }
        length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        second = now.tv_sec;
    }
    std::snprintf(text + length, sizeof text - length, ".%03ld", static_cast<long>(now.tv_usec / 1000));
    return text;
}

// The process's id, asked once and again in a forked child (see
// s_forkRegistered), not with a system call per line.
std::atomic<pid_t> s_pid {0};

pid_t own_pid()
{
    pid_t pid = s_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        s_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Standard error is a terminal or not for the life of the process: asked
// once, not with a system call per line. An atomic, not a static's guard,
// which a child forked while another thread asked would wait on for ever.
std::atomic<int> s_stderrTerminal {-1};

bool stderr_is_terminal()
{
    int terminal = s_stderrTerminal.load(std::memory_order_relaxed);
    if (terminal < 0) {
        terminal = isatty(STDERR_FILENO) != 0 ? 1 : 0;
        s_stderrTerminal.store(terminal, std::memory_order_relaxed);
    }
    return terminal != 0;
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

constexpr const char* kTraceFileName = QEV_TRACE_FILE_NAME;
// The held folder's path, and whether the trace file there was said not to
// be written since it was last opened: said once, not at every line.
std::string s_traceDirectory;
bool s_saidTraceFile = false;

// The trace file, open for appending in the held folder, -1 without one:
// each line is one write to it. Lines take the lock shared, so that tracing
// threads never wait on each other; the file's change takes it alone.
int s_traceFile = -1;
std::shared_mutex s_fileLock;
ZELK_ForkHandled s_fileLockForked(s_fileLock);
// The file's name in the held folder may lead to another file now (the
// trace files deleted, the file renamed or made anew): the next line opens
// it again.
std::atomic<bool> s_openAgain {false};

// Watches the held folder for the trace file's name coming, going or being
// replaced, so that a line asks nothing of the file system. Where no inotify
// watch can be had (or in a forked child, which has no watch thread), a
// line opens the file again once a second instead.
class TraceFileWatch {
public:
    ~TraceFileWatch() { Stop(); }

    // Watches `folder`, a held folder's descriptor.
    void Start(int folder)
    {
        Stop();
        m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        m_stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        const std::string path = "/proc/self/fd/" + std::to_string(folder);
        if (m_inotify < 0 || m_stop < 0
            || inotify_add_watch(m_inotify, path.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR)
                   < 0) {
            Close();
            return;
        }
        try {
            m_thread = std::make_unique<std::thread>([this] { Run(); });
        } catch (const std::system_error&) {
            Close();
            return;
        }
        s_watched = true;
    }

    void Stop()
    {
        s_watched = false;
        if (m_thread) {
            const uint64_t one = 1;
            while (write(m_stop, &one, sizeof one) < 0 && errno == EINTR) {
            }
            m_thread->join();
            m_thread.reset();
        }
        Close();
    }

    // Whether the watch tells of the file in this process.
    static bool Watched() { return s_watched.load(std::memory_order_relaxed); }

    // In a forked child: the watch's thread stayed with the parent, and is
    // neither stopped nor joined here.
    void Forked()
    {
        s_watched = false;
        (void)m_thread.release();
        Close();
    }

private:
    void Close()
    {
        if (m_inotify >= 0)
            close(m_inotify);
        if (m_stop >= 0)
            close(m_stop);
        m_inotify = m_stop = -1;
    }

    void Run()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents != 0)
                return;
            const ssize_t n = read(m_inotify, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_Q_OVERFLOW) != 0
                    || (event->len > 0 && std::strcmp(event->name, kTraceFileName) == 0))
                    s_openAgain = true;
                if ((event->mask & (IN_IGNORED | IN_DELETE_SELF)) != 0) {
                    s_watched = false;
                    return;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        s_watched = false;
    }

    static inline std::atomic<bool> s_watched {false};
    int m_inotify = -1;
    int m_stop = -1;
    std::unique_ptr<std::thread> m_thread;
};

TraceFileWatch s_watch;
// Without a watch: when a line last opened the file.
std::atomic<int64_t> s_openedAt {0};

// Why the trace file could not be opened in the held folder (errno
// `error`): another user's file, pipe or link there (made first in a
// shared folder, as /tmp) is named with its owner.
std::string trace_file_refusal(int error)
{
    const std::string file = s_traceDirectory + "/" + kTraceFileName;
    struct stat found {};
    struct stat folder {};
    if (fstatat(s_traceFolder, kTraceFileName, &found, AT_SYMLINK_NOFOLLOW) != 0)
        return "the trace file " + file + " cannot be opened (" + std::strerror(error) + "); its lines are dropped";
    std::string why = ZELK_NotOwnFileWhy(found, geteuid());
    if (why.empty())
        why = std::string("it cannot be opened (") + std::strerror(error) + ")";
    // In a folder that others share with the sticky bit, only its owner may
    // remove another user's entry.
    const bool theirs = found.st_uid != geteuid() && fstat(s_traceFolder, &folder) == 0
                        && (folder.st_mode & S_ISVTX) != 0 && folder.st_uid != geteuid();
    return "the trace file " + file + " is not written, its lines are dropped: " + why
           + (theirs ? "; set Directory in " + QevTraceConfigFile() + " to a folder of this user's own"
                     : "; remove it");
}

// Opens the trace file in the held folder, in place of the one open before.
// Trace lines name profiles, servers and subjects: the file is the user's
// alone. Called with s_outputLock held; the line that says the file is not
// written is returned the first time, to be said once the lock is let go.
std::string open_trace_file()
{
    const int fd = s_traceFolder < 0
                       ? -1
                       : openat(s_traceFolder, kTraceFileName,
                                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                                ZELK_PRIVATE_FILE_MODE);
    const int file = fd >= 0 && ZELK_NarrowOpen(fd, ZELK_PRIVATE_FILE_MODE) ? fd : -1;
    const int error = errno;
    if (fd >= 0 && file < 0)
        close(fd);
    std::string refused;
    if (s_traceFolder >= 0 && file < 0 && !s_saidTraceFile) {
        s_saidTraceFile = true;
        refused = trace_file_refusal(fd >= 0 ? EPERM : error);
    }
    if (file >= 0)
        s_saidTraceFile = false;
    std::unique_lock<std::shared_mutex> lock(s_fileLock);
    if (s_traceFile >= 0)
        close(s_traceFile);
    s_traceFile = file;
    return refused;
}

int64_t steady_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether the file's name may lead elsewhere since it was opened: the
// watch's word, or, without one, a second gone by.
bool open_again()
{
    if (TraceFileWatch::Watched())
        return s_openAgain.load(std::memory_order_relaxed) && s_openAgain.exchange(false);
    const int64_t now = steady_seconds();
    int64_t opened = s_openedAt.load(std::memory_order_relaxed);
    return now != opened && s_openedAt.compare_exchange_strong(opened, now);
}

// A line on its way to the trace file, the newest of a list.
struct PendingLine {
    PendingLine* next;
    size_t length;

    char* Text() { return reinterpret_cast<char*>(this + 1); }
};

// The lines that the thread writing to the file takes next, newest first,
// and whether a thread writes.
std::atomic<PendingLine*> s_pending {nullptr};
std::atomic<bool> s_writing {false};

// A forked child traces on under its own id, with a look once a second; the
// thread that wrote the parent's lines is not there.
[[maybe_unused]] const int s_forkRegistered = pthread_atfork(nullptr, nullptr, [] {
    s_pid.store(0, std::memory_order_relaxed);
    s_watch.Forked();
    s_pending.store(nullptr);
    s_writing.store(false);
});

void say(unsigned int level, const char* text);

// Writes `newest` and the lines before it, oldest first, and frees them. A
// write of several whole lines, appended, keeps them whole beside the lines
// of other processes. The file is open for appending, where Linux's pwritev
// appends as writev does, but without taking the lock on the file's position.
void write_lines(PendingLine* newest)
{
    PendingLine* oldest = nullptr;
    while (newest != nullptr) {
        PendingLine* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    if (open_again()) {
        std::string refused;
        {
            std::lock_guard<std::mutex> lock(s_outputLock);
            refused = open_trace_file();
        }
        if (!refused.empty())
            say(1, refused.c_str());
    }
    std::shared_lock<std::shared_mutex> lock(s_fileLock);
    while (oldest != nullptr) {
        iovec parts[64];
        int count = 0;
        PendingLine* after = oldest;
        for (; after != nullptr && count < 64; after = after->next)
            parts[count++] = {after->Text(), after->length};
        if (s_traceFile >= 0) {
            while (pwritev(s_traceFile, parts, count, 0) < 0 && errno == EINTR) {
            }
        }
        while (oldest != after) {
            PendingLine* next = oldest->next;
            std::free(oldest);
            oldest = next;
        }
    }
}

// Appends a line to the trace file. One thread of the process writes at a
// time, and takes every line waiting: a thread that finds another writing
// leaves its line to it and goes on, so that threads tracing at once cost
// the file one write together, not one each that would queue on the file.
// A line is in the file, or with the thread writing now, when this returns.
void append_line(const std::string& line)
{
    auto* pending = static_cast<PendingLine*>(std::malloc(sizeof(PendingLine) + line.size()));
    if (pending == nullptr)
        return;
    pending->length = line.size();
    std::memcpy(pending->Text(), line.data(), line.size());
    pending->next = s_pending.load(std::memory_order_relaxed);
    while (!s_pending.compare_exchange_weak(pending->next, pending)) {
    }
    // The writer stops only after it found no line waiting, and looks once
    // more after it stopped: a line put there meanwhile, whose thread found
    // it still writing, is taken by it or by the thread that writes next.
    if (s_writing.exchange(true))
        return;
    for (;;) {
        if (PendingLine* lines = s_pending.exchange(nullptr)) {
            write_lines(lines);
            continue;
        }
        s_writing.store(false);
        if (s_pending.load() == nullptr || s_writing.exchange(true))
            return;
    }
}

// A line of the library's own where no trace file takes it.
void say(unsigned int level, const char* text)
{
    if (QEV_TRACE_CALLBACK callback = s_callback.load()) {
        callback(static_cast<int>(level), "qevcrypto", nullptr, text);
        return;
    }
    if (stderr_is_terminal()) {
        std::fprintf(stderr, "%s [%d] qevcrypto %u %s\n", timestamp(), static_cast<int>(own_pid()), level, text);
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
    s_toFile = false;
    s_watch.Stop();
    if (s_traceFolder >= 0)
        close(s_traceFolder);
    s_traceFolder = -1;
    std::string why;
    if (!directory.empty())
        s_traceFolder = ZELK_OpenJudged(directory, O_RDONLY | O_DIRECTORY, &why);
    if (s_traceFolder >= 0)
        s_watch.Start(s_traceFolder);
    s_openAgain = false;
    s_openedAt = steady_seconds();
    // A folder taken anew is said anew.
    if (s_traceDirectory != directory)
        s_saidTraceFile = false;
    s_traceDirectory = directory;
    const std::string refused = open_trace_file();
    s_toFile = s_traceFolder >= 0;
    return s_traceFolder < 0 && !why.empty() ? "the trace folder " + directory + " is not written: " + why : refused;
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
    const bool toFile = s_toFile.load();
    const char* name = module ? module : "qevcrypto";
    // A file's line is its head ("time [process] module level ") and the
    // text, built in one buffer; the callback and the other outputs take the
    // text alone. One allocation holds the head and the room the text is
    // first formatted into. Not a thread's own kept buffer: a thread-local
    // object with a destructor would hold the library loaded, and with it
    // the secrets it holds, until the thread ends.
    std::string line;
    line.reserve(1024);
    if (toFile) {
        char head[96];
        const int n = std::snprintf(head, sizeof head, "%s [%d] ", timestamp(), static_cast<int>(own_pid()));
        line.append(head, static_cast<size_t>(std::max(n, 0)));
        line.append(name);
        line.append(" ");
        line.append(std::to_string(level));
        line.append(" ");
    }
    const size_t headLength = line.size();
    if (!format_into(&line, format, args))
        line.resize(headLength);
    const char* text = line.c_str() + headLength;

    QEV_TRACE_CALLBACK callback = s_callback.load();
    if (callback)
        callback(static_cast<int>(level), name, nullptr, text);

    if (toFile) {
        line.push_back('\n');
        append_line(line);
        return;
    }
    if (callback)
        return;
    if (stderr_is_terminal()) {
        std::fprintf(stderr, "%s [%d] %s %u %s\n", timestamp(), static_cast<int>(own_pid()), name, level, text);
        return;
    }
    syslog(LOG_USER | syslog_priority(level), "%s: %s", name, text);
}

void qev_trace_say(unsigned int level, const char* text)
{
    say(level, text);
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

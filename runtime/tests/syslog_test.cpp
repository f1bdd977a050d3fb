// The system-log sender under many tracing threads: a log of the test's own
// (a datagram or a stream socket) stands at /dev/log for this program, and a
// hook can hold one send to the log as a stalled log daemon would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blocked_call.h"
#include "runtime_test_util.h"
#include "test_process.h"
#include "zelk_syslog.h"

namespace {

// Where this program's "/dev/log" leads, and the hold of one send. Plain
// characters, which a child's sender may still read while its exit runs.
char s_logPath[sizeof(sockaddr_un::sun_path)] = "";

void LeadLogTo(const std::string& path)
{
    std::snprintf(s_logPath, sizeof s_logPath, "%s", path.c_str());
}
std::mutex s_holdLock;
std::condition_variable s_holdChanged;
// Read without the lock first: a child forked while another thread held it
// would wait for it for ever.
std::atomic<bool> s_holdNext {false};
bool s_holding = false;
bool s_released = false;

// Waits until the next send to the log is held (true), or 30 s.
bool WaitUntilHeld()
{
    std::unique_lock<std::mutex> lock(s_holdLock);
    return s_holdChanged.wait_for(lock, std::chrono::seconds(30), [] { return s_holding; });
}

void Release()
{
    std::lock_guard<std::mutex> lock(s_holdLock);
    s_released = true;
    s_holdChanged.notify_all();
}

}  // namespace

// The program's own connect and send, in place of the C library's for the
// code linked into it.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    sockaddr_un redirected {};
    const auto* unixAddress = reinterpret_cast<const sockaddr_un*>(address);
    if (address->sa_family == AF_UNIX && std::strcmp(unixAddress->sun_path, "/dev/log") == 0 && s_logPath[0] != '\0') {
        redirected.sun_family = AF_UNIX;
        std::snprintf(redirected.sun_path, sizeof redirected.sun_path, "%s", s_logPath);
        address = reinterpret_cast<const sockaddr*>(&redirected);
        length = sizeof redirected;
    }
    return static_cast<int>(syscall(SYS_connect, fd, address, length));
}

extern "C" ssize_t send(int fd, const void* data, size_t size, int flags)
{
    if (s_holdNext.load()) {
        std::unique_lock<std::mutex> lock(s_holdLock);
        if (s_holdNext) {
            s_holdNext = false;
            s_holding = true;
            s_holdChanged.notify_all();
            s_holdChanged.wait(lock, [] { return s_released; });
            s_holding = false;
        }
    }
    return sendto(fd, data, size, flags, nullptr, 0);
}

// glibc's registration of fork handlers, which pthread_atfork passes on.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso);
extern "C" void* __dso_handle;

namespace {

// Holds the next registration of fork handlers until released. Atomics, no
// condition variable: a child forked while a thread waits on one would wait
// for ever to destroy it at its exit.
std::atomic<bool> s_holdRegistration {false};
std::atomic<bool> s_registrationHeld {false};
std::atomic<bool> s_registrationReleased {false};

}  // namespace

// The program's own pthread_atfork, in place of the C library's for the code
// linked into it, which registers at load or at its first line.
extern "C" int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)())
{
    if (s_holdRegistration.exchange(false)) {
        s_registrationHeld = true;
        s_registrationReleased.wait(false);
    }
    return __register_atfork(prepare, parent, child, __dso_handle);
}

namespace {

// The test's log at `path`: a datagram socket, or a stream socket whose
// lines end with NUL or a line end as a stream log daemon takes them.
class Log {
public:
    Log(const std::string& path, bool stream) : m_stream(stream)
    {
        m_fd = socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_ready = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                  && (!stream || listen(m_fd, 8) == 0);
    }
    ~Log()
    {
        for (int fd : m_connections)
            close(fd);
        close(m_fd);
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool ready() const { return m_ready; }

    // Reads until `enough` says so of the lines read, or nothing came for 30 s.
    template <class Enough>
    std::vector<std::string> Read(Enough enough)
    {
        std::vector<std::string> lines;
        std::map<int, std::string> partial;
        for (;;) {
            std::vector<pollfd> fds {{m_fd, POLLIN, 0}};
            for (int fd : m_connections)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 30000) <= 0)
                break;
            for (const pollfd& p : fds) {
                if (p.revents == 0)
                    continue;
                if (m_stream && p.fd == m_fd) {
                    m_connections.push_back(accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
                    continue;
                }
                char buffer[65536];
                const ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    std::erase(m_connections, p.fd);
                    close(p.fd);
                    continue;
                }
                if (!m_stream) {
                    lines.emplace_back(buffer, static_cast<size_t>(n));
                    if (enough(lines.back()))
                        return lines;
                    continue;
                }
                std::string& text = partial[p.fd];
                text.append(buffer, static_cast<size_t>(n));
                for (size_t end; (end = text.find_first_of(std::string("\0\n", 2))) != std::string::npos;) {
                    if (end != 0)
                        lines.push_back(text.substr(0, end));
                    text.erase(0, end + 1);
                    if (end != 0 && enough(lines.back()))
                        return lines;
                }
            }
        }
        return lines;
    }

private:
    bool m_stream;
    int m_fd = -1;
    bool m_ready = false;
    std::vector<int> m_connections;
};

// One send to the log held, as a log daemon that stopped reading holds a
// sender: 8 threads write 200 lines each meanwhile, and none of them waits
// for the held send nor for each other. Once the send goes on, the log has
// every line, or their count where the queue had no room, each thread's lines
// in the order written, whole on a stream as on datagrams.
TEST(Syslog, ATracingThreadWaitsForNoSendAndNoOtherThread)
{
    const struct {
        const char* name;
        bool stream;
    } cases[] = {{"datagram log", false}, {"stream log", true}};
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        Log log(folder.path() + "/log", c.stream);
        ASSERT_TRUE(log.ready());
        LeadLogTo(folder.path() + "/log");
        s_released = false;
        s_holdNext = true;

        std::thread first([] { ZELK_SyslogNoWait(LOG_USER | LOG_NOTICE, "first"); });
        const bool held = WaitUntilHeld();
        EXPECT_TRUE(held) << "no send reached the log";

        std::mutex doneLock;
        std::condition_variable doneChanged;
        int done = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    ZELK_SyslogNoWait(LOG_USER | LOG_DEBUG,
                                      ("t" + std::to_string(t) + " " + std::to_string(i)).c_str());
                std::lock_guard<std::mutex> lock(doneLock);
                ++done;
                doneChanged.notify_all();
            });
        {
            std::unique_lock<std::mutex> lock(doneLock);
            EXPECT_TRUE(doneChanged.wait_for(lock, std::chrono::seconds(30), [&] { return done == kThreads; }))
                << done << " of " << kThreads << " tracing threads came back while a send to the log was held";
        }
        Release();
        first.join();
        for (std::thread& thread : threads)
            thread.join();

        const std::regex own(R"(^<15>\w{3} [ \d]\d \d\d:\d\d:\d\d [^:]+: t(\d) (\d+)$)");
        const std::regex counted(R"(^<12>.*: (\d+) lines were not logged: the system log had no room for them$)");
        int accounted = 0;
        const auto enough = [&](const std::string& line) {
            std::smatch m;
            if (std::regex_match(line, m, own))
                ++accounted;
            else if (std::regex_match(line, m, counted))
                accounted += std::stoi(m[1]);
            return accounted >= kThreads * kLines;
        };
        const std::vector<std::string> lines = log.Read(enough);
        std::map<int, int> next;
        int seen = 0;
        int told = 0;
        for (const std::string& line : lines) {
            std::smatch m;
            if (std::regex_match(line, m, counted)) {
                told += std::stoi(m[1]);
                continue;
            }
            if (line.ends_with(": first"))
                continue;
            ASSERT_TRUE(std::regex_match(line, m, own)) << line;
            const int thread = std::stoi(m[1]);
            const int index = std::stoi(m[2]);
            EXPECT_GE(index, next[thread]) << line << ": a line of thread " << thread << " came out of order";
            next[thread] = index + 1;
            ++seen;
        }
        EXPECT_EQ(seen + told, kThreads * kLines) << seen << " lines logged, " << told << " told as not logged";
        EXPECT_GT(seen, 0);
    }
    LeadLogTo("");
}

// Rounds of lines that 8 threads write at once, each round once the last has
// reached the log, so the sender goes to sleep between rounds and each round
// comes as it goes or sleeps: one of its writers wakes it, or it finds the
// lines itself. A wake lost leaves the rest of a round in the queue.
TEST(Syslog, EachRoundOfLinesWakesTheSender)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    TempDir folder;
    Log log(folder.path() + "/log", false);
    ASSERT_TRUE(log.ready());
    LeadLogTo(folder.path() + "/log");

    std::mutex lock;
    std::condition_variable changed;
    int round = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 1; r <= kRounds; ++r) {
                {
                    std::unique_lock<std::mutex> hold(lock);
                    changed.wait(hold, [&] { return round >= r; });
                }
                ZELK_SyslogNoWait(LOG_USER | LOG_DEBUG, ("r" + std::to_string(r) + " t" + std::to_string(t)).c_str());
            }
        });
    for (int r = 1; r <= kRounds; ++r) {
        {
            std::lock_guard<std::mutex> hold(lock);
            round = r;
            changed.notify_all();
        }
        const std::string mark = ": r" + std::to_string(r) + " t";
        int arrived = 0;
        log.Read(
            [&](const std::string& line) { return line.find(mark) != std::string::npos && ++arrived == kThreads; });
        if (arrived != kThreads) {
            ADD_FAILURE() << "round " << r << ": " << arrived << " of " << kThreads << " lines reached the log";
            break;
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        round = kRounds;
        changed.notify_all();
    }
    for (std::thread& thread : threads)
        thread.join();
    LeadLogTo("");
}

// The sender's thread in this process, found by its name; empty before the
// first line started it.
std::string SenderTask()
{
    std::string found;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return found;
    while (const dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "syslog sender")
            found = entry->d_name;
    }
    closedir(tasks);
    return found;
}

// The times the thread gave up the processor to wait: one per wake-up.
long WakeUps(const std::string& task)
{
    return kestrin::testsupport::WakeUpsOf("/proc/self/task/" + task);
}

// Waits until the thread sleeps in poll without a time-out, or 30 s.
bool WaitUntilAsleep(const std::string& task)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (kestrin::testsupport::SleepsUntilAnEvent("/proc/self/task/" + task))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Lines come in batches, as a program traces a piece of its work, and rest
// between them: the sender wakes once for a batch and sleeps until the next,
// looking for no lines meanwhile. Counted in its wake-ups, whatever the time
// between batches.
TEST(Syslog, EachBatchOfLinesWakesTheSenderOnce)
{
    constexpr int kBatches = 20;
    constexpr int kLines = 20;
    TempDir folder;
    // A stream log, whose buffer holds a whole batch. A datagram log holds
    // ten lines, and the sender then also waits for room each time this
    // test's reader, slowed by a busy machine, takes a few.
    Log log(folder.path() + "/log", true);
    ASSERT_TRUE(log.ready());
    LeadLogTo(folder.path() + "/log");
    ZELK_SyslogNoWait(LOG_USER | LOG_DEBUG, "before the batches");
    log.Read([](const std::string& line) { return line.ends_with(": before the batches"); });
    const std::string sender = SenderTask();
    ASSERT_FALSE(sender.empty()) << "no thread named \"syslog sender\" in this process";
    ASSERT_TRUE(WaitUntilAsleep(sender)) << "the sender never slept without a time-out";
    const long before = WakeUps(sender);
    for (int batch = 0; batch < kBatches; ++batch) {
        for (int i = 0; i < kLines; ++i)
            ZELK_SyslogNoWait(LOG_USER | LOG_DEBUG,
                              ("batch " + std::to_string(batch) + " line " + std::to_string(i)).c_str());
        const std::string last = ": batch " + std::to_string(batch) + " line " + std::to_string(kLines - 1);
        bool arrived = false;
        log.Read([&](const std::string& line) { return arrived = line.ends_with(last); });
        ASSERT_TRUE(arrived) << "batch " << batch << " did not reach the log";
        ASSERT_TRUE(WaitUntilAsleep(sender)) << "batch " << batch << ": the sender never slept without a time-out";
    }
    const long wakeUps = WakeUps(sender) - before;
    EXPECT_LE(wakeUps, 3 * kBatches) << wakeUps << " wake-ups of the sender for " << kBatches << " batches";
    LeadLogTo("");
}

// A child forked while the program's first line starts the sender, in a
// process of its own (the first line there): 0 when the child's line reached
// the log. A start that registers the fork handlers is held there meanwhile.
int ForkWhileTheFirstLineStarts()
{
    TempDir folder;
    Log log(folder.path() + "/log", false);
    if (!log.ready())
        return 2;
    LeadLogTo(folder.path() + "/log");
    s_holdRegistration = true;
    std::atomic<bool> returned {false};
    std::thread first([&] {
        ZELK_SyslogNoWait(LOG_USER | LOG_NOTICE, "first");
        returned = true;
    });
    if (!kestrin::testsupport::WaitUntil([&] { return s_registrationHeld || returned; })) {
        std::fprintf(stderr, "the first line neither registered fork handlers nor came back\n");
        std::_Exit(3);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        ZELK_SyslogNoWait(LOG_USER | LOG_NOTICE, "child");
        std::exit(0);
    }
    int status = -1;
    const bool ended =
        pid > 0 && kestrin::testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    s_registrationReleased = true;
    s_registrationReleased.notify_all();
    first.join();
    if (!ended) {
        if (pid > 0)
            kill(pid, SIGKILL);
        std::fprintf(stderr, "the child did not end\n");
        return 4;
    }
    // The child's line, sent before it ended, comes before this one.
    ZELK_SyslogNoWait(LOG_USER | LOG_NOTICE, "last");
    bool child = false;
    log.Read([&](const std::string& line) {
        child = child || line.ends_with(": child");
        return line.ends_with(": last");
    });
    if (!child)
        std::fprintf(stderr, "the child's line did not reach the log\n");
    return child ? 0 : 1;
}

TEST(Syslog, AChildForkedWhileTheFirstLineStartsTheSenderLogs)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime takes no locks of its own at a fork";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ForkWhileTheFirstLineStarts()), ::testing::ExitedWithCode(0), "");
}

// A program's threads trace while another forks over and over, as a client
// program starts helpers: each child logs a line of its own, through a sender
// of its own, and ends, never waiting for a lock that a thread of the parent
// held at the fork.
TEST(Syslog, AChildForkedWhileOtherThreadsTraceLogsAndEnds)
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer runtime (libasan 8) has no fork handler: it
    // intercepts vfork alone and registers nothing with pthread_atfork. A
    // lock of its allocator that a parent's thread held at the fork stays
    // held in the child: a stuck child's sender waited in the allocator's
    // refill of a size class (SizeClassAllocator64::GetFromAllocator) under
    // pthread_getattr_np at its thread start, while the child's exit joined
    // it. Such a child is not told apart from one that waits on a lock of
    // ours. (At exit, the leak check of a child of a threaded program also
    // scans the parent's whole heap, unreachable there, for longer than the
    // test waits.)
    GTEST_SKIP() << "the sanitizer's runtime takes no locks of its own at a fork";
#endif
    constexpr int kThreads = 4;
    constexpr int kChildren = 50;
    TempDir folder;
    Log busyLog(folder.path() + "/log", false);
    // The children log elsewhere, where the parent's lines leave them room.
    Log childLog(folder.path() + "/children", false);
    ASSERT_TRUE(busyLog.ready() && childLog.ready());
    LeadLogTo(folder.path() + "/log");
    std::atomic<bool> quiet {false};
    std::thread drain([&] { busyLog.Read([&](const std::string&) { return quiet.load(); }); });
    std::vector<bool> logged(kChildren, false);
    int count = 0;
    std::thread reader([&] {
        const std::regex own(R"(: child (\d+)$)");
        childLog.Read([&](const std::string& line) {
            std::smatch m;
            if (std::regex_search(line, m, own) && !logged[std::stoul(m[1])]) {
                logged[std::stoul(m[1])] = true;
                ++count;
            }
            return count == kChildren;
        });
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !quiet.load(); ++i)
                ZELK_SyslogNoWait(LOG_USER | LOG_DEBUG,
                                  ("busy " + std::to_string(t) + " " + std::to_string(i)).c_str());
        });
    int ended = 0;
    for (int child = 0; child < kChildren; ++child) {
        const pid_t pid = fork();
        if (pid == 0) {
            LeadLogTo(folder.path() + "/children");
            ZELK_SyslogNoWait(LOG_USER | LOG_NOTICE, ("child " + std::to_string(child)).c_str());
            std::exit(0);
        }
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        pid_t waited = 0;
        while ((waited = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (waited == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child " << child << " did not end within 30 s";
            continue;
        }
        ended += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    quiet.store(true);
    for (std::thread& thread : threads)
        thread.join();
    ZELK_SyslogNoWait(LOG_USER | LOG_NOTICE, "busy no more");
    drain.join();
    reader.join();
    EXPECT_EQ(ended, kChildren);
    EXPECT_EQ(count, kChildren) << "lines of the children that reached the log";
    LeadLogTo("");
}

}  // namespace

#include "zelk_syslog.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Each deliverable has its own sender, started by its first line; only the one
// whose hook the crypto library calls sends, so a process runs one.
namespace {

constexpr char kLogPath[] = "/dev/log";

// A line on its way: priority, the time it was written, and its text after
// the header, in one allocation.
struct Line {
    int priority;
    time_t when;

    const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
};

Line* NewLine(int priority, const char* text)
{
    const size_t length = std::strlen(text);
    auto* line = static_cast<Line*>(std::malloc(sizeof(Line) + length + 1));
    if (line == nullptr)
        return nullptr;
    line->priority = priority;
    line->when = time(nullptr);
    std::memcpy(line + 1, text, length + 1);
    return line;
}

// The queue between tracing threads and the sender: bounded, many writers,
// one reader, no lock. A cell's `turn` plus its index is the position it
// serves next: a writer at position p fills it when that is p, and marks it
// p + 1; the reader takes it then and marks it p + kQueueLines. All zero at
// the start, so the queue needs no setting up.
constexpr size_t kQueueLines = 1024;
struct Cell {
    std::atomic<size_t> turn;
    Line* line;
};
Cell s_cells[kQueueLines];
std::atomic<size_t> s_tail {0};  // the position the next writer takes
size_t s_head = 0;               // the position the sender reads next
// s_head as the writers see it, to tell how full the queue is.
std::atomic<size_t> s_taken {0};
// Lines not logged because there was no room for them, told before the next.
std::atomic<uint64_t> s_dropped {0};

// False when the queue is full.
bool Put(Line* line)
{
    size_t position = s_tail.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = s_cells[position % kQueueLines];
        const size_t serves = cell.turn.load(std::memory_order_acquire) + position % kQueueLines;
        const auto ahead = static_cast<std::ptrdiff_t>(serves - position);
        if (ahead == 0) {
            if (s_tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        } else if (ahead < 0) {
            return false;  // the cell still holds a line of the last round
        } else {
            position = s_tail.load(std::memory_order_relaxed);
        }
    }
    Cell& cell = s_cells[position % kQueueLines];
    cell.line = line;
    // Sequentially consistent, not only a release: see ZELK_SyslogNoWait.
    cell.turn.store(position + 1 - position % kQueueLines, std::memory_order_seq_cst);
    return true;
}

bool Ready(std::memory_order order)
{
    const Cell& cell = s_cells[s_head % kQueueLines];
    return cell.turn.load(order) + s_head % kQueueLines == s_head + 1;
}

// The sender's next line, or NULL.
Line* Take()
{
    if (!Ready(std::memory_order_acquire))
        return nullptr;
    Cell& cell = s_cells[s_head % kQueueLines];
    Line* line = cell.line;
    cell.line = nullptr;
    cell.turn.store(s_head + kQueueLines - s_head % kQueueLines, std::memory_order_release);
    ++s_head;
    s_taken.store(s_head, std::memory_order_relaxed);
    return line;
}

// kForked: a child of fork, whose first line clears what the parent left
// (kStarting meanwhile) before it starts the child's sender.
enum State : int { kIdle, kRunning, kStopped, kForked, kStarting };
std::atomic<int> s_state {kIdle};
std::atomic<bool> s_started {false};  // s_thread is a thread to join
pthread_t s_thread;
// The sender sleeps until a line comes, and then a little longer to take
// the lines written with it in the same wake: the writer that finds it
// asleep sets the gathering timer s_gather (one system call for a batch of
// lines, none for the others), and the sender wakes when it runs out.
// s_wake wakes it at once: for the stop, and for a queue half full while it
// gathers. The descriptors stay open once made, as a tracing thread may be
// about to use them while the deliverable ends.
enum Sleep : int { kAwake, kAsleep, kGathering };
std::atomic<int> s_sleep {kAwake};
std::atomic<int> s_wake {-1};
std::atomic<int> s_gather {-1};
constexpr long kGatherNanoseconds = 5 * 1000 * 1000;

void Wake()
{
    const uint64_t one = 1;
    while (write(s_wake.load(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Gather()
{
    itimerspec due {};
    due.it_value.tv_nsec = kGatherNanoseconds;
    timerfd_settime(s_gather.load(), 0, &due, nullptr);
}

// Held while a line's time is put in words: the C library does that under a
// lock of its own, which a child forked meanwhile would find taken for ever.
// A fork waits for it (see StartSender).
pthread_mutex_t s_stampLock = PTHREAD_MUTEX_INITIALIZER;

// A socket connected to the log, -1 without one; `*stream` says whether it
// is a stream. A datagram socket meets a stream log with EPROTOTYPE.
int ConnectLog(bool* stream)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kLogPath, sizeof kLogPath);
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            *stream = type == SOCK_STREAM;
            return fd;
        }
        const int error = errno;
        close(fd);
        if (error != EPROTOTYPE)
            return -1;
    }
    return -1;
}

// As the C library's syslog frames a line: "<priority>Mmm dd hh:mm:ss name:
// text", ended on a stream by a NUL.
std::string Frame(int priority, time_t when, const char* text, bool stream)
{
    if ((priority & LOG_FACMASK) == 0)
        priority |= LOG_USER;
    char stamp[32] = "";
    tm local {};
    pthread_mutex_lock(&s_stampLock);
    if (localtime_r(&when, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    pthread_mutex_unlock(&s_stampLock);
    std::string line = "<" + std::to_string(priority) + ">" + stamp + " " + program_invocation_short_name + ": " + text;
    if (stream)
        line.push_back('\0');
    return line;
}

// Waits until the log has room on `fd`; false once the sender is to stop.
bool WaitForRoom(int fd)
{
    for (;;) {
        if (s_state.load() == kStopped)
            return false;
        pollfd both[] = {{fd, POLLOUT, 0}, {s_wake.load(), POLLIN, 0}};
        if (poll(both, 2, -1) < 0 && errno != EINTR)
            return false;
        if (both[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!read(both[1].fd, &count, sizeof count);
        }
        if (both[0].revents != 0)
            return true;
    }
}

enum class Sent { kWhole, kNoRoom, kCut, kNoLog };

// Writes one framed line; with `wait`, waits for room as long as the sender
// runs. A stream line written in part is `kCut`: what follows would be glued
// to it, so the connection is to be closed.
Sent Write(int fd, bool stream, const std::string& data, bool wait)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent >= 0) {
            if (!stream)
                return Sent::kWhole;
            done += static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        const bool full = errno == EAGAIN || errno == EWOULDBLOCK;
        if (full && wait && WaitForRoom(fd))
            continue;
        if (done != 0)
            return Sent::kCut;
        return full ? Sent::kNoRoom : Sent::kNoLog;
    }
    return Sent::kWhole;
}

// The sender's connection, and when an absent log is looked for again: at
// most once a second, lines meanwhile being lost as the C library loses them
// without a log daemon.
int s_fd = -1;
bool s_stream = false;
std::chrono::steady_clock::time_point s_lookAgain;

void CloseLog()
{
    if (s_fd >= 0)
        close(s_fd);
    s_fd = -1;
}

// One line on the sender's connection; a daemon that went away (restarted)
// is connected to again once.
Sent Send(int priority, time_t when, const char* text)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (s_fd < 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now < s_lookAgain)
                return Sent::kNoLog;
            s_fd = ConnectLog(&s_stream);
            if (s_fd < 0) {
                s_lookAgain = now + std::chrono::seconds(1);
                return Sent::kNoLog;
            }
        }
        const Sent sent = Write(s_fd, s_stream, Frame(priority, when, text, s_stream), true);
        if (sent == Sent::kWhole || sent == Sent::kNoRoom)
            return sent;
        CloseLog();
        if (sent == Sent::kCut)
            return Sent::kNoRoom;
    }
    return Sent::kNoLog;
}

// Only lines the log had no room for are counted; without a log a line is
// lost as the C library loses it.
void Deliver(const Line& line)
{
    if (const uint64_t dropped = s_dropped.exchange(0); dropped != 0) {
        const std::string note =
            std::to_string(dropped) + " lines were not logged: the system log had no room for them";
        const Sent sent = Send(LOG_USER | LOG_WARNING, line.when, note.c_str());
        if (sent == Sent::kNoRoom) {
            s_dropped += dropped + 1;
            return;
        }
        if (sent == Sent::kNoLog)
            s_dropped += dropped;
    }
    if (Send(line.priority, line.when, line.Text()) == Sent::kNoRoom)
        s_dropped.fetch_add(1);
}

void Drain(int fd)
{
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
}

void* SenderMain(void*)
{
    pthread_setname_np(pthread_self(), "syslog sender");
    for (;;) {
        // The stop is read before the queue: a line queued before the stop
        // (the last line of a program that then ends) is taken below, not
        // left behind by a sender that found the queue empty just before it.
        const bool stopped = s_state.load() == kStopped;
        if (Line* line = Take()) {
            Deliver(*line);
            std::free(line);
            continue;
        }
        if (stopped)
            break;
        // Either a writer sees the sender asleep, or the sender sees its line:
        // see ZELK_SyslogNoWait.
        s_sleep.store(kAsleep, std::memory_order_seq_cst);
        if (!Ready(std::memory_order_seq_cst) && s_state.load() != kStopped) {
            pollfd wake[] = {{s_wake.load(), POLLIN, 0}, {s_gather.load(), POLLIN, 0}};
            while (poll(wake, 2, -1) < 0 && errno == EINTR) {
            }
            // A timer set for a batch the sender took before it ran out
            // only wakes it once more.
            for (const pollfd& woken : wake) {
                if (woken.revents != 0)
                    Drain(woken.fd);
            }
        }
        s_sleep.store(kAwake);
    }
    CloseLog();
    return nullptr;
}

// A line when no sender runs (it could not be started, or the deliverable is
// ending): on a connection of its own, without waiting.
void SendAlone(int priority, time_t when, const char* text)
{
    bool stream = false;
    const int fd = ConnectLog(&stream);
    if (fd < 0)
        return;
    const Sent sent = Write(fd, stream, Frame(priority, when, text, stream), false);
    if (sent == Sent::kNoRoom || sent == Sent::kCut)
        s_dropped.fetch_add(1);
    close(fd);
}

// A child of fork has no sender: the first line there starts its own. The
// handler only marks the child; the lines, descriptors and connection the
// parent left are let go by that first line, outside the handler, where the
// allocator and the C library are in order whatever else runs at a fork.
void AfterForkInChild()
{
    s_started = false;
    s_sleep = kAwake;
    s_state = kForked;
    pthread_mutex_unlock(&s_stampLock);
}

// In a child, before its sender starts; no other thread of the child queues
// meanwhile (they send alone while the state is kStarting).
void ForgetTheParentsSender()
{
    for (Cell& cell : s_cells) {
        cell.turn.store(0);
        std::free(cell.line);
        cell.line = nullptr;
    }
    s_tail = 0;
    s_head = 0;
    s_taken = 0;
    for (std::atomic<int>* fd : {&s_wake, &s_gather}) {
        if (fd->load() >= 0)
            close(fd->exchange(-1));
    }
    CloseLog();
}

void BeforeFork()
{
    pthread_mutex_lock(&s_stampLock);
}

void AfterForkInParent()
{
    pthread_mutex_unlock(&s_stampLock);
}

// Registered as the deliverable loads, whose unloading removes them: a child
// forked while the first line set the state to running, its handlers not yet
// registered, queued its lines for a sender it did not have.
[[maybe_unused]] const int s_forkHandled = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

int StartSender()
{
    int state = kIdle;
    if (!s_state.compare_exchange_strong(state, kRunning)) {
        if (state != kForked || !s_state.compare_exchange_strong(state, kStarting))
            return state;
        ForgetTheParentsSender();
        s_state = kRunning;
    }
    if (s_wake.load() < 0)
        s_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_gather.load() < 0)
        s_gather = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // The sender takes none of the program's signals, whichever thread
    // happened to trace first.
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    const bool created =
        s_wake.load() >= 0 && s_gather.load() >= 0 && pthread_create(&s_thread, nullptr, SenderMain, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (created) {
        s_started = true;
        return kRunning;
    }
    s_state = kStopped;
    // Lines other threads queued meanwhile go out as those of a stopped sender.
    while (Line* line = Take()) {
        SendAlone(line->priority, line->when, line->Text());
        std::free(line);
    }
    return kStopped;
}

// The sender ends with the deliverable (unloaded, or the program ending)
// once it has sent what was queued, as far as the log has room for it.
struct StopSender {
    ~StopSender()
    {
        if (s_state.exchange(kStopped) != kRunning || !s_started.exchange(false))
            return;
        Wake();
        pthread_join(s_thread, nullptr);
    }
} s_stopSender;

}  // namespace

void ZELK_SyslogNoWait(int priority, const char* text)
{
    if (text == nullptr)
        text = "";
    int state = s_state.load(std::memory_order_acquire);
    if (state == kIdle || state == kForked)
        state = StartSender();
    if (state != kRunning) {
        SendAlone(priority, time(nullptr), text);
        return;
    }
    Line* line = NewLine(priority, text);
    if (line == nullptr)
        return;
    if (!Put(line)) {
        std::free(line);
        s_dropped.fetch_add(1);
        return;
    }
    // The writer stores its cell's turn, then looks at s_sleep; the sender
    // stores s_sleep, then looks at the turn of the cell it reads next. All
    // four are sequentially consistent, so they fall in one order that
    // agrees with each thread's own: whichever store comes first there, the
    // other thread's later load sees it. So this writer either finds the
    // sender asleep and sets its timer (or finds that another writer just
    // did), or comes before the sender's next sleep, whose look then finds
    // the line. A writer of a later cell leaves the timer to the writer of
    // the cell the sender waits for. ThreadSanitizer follows orderings on the
    // atomics, not fences; on x86 the store costs the one locked instruction
    // the fence did.
    int was = s_sleep.load(std::memory_order_seq_cst);
    if (was == kAsleep && s_sleep.compare_exchange_strong(was, kGathering))
        Gather();
    else if (was == kGathering
             && static_cast<std::ptrdiff_t>(s_tail.load(std::memory_order_relaxed)
                                            - s_taken.load(std::memory_order_relaxed))
                    >= static_cast<std::ptrdiff_t>(kQueueLines / 2)
             && s_sleep.compare_exchange_strong(was, kAwake))
        Wake();
}

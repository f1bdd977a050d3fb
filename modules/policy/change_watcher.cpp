#include "change_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "qev_fork.h"

namespace kestrin::policy {
namespace change_watcher {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> s_coalesce {kCoalesceMilliseconds};

// A change of mode counts: a file made unreadable and mended by chmod is
// read again then.
constexpr uint32_t kEventMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

// Where inotify has no instance or watch to spare, or may not watch the
// folder, the file is looked at this often instead.
constexpr auto kLookInterval = std::chrono::milliseconds(kLookMilliseconds);

bool WantOfWatches(int error)
{
    return error == ENOSPC || error == EMFILE || error == ENFILE || error == ENOMEM;
}

// What a look finds of the file: any change of it (rewritten, replaced,
// removed) changes this.
struct Seen {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime {};
    timespec ctime {};
    bool operator==(const Seen& o) const
    {
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec
               && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec
               && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Seen LookAt(const std::string& file)
{
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct Watch {
    uint64_t handle = 0;
    int wd = -1;  // -1 for a watch that is looked at
    std::string fileName;
    FolderWatchTarget* target = nullptr;
    bool pending = false;
    Clock::time_point due;
    // A looked-at watch: the file's path, what the last look saw, and
    // whether it had changed then. The file is read after the look that
    // follows a change, so that a second change in the step of the file's
    // times at that change is read as well.
    std::string file;
    Seen seen;
    bool changedAtLastLook = false;
    bool lookingTold = true;   // false until the target heard it is looked at
    std::string lookingCause;  // why it is looked at
};

// One run of the event thread, from its start to its stop; a later start makes
// a new run, so no stop request outlives the run it was meant for.
struct Run {
    int inotifyFd = -1;
    int wakeFd = -1;
    bool stop = false;
    std::thread::id threadId;
    ~Run()
    {
        if (inotifyFd >= 0)
            close(inotifyFd);
        if (wakeFd >= 0)
            close(wakeFd);
    }
};

void Wake(const Run& run)
{
    uint64_t one = 1;
    ssize_t n = write(run.wakeFd, &one, sizeof one);
    (void)n;
}

// Set when the state has ended with the library. A holder of a watch whose
// own end comes after it (a static made before the state, or a module that
// finalises itself among the exit handlers) finds no watch and no thread
// left, instead of the ended state.
std::atomic<bool> s_ended {false};

struct State;
// The state once made, for the fork handler: a handler that made it would
// register its lock while the fork handler holds the list.
std::atomic<State*> s_made {nullptr};

struct State {
    State() { s_made = this; }

    std::mutex lock;
    std::condition_variable delivered;
    ZELK_ForkHandled lockForked {lock};
    std::vector<Watch> watches;
    std::shared_ptr<Run> run;
    std::thread thread;
    // A run stopped from its own callback ends by itself; the next caller on
    // another thread, or the library's unloading, joins it.
    std::thread retired;
    uint64_t nextHandle = 1;
    uint64_t delivering = 0;  // handle whose target is being called

    // The library may be unloaded while a watch is left: its thread must not
    // outlive the code it runs.
    ~State()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (run) {
                run->stop = true;
                Wake(*run);
            }
        }
        if (thread.joinable())
            thread.join();
        if (retired.joinable())
            retired.join();
        s_made = nullptr;
        s_ended = true;
    }
};

// Joins a run that ended by itself, unless the caller is that run's thread;
// the caller holds the lock.
void JoinRetired(State& s, std::unique_lock<std::mutex>& guard)
{
    if (!s.retired.joinable() || s.retired.get_id() == std::this_thread::get_id())
        return;
    std::thread ended = std::move(s.retired);
    guard.unlock();
    ended.join();
    guard.lock();
}

// Whoever keeps watches until static destruction asks for this state before
// its own construction ends, so the state is destroyed after it.
State& S()
{
    static State state;
    return state;
}

// A forked child has no run of the thread: the parent's thread is not there
// (neither joined nor destroyed here: either would wait for it or end the
// child), and the run's inotify instance is the parent's, so that a watch
// removed here would end the parent's. The parent's watches are dropped:
// their holders copied into the child keep what they read before the fork,
// and a watch added here starts a run of the child's own. The lock is the
// fork handler's, held over the fork.
void Forked()
{
    State* made = s_made.load();
    if (made == nullptr)
        return;
    State& s = *made;
    new (&s.thread) std::thread;
    new (&s.retired) std::thread;
    if (s.run) {
        for (int* fd : {&s.run->inotifyFd, &s.run->wakeFd}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
        s.run.reset();
    }
    s.watches.clear();
    s.delivering = 0;
    // A wake-up would wait for the parent's waiters, who are not here.
    new (&s.delivered) std::condition_variable;
}

[[maybe_unused]] const int s_forkHandled = pthread_atfork(nullptr, nullptr, &Forked);

void MarkPending(State& s, int wd, const char* name)
{
    for (Watch& w : s.watches) {
        if (wd != -1 && w.wd != wd)
            continue;
        if (name && *name && w.fileName != name)
            continue;
        if (!w.pending) {
            w.pending = true;
            w.due = Clock::now() + std::chrono::milliseconds(s_coalesce.load());
        }
    }
}

void ReadEvents(State& s, int fd)
{
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> guard(s.lock);
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<struct inotify_event*>(p);
            if (event->mask & IN_Q_OVERFLOW) {
                MarkPending(s, -1, nullptr);
            } else if (!(event->mask & IN_IGNORED)) {
                MarkPending(s, event->wd, event->len ? event->name : nullptr);
            }
            p += sizeof(struct inotify_event) + event->len;
        }
    }
}

// With the lock held: looks at every looked-at file; a change seen at the
// look before is due at once (the looks' interval has coalesced it). The time
// of the next look when there is a looked-at watch.
std::optional<Clock::time_point> LookAtFiles(State& s, Clock::time_point* lastLook)
{
    bool any = false;
    const Clock::time_point now = Clock::now();
    const bool due = now - *lastLook >= kLookInterval;
    for (Watch& w : s.watches) {
        if (w.wd >= 0)
            continue;
        any = true;
        if (!due)
            continue;
        const Seen seen = LookAt(w.file);
        const bool changed = !(seen == w.seen);
        // Told at the look after the change: another program may write the
        // file in place, and it has then had a second to finish.
        if ((w.changedAtLastLook || !w.lookingTold) && !w.pending) {
            w.pending = true;
            w.due = now;
        }
        w.changedAtLastLook = changed;
        w.seen = seen;
    }
    if (due)
        *lastLook = now;
    if (!any)
        return std::nullopt;
    return *lastLook + kLookInterval;
}

void EventThread(std::shared_ptr<Run> run)
{
    State& s = S();
    Clock::time_point lastLook = Clock::now();
    for (;;) {
        int timeout = -1;
        {
            std::unique_lock<std::mutex> guard(s.lock);
            if (run->stop)
                break;
            const std::optional<Clock::time_point> nextLook = LookAtFiles(s, &lastLook);
            // Deliver every burst whose quiet second is over, one target at a time.
            for (;;) {
                Watch* due = nullptr;
                Clock::time_point now = Clock::now();
                for (Watch& w : s.watches) {
                    if (w.pending && w.due <= now) {
                        due = &w;
                        break;
                    }
                }
                if (!due || run->stop)
                    break;
                due->pending = false;
                uint64_t handle = due->handle;
                s.delivering = handle;
                FolderWatchTarget* target = due->target;
                const bool tellLooking = !std::exchange(due->lookingTold, true);
                const std::string cause = tellLooking ? due->lookingCause : std::string();
                guard.unlock();
                if (tellLooking)
                    target->OnLooking(cause);
                target->OnFolderChanged();
                guard.lock();
                if (s.delivering == handle)
                    s.delivering = 0;
                s.delivered.notify_all();
            }
            if (run->stop)
                break;
            Clock::time_point now = Clock::now();
            for (const Watch& w : s.watches) {
                if (!w.pending)
                    continue;
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(w.due - now).count() + 1;
                if (timeout < 0 || wait < timeout)
                    timeout = static_cast<int>(wait);
            }
            if (nextLook) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*nextLook - now).count() + 1;
                if (timeout < 0 || wait < timeout)
                    timeout = static_cast<int>(std::max<int64_t>(wait, 0));
            }
        }
        struct pollfd fds[2] = {{run->inotifyFd, POLLIN, 0}, {run->wakeFd, POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            ssize_t n = read(run->wakeFd, &count, sizeof count);
            (void)n;
        }
        if (run->inotifyFd >= 0 && (fds[0].revents & POLLIN))
            ReadEvents(s, run->inotifyFd);
    }
}

}  // namespace

void SetCoalesceMilliseconds(int milliseconds)
{
    s_coalesce = milliseconds;
}

HRESULT AddWatch(const std::string& folder, const std::string& fileName, FolderWatchTarget* target, uint64_t* handle)
{
    if (!target || !handle || folder.empty())
        return E_INVALIDARG;
    if (s_ended)
        return E_FAIL;
    State& s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    JoinRetired(s, guard);
    bool started = false;
    if (!s.run) {
        auto run = std::make_shared<Run>();
        run->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Without an instance to spare, every watch of this run is looked at.
        const bool noInstance = run->inotifyFd < 0 && WantOfWatches(errno);
        run->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if ((run->inotifyFd < 0 && !noInstance) || run->wakeFd < 0)
            return E_FAIL;
        s.run = run;
        started = true;
    }
    int wd = -1;
    int error = EMFILE;
    if (s.run->inotifyFd >= 0) {
        wd = inotify_add_watch(s.run->inotifyFd, folder.c_str(), kEventMask);
        error = errno;
    }
    // A folder that is not there fails as with inotify; one that inotify
    // has no watch for, or may not watch (the user may enter it, not read
    // it), is looked at.
    const bool mayNotWatch = error == EACCES || error == EPERM;
    struct stat info {};
    const bool looked =
        wd < 0 && (WantOfWatches(error) || mayNotWatch) && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (wd < 0 && !looked) {
        if (started)
            s.run.reset();
        return error == EACCES ? E_ACCESSDENIED : E_FAIL;
    }
    if (started) {
        try {
            s.thread = std::thread(EventThread, s.run);
        } catch (...) {
            s.run.reset();
            return E_FAIL;
        }
        s.run->threadId = s.thread.get_id();
    }
    Watch w;
    w.handle = s.nextHandle++;
    w.wd = wd;
    w.fileName = fileName;
    w.target = target;
    if (looked) {
        w.file = folder + "/" + fileName;
        w.seen = LookAt(w.file);
        w.lookingTold = false;
        w.lookingCause = mayNotWatch ? "inotify may not watch the folder, which this user may not read"
                                     : "no inotify instance or watch to spare";
    }
    s.watches.push_back(w);
    *handle = w.handle;
    if (looked)
        Wake(*s.run);
    return looked ? S_FALSE : S_OK;
}

void RemoveWatch(uint64_t handle)
{
    if (s_ended)
        return;
    State& s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    bool onEventThread = s.run && s.run->threadId == std::this_thread::get_id();
    if (!onEventThread) {
        s.delivered.wait(guard, [&] { return s.delivering != handle; });
        JoinRetired(s, guard);
    }
    bool found = false;
    int wd = -1;
    for (auto it = s.watches.begin(); it != s.watches.end(); ++it) {
        if (it->handle == handle) {
            found = true;
            wd = it->wd;
            s.watches.erase(it);
            break;
        }
    }
    if (!found)
        return;
    bool shared = false;
    for (const Watch& w : s.watches)
        shared = shared || w.wd == wd;
    // Two watches of one folder share one inotify watch descriptor; a
    // looked-at watch has none.
    if (wd >= 0 && !shared)
        inotify_rm_watch(s.run->inotifyFd, wd);
    if (!s.watches.empty())
        return;
    std::shared_ptr<Run> run = std::move(s.run);
    run->stop = true;
    Wake(*run);
    std::thread thread = std::move(s.thread);
    if (onEventThread) {
        // This thread leaves its loop when the callback returns.
        std::thread earlier = std::move(s.retired);
        s.retired = std::move(thread);
        guard.unlock();
        if (earlier.joinable())
            earlier.join();
    } else {
        guard.unlock();
        thread.join();
    }
}

size_t WatchCount()
{
    if (s_ended)
        return 0;
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.watches.size();
}

bool ThreadRunning()
{
    if (s_ended)
        return false;
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.run != nullptr;
}

}  // namespace change_watcher
}  // namespace kestrin::policy

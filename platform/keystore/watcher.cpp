// inotify watcher of the store's folder and of the folders on its path.
#include "watcher.h"

#include <fcntl.h>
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
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "fork_handled.h"
#include "zelk_path_walk.h"

namespace kestrin::keystore {
namespace {

// A burst ends after this quiet time, or at the latest after kMaxBurst.
constexpr int kQuietMs = 40;
constexpr auto kMaxBurst = std::chrono::milliseconds(400);

// A folder or link the path goes through moved (or exchanged with another),
// or removed once nothing holds it. Files made, removed or touched in it wake
// nothing. A link is watched itself, not what it leads to.
constexpr uint32_t kSelfEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
// A link of the path: its link count changes, and so its attributes, as soon
// as it is removed or another entry is renamed over it, whoever holds it. A
// link has no entries, so this is told of it alone (of a folder, it would be
// told for every file touched in it).
constexpr uint32_t kLinkEvents = kSelfEvents | IN_ATTRIB;
// The folder that holds the deepest folder of the path, for that folder's
// name: removed, or another folder moved over it. The folder's own removal is
// told only once nothing holds it any more, and an open file below it (the
// service's claim, a shell's working folder) holds it; only the folder that
// holds the name tells at once. A folder that has the path's next name in it
// is not empty, so it can be neither removed nor renamed over: only the
// deepest can, and the entries of the folders above (the user's busy home)
// wake nothing.
constexpr uint32_t kNameGoneEvents = IN_DELETE | IN_MOVED_TO;
// The store's folder: its files written, made, moved in or removed.
constexpr uint32_t kStoreEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE;
// The last folder there while the path's next name is missing: its coming.
// Told for every name made in that folder, as the events above are for every
// name removed in theirs: while other names keep coming or going, the folder
// that holds the deepest one, or the missing name, is left unwatched for kPark
// and the path looked at after it, and for kBusyPark more each time it was
// still busy, so that a busy folder wakes the watch well under once a second.
// Meanwhile the missing name is looked at every second: a store's folder made
// again in a busy data home (its socket folder beside it, made at the same
// moment) is taken in within a second, not only once the home is quiet.
constexpr uint32_t kAwaitEvents = IN_CREATE | IN_MOVED_TO;
// The same folder while something unusable has the name: its going.
constexpr uint32_t kUnusableGoneEvents = IN_DELETE | IN_MOVED_FROM;
// The folder that holds a folder of the path that inotify may not watch, for
// that folder's name: removed, moved away, or another moved over it.
constexpr uint32_t kEntryGoneEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr auto kPark = std::chrono::milliseconds(2000);
// A park that found the folder still busy at its end goes on this long: only
// a folder of the path removed while empty is told by its holder alone (one
// with files in it tells by its files going, and a move by the folder's own
// watch), and the walk at each end of a park finds that too.
constexpr auto kBusyPark = std::chrono::milliseconds(4000);
// Looks and parks end on whole steps of the steady clock, and whatever falls
// due this soon after a wake-up is taken with it: the watches of the process
// share their wake-ups.
constexpr auto kStep = std::chrono::milliseconds(1000);
constexpr auto kSlack = std::chrono::milliseconds(50);
// Steps of one resolution, so that a path changed over and over still ends.
constexpr int kMaxSteps = 1024;

// The forks this process came from since this code was loaded, counted in
// each child: a watcher joined at a lower count was its parent's.
std::atomic<uint64_t> s_forks {0};

bool WantOfWatches(int error)
{
    return error == ENOSPC || error == EMFILE || error == ENFILE || error == ENOMEM;
}

// inotify watches only what the user may read: a folder the user may enter
// but not list (a root-owned 0711 /home) is looked at instead.
bool MayNotWatch(int wd)
{
    return wd < 0 && (errno == EACCES || errno == EPERM);
}

std::pair<dev_t, ino_t> IdOf(const struct stat* st)
{
    return st != nullptr ? std::pair {st->st_dev, st->st_ino} : std::pair<dev_t, ino_t> {0, 0};
}

void Signal(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool Drain(int fd)
{
    uint64_t count = 0;
    return read(fd, &count, sizeof count) == sizeof count;
}

// The first whole step at `after` or later, less the slack.
std::chrono::steady_clock::time_point OnAStep(std::chrono::steady_clock::time_point after)
{
    const auto since = (after - kSlack).time_since_epoch();
    const auto steps = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() / kStep.count() + 1;
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kStep * steps));
}

}  // namespace

// The one thread of the process that runs every watcher: started with the
// first, ended with the last, so that a library unloaded with no store open
// leaves nothing running.
class WatchThread {
public:
    static bool Join(Watcher* watcher)
    {
        WatchThread& one = The();
        std::lock_guard lock(one.mutex_);
        watcher->forksAtJoin_ = s_forks.load(std::memory_order_relaxed);
        try {
            one.watchers_.push_back(watcher);
            if (!one.thread_.joinable() && !one.StartRun()) {
                std::erase(one.watchers_, watcher);
                return false;
            }
        } catch (const std::exception&) {
            std::erase(one.watchers_, watcher);
            return false;
        }
        Signal(one.wakeFd_);
        return true;
    }

    // Waits until the thread is out of the watcher's calls, unless this is
    // that thread (a call of another watcher's, which may leave this one).
    // A watcher of the parent's in a forked child was never this process's:
    // it leaves nothing and waits for no one.
    static void Leave(Watcher* watcher)
    {
        if (watcher->Inherited())
            return;
        WatchThread& one = The();
        std::thread ended;
        int wake = -1;
        {
            std::unique_lock lock(one.mutex_);
            std::erase(one.watchers_, watcher);
            if (std::this_thread::get_id() == one.thread_.get_id())
                return;
            one.idle_.wait(lock, [&] { return one.current_ != watcher; });
            if (!one.watchers_.empty() || !one.thread_.joinable())
                return;
            ++one.run_;
            one.watchers_.shrink_to_fit();
            ended = std::move(one.thread_);
            wake = std::exchange(one.wakeFd_, -1);
        }
        Signal(wake);
        ended.join();
        close(wake);
    }

    // Makes the one object (its lock registered where the deliverable has
    // registrations) and installs the handlers, which the C library drops
    // when a library holding this code is unloaded. A handler never makes
    // the object: that would register its lock while the fork handler holds
    // the list.
    static int HandleForks()
    {
        The();
        return pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    }

    // Where no fork handler takes the mutex (a program without
    // registrations) it is taken here, so that the child finds the list
    // whole: it is only ever held for a moment and nothing is waited for
    // under it.
    static void BeforeFork()
    {
        WatchThread& one = The();
        if (!one.mutexForked_.Registered())
            one.mutex_.lock();
    }

    static void AfterForkInParent()
    {
        WatchThread& one = The();
        if (!one.mutexForked_.Registered())
            one.mutex_.unlock();
    }

    // A child has no run of the thread: the parent's thread is not there,
    // and its watches are the parent's (their inotify instances shared with
    // it). The list starts empty; the child's first store starts a run of
    // its own.
    static void AfterForkInChild()
    {
        WatchThread& one = The();
        s_forks.fetch_add(1, std::memory_order_relaxed);
        // The parent's thread, forgotten: not joined, not destroyed (either
        // would wait for it, or end the child).
        new (&one.thread_) std::thread;
        if (one.wakeFd_ >= 0)
            close(one.wakeFd_);
        one.wakeFd_ = -1;
        ++one.run_;
        one.current_ = nullptr;
        one.watchers_.clear();
        one.watchers_.shrink_to_fit();
        // A wake-up would wait for the parent's waiters, who are not here.
        new (&one.idle_) std::condition_variable;
        if (!one.mutexForked_.Registered())
            one.mutex_.unlock();
    }

private:
    WatchThread() = default;

    // With the mutex held: a new run of the thread, with a wake-up of its
    // own. A run that a leave has ended may not have looked yet; it ends
    // still, and the new one's wake-ups are never taken by it.
    bool StartRun()
    {
        const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0)
            return false;
        try {
            thread_ = std::thread(&WatchThread::Run, this, run_ + 1, wake);
        } catch (const std::exception&) {
            close(wake);
            return false;
        }
        ++run_;
        wakeFd_ = wake;
        return true;
    }

    // Never destroyed: a process may exit while stores still watch (a
    // program that returns from main with its modules loaded), and a thread
    // object destroyed while its thread runs ends the process with an abort;
    // the thread ends with the process, as each watch's own thread did. Kept
    // in static storage, so that a library unloaded once every watch left
    // (the thread joined, the list given back) leaves nothing allocated.
    static WatchThread& The()
    {
        alignas(WatchThread) static unsigned char storage[sizeof(WatchThread)];
        static WatchThread& one = *new (storage) WatchThread;
        return one;
    }

    // Run `run` of the thread, which ends once another has begun or a leave
    // has ended it; `wake` wakes it.
    void Run(uint64_t run, int wake)
    {
        std::vector<Watcher*> watchers;
        std::vector<pollfd> fds;
        std::vector<size_t> firsts;
        for (;;) {
            watchers.clear();
            fds.assign(1, pollfd {wake, POLLIN, 0});
            firsts.clear();
            auto due = Watcher::Clock::time_point::max();
            {
                std::lock_guard lock(mutex_);
                if (run_ != run)
                    return;
                for (Watcher* watcher : watchers_) {
                    int own[2] = {-1, -1};
                    const int count = watcher->Descriptors(own);
                    watchers.push_back(watcher);
                    firsts.push_back(fds.size());
                    for (int i = 0; i < count; ++i)
                        fds.push_back(pollfd {own[i], POLLIN, 0});
                    due = std::min(due, watcher->Due());
                }
                firsts.push_back(fds.size());
            }
            int timeout = -1;
            if (due != Watcher::Clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Watcher::Clock::now()).count();
                timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
            }
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                Drain(wake);
            // What falls due a moment from now is taken with what is due.
            // Never up to the first moment that was awaited: a wait ended
            // early by an event would end every park due by then, the one
            // that event just began too, and a busy folder would wake the
            // watch for every file.
            const auto taken = Watcher::Clock::now() + kSlack;
            for (size_t i = 0; i < watchers.size(); ++i) {
                {
                    std::lock_guard lock(mutex_);
                    if (run_ != run)
                        return;
                    if (std::find(watchers_.begin(), watchers_.end(), watchers[i]) == watchers_.end())
                        continue;
                    current_ = watchers[i];
                }
                bool ready = false;
                for (size_t f = firsts[i]; f < firsts[i + 1]; ++f)
                    ready = ready || fds[f].revents != 0;
                watchers[i]->Step(ready, taken);
                {
                    // A run that a call of the watcher's ended and replaced
                    // leaves the new run's mark alone.
                    std::lock_guard lock(mutex_);
                    if (current_ == watchers[i])
                        current_ = nullptr;
                }
                idle_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    kestrin::keystore::detail::ForkHandled mutexForked_ {mutex_};
    std::condition_variable idle_;
    std::vector<Watcher*> watchers_;
    Watcher* current_ = nullptr;
    // The run of the thread that is to go on; any other ends.
    uint64_t run_ = 0;
    // The wake-up of that run, -1 while none runs.
    int wakeFd_ = -1;
    std::thread thread_;
};

// As this code is loaded, before any thread could take the mutex.
[[maybe_unused]] const int s_forkHandled = WatchThread::HandleForks();

bool Watcher::Seen::operator==(const Seen& other) const
{
    return present == other.present && dev == other.dev && ino == other.ino && size == other.size
           && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec
           && ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
}

HRESULT Watcher::Start(const std::string& dir, const std::string& base, std::function<void()> onPathChanged,
                       std::function<void()> onChange, std::unique_ptr<Watcher>* out)
{
    const size_t slash = dir.rfind('/');
    if (dir.empty() || dir[0] != '/' || slash == dir.size() - 1)
        return E_INVALIDARG;
    int poke = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (poke < 0)
        return KEYSTORE_E_WATCH;
    // The user's inotify instances may all be taken by other programs: the
    // watcher then looks instead.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int initError = errno;
    if (in < 0 && !WantOfWatches(initError)) {
        close(poke);
        return KEYSTORE_E_WATCH;
    }
    std::unique_ptr<Watcher> watcher;
    try {
        watcher.reset(new Watcher(in, poke, dir, base, std::move(onPathChanged), std::move(onChange)));
        if (in < 0)
            watcher->lookingCause_ = std::string("no inotify instance can be had (") + std::strerror(initError) + ")";
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (in >= 0 && !watcher->Follow())
        watcher->lookingCause_ = std::string("no inotify watch can be had (") + std::strerror(ENOSPC) + ")";
    watcher->lookingWhole_ = !watcher->lookingCause_.empty();
    if (watcher->lookingWhole_)
        watcher->lastLook_ = watcher->LookNow();
    else if (!watcher->looked_.empty())
        watcher->lookingCause_ =
            "inotify may not watch \"" + watcher->looked_.front() + "\", which this user may not read";
    watcher->nextLook_ = OnAStep(Clock::now() + std::chrono::milliseconds(kLookMs));
    if (!WatchThread::Join(watcher.get()))
        return KEYSTORE_E_WATCH;
    watcher->joined_ = true;
    *out = std::move(watcher);
    return S_OK;
}

Watcher::Watcher(int inotifyFd, int pokeFd, std::string dir, std::string base, std::function<void()> onPathChanged,
                 std::function<void()> onChange)
    : inotifyFd_(inotifyFd)
    , pokeFd_(pokeFd)
    , dir_(std::move(dir))
    , base_(std::move(base))
    , onPathChanged_(std::move(onPathChanged))
    , onChange_(std::move(onChange))
{}

Watcher::~Watcher()
{
    if (joined_)
        WatchThread::Leave(this);
    if (inotifyFd_ >= 0)
        close(inotifyFd_);
    close(pokeFd_);
}

void Watcher::Poke()
{
    // The parent's poke would wake the parent's watch.
    if (!Inherited())
        Signal(pokeFd_);
}

bool Watcher::Inherited() const
{
    return joined_ && forksAtJoin_ != s_forks.load(std::memory_order_relaxed);
}

std::string Watcher::LookingCause() const
{
    // Set before the thread starts, and never changed afterwards.
    return lookingCause_;
}

int Watcher::WatchFor(const std::string& path, uint32_t mask, std::vector<Watched>* set)
{
    int wd = inotify_add_watch(inotifyFd_, path.c_str(), mask);
    if (wd < 0)
        return -1;
    // A watch's mask is replaced by each add: an inode met before in this
    // resolution is given both masks.
    for (Watched& known : *set) {
        if (known.wd != wd)
            continue;
        known.mask |= mask;
        if (known.mask != mask)
            wd = inotify_add_watch(inotifyFd_, path.c_str(), known.mask);
        return wd;
    }
    set->push_back({wd, mask});
    return wd;
}

bool Watcher::Ours(int wd) const
{
    return std::any_of(watched_.begin(), watched_.end(), [wd](const Watched& w) { return w.wd == wd; });
}

bool Watcher::Follow()
{
    // The deepest folder's name is watched in its holder only once the walk
    // has found it, after the look at it: a look after that watch tells
    // whether it went meanwhile, and the walk is made again if it did.
    bool had = true;
    for (int round = 0; round < kMaxSteps && !FollowOnce(&had); ++round) {
    }
    return had;
}

bool Watcher::FollowOnce(bool* had)
{
    std::vector<Watched> set;
    bool settled = true;
    int storeWd = -1;
    int awaitWd = -1;
    std::string awaitName;
    // The deepest folder met, the folder that holds it, and its name there.
    std::string deepest;
    std::string holder;
    std::string deepestName;
    struct stat deepestSeen {};
    // The names looked at instead of watched, with what the walk found
    // there: a change after that is seen by the next look.
    std::vector<std::string> looked;
    Look seen;
    bool storeLooked = false;
    // The names a park leaves unwatched, as the walk found them, and the
    // folders that hold them.
    std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> parkedNames;
    std::vector<std::string> holders;
    std::string awaited;
    std::vector<std::pair<int, std::string>> entryWds;
    const auto lookAt = [&](const std::string& name, const struct stat* st) {
        looked.push_back(name);
        seen.path.push_back(IdOf(st));
    };
    const auto want = [&](int wd) {
        if (wd < 0 && WantOfWatches(errno))
            *had = false;
        return wd;
    };
    // The walk is the one a check of the path makes: what is watched is what
    // was judged.
    ZELK_PathWalk walk(dir_);
    // Each watch is added before what it watches is looked at: a change
    // after the look is sure to be told, and one before it is in the look.
    want(WatchFor("/", kSelfEvents, &set));
    for (int step = 0; walk.More() && step < kMaxSteps; ++step) {
        const std::string path = walk.Entry();
        int wd = want(WatchFor(path, kSelfEvents, &set));
        const bool mayNotWatch = MayNotWatch(wd);
        struct stat st {};
        bool there = (wd >= 0 || mayNotWatch) && lstat(path.c_str(), &st) == 0;
        if (mayNotWatch) {
            // Its name in the folder that holds it tells of its move or
            // removal instead, where that folder may be watched: a change
            // after the look that follows the watch is sure to be told.
            const int held =
                there ? want(WatchFor(walk.Folder(), kSelfEvents | (parked_ ? 0 : kEntryGoneEvents), &set)) : -1;
            struct stat again {};
            if (held >= 0) {
                if (lstat(path.c_str(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
                    settled = false;
                    break;
                }
                entryWds.emplace_back(held, walk.Name());
                holders.push_back(walk.Folder());
                if (parked_)
                    parkedNames.emplace_back(path, IdOf(&st));
            } else {
                lookAt(path, there ? &st : nullptr);
            }
        }
        if (there && S_ISLNK(st.st_mode)) {
            // A link replaced between the look and this watch is gone from
            // the look after it.
            struct stat again {};
            wd = want(WatchFor(path, kLinkEvents, &set));
            there = (wd >= 0 || mayNotWatch) && lstat(path.c_str(), &again) == 0 && again.st_ino == st.st_ino
                    && again.st_dev == st.st_dev;
            if (!there) {
                settled = false;
                break;
            }
            if (!walk.Follow())
                break;
            continue;
        }
        if (there && S_ISDIR(st.st_mode)) {
            deepest = path;
            holder = walk.Folder();
            deepestName = walk.Name();
            deepestSeen = st;
            walk.Enter();
            if (!walk.More()) {
                storeWd = want(WatchFor(walk.Folder(), kSelfEvents | kStoreEvents, &set));
                // Its files are looked at from now on: a write after this is
                // seen by the next look.
                storeLooked = MayNotWatch(storeWd);
                if (storeLooked)
                    LookAtFiles(&seen);
            }
            continue;
        }
        // Nothing usable at the name: its coming is watched for from the
        // folder above, and a coming before that watch is seen by a look.
        // Something there that is not usable (a file) has to go first: its
        // going is watched for as well; while the folder is parked, the name
        // is looked at instead.
        const uint32_t await = parked_ ? 0 : kAwaitEvents | (there ? kUnusableGoneEvents : 0);
        awaitWd = want(WatchFor(walk.Folder(), kSelfEvents | await, &set));
        const bool awaitLooked = MayNotWatch(awaitWd);
        struct stat again {};
        const bool come = (awaitWd >= 0 || awaitLooked) && lstat(path.c_str(), &again) == 0;
        if (come && (S_ISDIR(again.st_mode) || S_ISLNK(again.st_mode))
            && !(there && again.st_ino == st.st_ino && again.st_dev == st.st_dev)) {
            awaitWd = -1;
            continue;
        }
        if (awaitLooked) {
            lookAt(path, come ? &again : nullptr);
        } else if (awaitWd >= 0) {
            holders.push_back(walk.Folder());
            if (parked_) {
                parkedNames.emplace_back(path, IdOf(come ? &again : nullptr));
                awaited = path;
            }
        }
        awaitName = walk.Name();
        break;
    }
    int goneWd = -1;
    if (settled && !deepest.empty()) {
        goneWd = want(WatchFor(holder, kSelfEvents | (parked_ ? 0 : kNameGoneEvents), &set));
        // A holder inotify may not watch: the deepest folder's name is
        // looked at, as the walk found it.
        if (MayNotWatch(goneWd))
            lookAt(deepest, &deepestSeen);
        else if (parked_ && goneWd >= 0)
            parkedNames.emplace_back(deepest, IdOf(&deepestSeen));
        if (goneWd >= 0)
            holders.push_back(holder);
        struct stat again {};
        if (goneWd >= 0
            && (lstat(deepest.c_str(), &again) != 0 || again.st_ino != deepestSeen.st_ino
                || again.st_dev != deepestSeen.st_dev))
            settled = false;
    }
    // The watches no longer on the path go; their end is not a change.
    for (const Watched& old : watched_) {
        if (std::none_of(set.begin(), set.end(), [&](const Watched& w) { return w.wd == old.wd; }))
            inotify_rm_watch(inotifyFd_, old.wd);
    }
    watched_ = std::move(set);
    goneWd_ = goneWd;
    goneName_ = std::move(deepestName);
    storeWd_ = storeWd;
    awaitWd_ = awaitWd;
    awaitName_ = std::move(awaitName);
    entryWds_ = std::move(entryWds);
    parkHolders_ = std::move(holders);
    // Where a folder of the path is looked at every second anyway, the names
    // of a busy folder are looked at with it, and the park lasts while it
    // does: the looks alone wake the watch. Elsewhere a park leaves only the
    // awaited name to a look: nothing else would tell of its coming.
    lookingPath_ = !looked.empty();
    for (const auto& [name, id] : parkedNames) {
        if (!lookingPath_ && name != awaited)
            continue;
        looked.push_back(name);
        seen.path.push_back(id);
    }
    // The whole look of a watcher without inotify goes on as it was. A name
    // looked at before that the walk found changed since the last look is a
    // change no look will see now.
    if (!lookingWhole_) {
        for (size_t i = 0; i < looked.size(); ++i) {
            for (size_t j = 0; j < looked_.size() && j < lastLook_.path.size(); ++j)
                unseenChange_ = unseenChange_ || (looked[i] == looked_[j] && seen.path[i] != lastLook_.path[j]);
        }
        unseenChange_ = unseenChange_ || (storeLooked && storeLooked_ && seen.files != lastLook_.files);
        lastLook_ = std::move(seen);
    }
    looked_ = std::move(looked);
    storeLooked_ = storeLooked;
    return settled;
}

bool Watcher::DrainRelevant()
{
    bool relevant = Drain(pokeFd_);
    bool path = false;
    bool otherNames = false;
    alignas(inotify_event) char buffer[4096];
    while (inotifyFd_ >= 0) {
        ssize_t got = read(inotifyFd_, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (char* p = buffer; p < buffer + got;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                path = true;
                continue;
            }
            if (!Ours(event->wd))
                continue;
            // Without a name, the event is of the watched folder or link
            // itself: the path may name another now.
            if (event->len == 0) {
                path = true;
                continue;
            }
            const std::string_view name(event->name);
            // A name of the path in a folder that holds it: gone or come
            // tells; any other name there is the folder being busy.
            bool named = false;
            bool ours = false;
            const auto role = [&](int wd, uint32_t mask, const std::string& wanted) {
                if (event->wd != wd || (event->mask & mask) == 0)
                    return;
                named = true;
                ours = ours || name == wanted;
            };
            role(goneWd_, kNameGoneEvents, goneName_);
            role(awaitWd_, ~0u, awaitName_);
            for (const auto& [wd, entry] : entryWds_)
                role(wd, kEntryGoneEvents, entry);
            if (ours)
                path = true;
            else if (named)
                otherNames = true;
            if (event->wd == storeWd_ && name.starts_with(base_))
                relevant = true;
        }
    }
    if (path) {
        // Watches first: whoever looks at the path when told is sure to hear
        // of any change after that look.
        Follow();
        onPathChanged_();
    } else if (otherNames && !parked_) {
        parked_ = true;
        unpark_ = OnAStep(Clock::now() + kPark);
        parkSeen_ = HoldersNow();
        if (FollowFoundMoved()) {
            onPathChanged_();
            path = true;
        }
    }
    return relevant || path;
}

bool Watcher::FollowFoundMoved()
{
    const int awaitWd = awaitWd_;
    const std::string awaitName = awaitName_;
    const int storeWd = storeWd_;
    const int goneWd = goneWd_;
    Follow();
    return awaitWd_ != awaitWd || awaitName_ != awaitName || storeWd_ != storeWd || goneWd_ != goneWd;
}

void Watcher::LookAtFiles(Look* look) const
{
    const std::string names[] = {dir_, dir_ + "/" + base_, dir_ + "/" + base_ + "-wal",
                                 dir_ + "/" + base_ + "-changed"};
    for (size_t i = 0; i < look->files.size(); ++i) {
        struct stat st {};
        if (lstat(names[i].c_str(), &st) != 0)
            continue;
        look->files[i] = Seen {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
}

Watcher::Look Watcher::LookNow() const
{
    Look look {};
    if (lookingWhole_ || storeLooked_)
        LookAtFiles(&look);
    if (!lookingWhole_) {
        // inotify watches the rest of the path.
        for (const std::string& name : looked_) {
            struct stat st {};
            look.path.push_back(IdOf(lstat(name.c_str(), &st) == 0 ? &st : nullptr));
        }
        return look;
    }
    // The walk the check of the path makes, as Follow() watches it.
    ZELK_PathWalk walk(dir_);
    for (int step = 0; walk.More() && step < kMaxSteps; ++step) {
        struct stat st {};
        if (lstat(walk.Entry().c_str(), &st) != 0)
            break;
        look.path.emplace_back(st.st_dev, st.st_ino);
        if (S_ISLNK(st.st_mode)) {
            if (!walk.Follow())
                break;
        } else if (S_ISDIR(st.st_mode)) {
            walk.Enter();
        } else {
            break;
        }
    }
    return look;
}

bool Watcher::LookedChanged()
{
    const Look now = LookNow();
    // The folder's own times move with every file made in it: only another
    // folder or link on the way, the store's folder the last of them (or
    // none), is a change of the path.
    const bool pathChanged = now.path != lastLook_.path;
    const bool changed = pathChanged || now.files != lastLook_.files;
    const bool relevant = changed || changedAtLastLook_;
    changedAtLastLook_ = changed;
    lastLook_ = now;
    if (pathChanged) {
        // Where inotify watches the rest, its watches move to the folders
        // the path goes through now, before anyone is told to look.
        if (inotifyFd_ >= 0)
            Follow();
        onPathChanged_();
    }
    return relevant;
}

int Watcher::Descriptors(int fds[2]) const
{
    fds[0] = pokeFd_;
    fds[1] = inotifyFd_;
    return inotifyFd_ >= 0 ? 2 : 1;
}

Watcher::Clock::time_point Watcher::Due() const
{
    if (bursting_)
        return std::min(quietUntil_, burstStart_ + kMaxBurst);
    auto due = Clock::time_point::max();
    // A parked folder waits for the next look where there are looks, so
    // that the watch still wakes once a second at most.
    if (Looks())
        due = nextLook_;
    else if (parked_)
        due = unpark_;
    return due;
}

std::vector<Watcher::Seen> Watcher::HoldersNow() const
{
    std::vector<Seen> seen;
    for (const std::string& holder : parkHolders_) {
        struct stat st {};
        seen.push_back(lstat(holder.c_str(), &st) == 0
                           ? Seen {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}
                           : Seen {});
    }
    return seen;
}

void Watcher::Step(bool ready, Clock::time_point due)
{
    const auto now = Clock::now();
    if (bursting_) {
        // Whatever comes in a burst is part of it, until it is quiet or has
        // lasted long enough.
        if (ready) {
            DrainRelevant();
            quietUntil_ = now + std::chrono::milliseconds(kQuietMs);
        }
        if (now >= quietUntil_ || now - burstStart_ >= kMaxBurst) {
            bursting_ = false;
            onChange_();
        }
        return;
    }
    // The path may have come to go through a folder inotify may not watch,
    // or left the last one: looks start or stop with it.
    const bool looking = Looks();
    bool relevant = ready && DrainRelevant();
    if (parked_ && !lookingPath_ && due >= unpark_) {
        // A folder of the path moved meanwhile is found by a walk: the
        // watches move with it, still parked.
        if (FollowFoundMoved()) {
            onPathChanged_();
            relevant = true;
        }
        // Still busy: the park goes on, with no wake-up to find that out.
        std::vector<Seen> holders = HoldersNow();
        if (holders != parkSeen_) {
            parkSeen_ = std::move(holders);
            unpark_ = OnAStep(now + kBusyPark);
        } else {
            parked_ = false;
            // A folder made anew has a watch of its own: a deepest folder
            // removed or replaced meanwhile changes the watches.
            if (FollowFoundMoved()) {
                onPathChanged_();
                relevant = true;
            }
        }
    }
    if (looking && due >= nextLook_) {
        nextLook_ = OnAStep(now + std::chrono::milliseconds(kLookMs));
        relevant = LookedChanged() || relevant;
    }
    // Looks that start now (a park of an awaited name) come a step later.
    if (!looking || !Looks())
        nextLook_ = OnAStep(now + std::chrono::milliseconds(kLookMs));
    if (std::exchange(unseenChange_, false)) {
        onPathChanged_();
        relevant = true;
    }
    if (!relevant)
        return;
    bursting_ = true;
    burstStart_ = now;
    quietUntil_ = now + std::chrono::milliseconds(kQuietMs);
}

}  // namespace kestrin::keystore

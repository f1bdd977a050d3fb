// inotify watcher of the store's folder and of the folders on its path.
#include "watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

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
// that holds the deepest one is left unwatched for kPark and the path looked
// at after it, so that a busy folder wakes the watch about once a second at
// most. The missing name's folder stays watched: a store's folder made
// again comes with names of its own beside it (the service's socket folder,
// made at the same moment), and a coming seen only seconds later leaves the
// service on the old store meanwhile, and the new one to a start elsewhere.
// Other names there cost a read each, never a walk nor a call.
constexpr uint32_t kAwaitEvents = IN_CREATE | IN_MOVED_TO;
// The same folder while something unusable has the name: its going.
constexpr uint32_t kUnusableGoneEvents = IN_DELETE | IN_MOVED_FROM;
constexpr auto kPark = std::chrono::milliseconds(2000);
// Steps of one resolution, so that a path changed over and over still ends.
constexpr int kMaxSteps = 1024;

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

}  // namespace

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
    int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int poke = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop < 0 || poke < 0) {
        if (stop >= 0)
            close(stop);
        if (poke >= 0)
            close(poke);
        return KEYSTORE_E_WATCH;
    }
    // The user's inotify instances may all be taken by other programs: the
    // watcher then looks instead.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int initError = errno;
    if (in < 0 && !WantOfWatches(initError)) {
        close(stop);
        close(poke);
        return KEYSTORE_E_WATCH;
    }
    std::unique_ptr<Watcher> watcher;
    try {
        watcher.reset(new Watcher(in, stop, poke, dir, base, std::move(onPathChanged), std::move(onChange)));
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
    try {
        watcher->thread_ = std::thread(&Watcher::Run, watcher.get());
    } catch (const std::system_error&) {
        return KEYSTORE_E_WATCH;
    }
    *out = std::move(watcher);
    return S_OK;
}

Watcher::Watcher(int inotifyFd, int stopFd, int pokeFd, std::string dir, std::string base,
                 std::function<void()> onPathChanged, std::function<void()> onChange)
    : inotifyFd_(inotifyFd)
    , stopFd_(stopFd)
    , pokeFd_(pokeFd)
    , dir_(std::move(dir))
    , base_(std::move(base))
    , onPathChanged_(std::move(onPathChanged))
    , onChange_(std::move(onChange))
{}

Watcher::~Watcher()
{
    if (thread_.joinable()) {
        Signal(stopFd_);
        thread_.join();
    }
    if (inotifyFd_ >= 0)
        close(inotifyFd_);
    close(stopFd_);
    close(pokeFd_);
}

void Watcher::Poke()
{
    Signal(pokeFd_);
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
    // The names a park leaves unwatched, as the walk found them.
    std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> parkedNames;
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
        if (mayNotWatch)
            lookAt(path, there ? &st : nullptr);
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
        // going is watched for as well.
        const uint32_t await = kAwaitEvents | (there ? kUnusableGoneEvents : 0);
        awaitWd = want(WatchFor(walk.Folder(), kSelfEvents | await, &set));
        const bool awaitLooked = MayNotWatch(awaitWd);
        struct stat again {};
        const bool come = (awaitWd >= 0 || awaitLooked) && lstat(path.c_str(), &again) == 0;
        if (come && (S_ISDIR(again.st_mode) || S_ISLNK(again.st_mode))
            && !(there && again.st_ino == st.st_ino && again.st_dev == st.st_dev)) {
            awaitWd = -1;
            continue;
        }
        if (awaitLooked)
            lookAt(path, come ? &again : nullptr);
        else if (parked_ && awaitWd >= 0)
            parkedNames.emplace_back(path, IdOf(come ? &again : nullptr));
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
    // Where a folder of the path is looked at every second anyway, the names
    // of a busy folder are looked at with it, and the park lasts while it
    // does: the looks alone wake the watch.
    lookingPath_ = !looked.empty();
    if (lookingPath_) {
        for (const auto& [name, id] : parkedNames) {
            looked.push_back(name);
            seen.path.push_back(id);
        }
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
            if (event->wd == goneWd_ && (event->mask & kNameGoneEvents) != 0)
                (name == goneName_ ? path : otherNames) = true;
            if (event->wd == awaitWd_)
                (name == awaitName_ ? path : otherNames) = true;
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
        unpark_ = std::chrono::steady_clock::now() + kPark;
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

void Watcher::Run()
{
    pollfd fds[3] = {{stopFd_, POLLIN, 0}, {pokeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    const nfds_t count = inotifyFd_ >= 0 ? 3 : 2;
    auto nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLookMs);
    for (;;) {
        // The path may have come to go through a folder inotify may not
        // watch, or left the last one: looks start or stop with it.
        const bool looking = Looks();
        if (!looking)
            nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLookMs);
        int timeout = -1;
        // A parked folder waits for the next look where there are looks, so
        // that the watch still wakes once a second at most.
        for (const auto& [due, when] : {std::pair {looking, nextLook}, std::pair {parked_ && !looking, unpark_}}) {
            if (!due)
                continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
            const int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        const int ready = poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        bool relevant = DrainRelevant();
        if (parked_ && !lookingPath_ && std::chrono::steady_clock::now() >= unpark_) {
            parked_ = false;
            // A folder made anew has a watch of its own: a deepest folder
            // removed or replaced meanwhile changes the watches.
            if (FollowFoundMoved()) {
                onPathChanged_();
                relevant = true;
            }
        }
        if (looking && std::chrono::steady_clock::now() >= nextLook) {
            nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLookMs);
            relevant = LookedChanged() || relevant;
        }
        if (std::exchange(unseenChange_, false)) {
            onPathChanged_();
            relevant = true;
        }
        if (!relevant)
            continue;
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < kMaxBurst) {
            int quiet = poll(fds, count, kQuietMs);
            if (quiet < 0 && errno == EINTR)
                continue;
            if (quiet <= 0)
                break;
            if (fds[0].revents != 0)
                return;
            DrainRelevant();
        }
        onChange_();
    }
}

}  // namespace kestrin::keystore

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

namespace kestrin::keystore {
namespace {

// A burst ends after this quiet time, or at the latest after kMaxBurst.
constexpr int kQuietMs = 40;
constexpr auto kMaxBurst = std::chrono::milliseconds(400);

constexpr uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF
                                   | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The next folder on the path coming or going under its name, or this one
// moved or removed. A link on the path is followed: what it leads to is
// what the path names, and the link itself is watched in the folder above.
constexpr uint32_t kAboveEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool WantOfWatches(int error)
{
    return error == ENOSPC || error == EMFILE || error == ENFILE || error == ENOMEM;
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
        std::string prefix;
        for (size_t at = 1; at <= dir.size(); ++at) {
            if (at != dir.size() && dir[at] != '/')
                continue;
            const size_t from = prefix.size() + 1;
            if (at > from) {
                watcher->levels_.back().child = dir.substr(from, at - from);
                prefix = dir.substr(0, at);
                watcher->levels_.push_back({prefix, {}, -1});
            } else {
                prefix = dir.substr(0, at);
            }
        }
        if (in < 0)
            watcher->lookingCause_ = std::string("no inotify instance can be had (") + std::strerror(initError) + ")";
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (in >= 0 && !watcher->Follow())
        watcher->lookingCause_ = std::string("no inotify watch can be had (") + std::strerror(ENOSPC) + ")";
    if (!watcher->lookingCause_.empty())
        watcher->lastLook_ = watcher->LookNow();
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
    , levels_ {Level {"/", {}, -1}}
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

bool Watcher::Follow()
{
    bool had = true;
    for (size_t i = 0; i < levels_.size(); ++i) {
        Level& level = levels_[i];
        const bool last = i + 1 == levels_.size();
        // Added before the old one goes, so that the folder still there is
        // never left unwatched; the same folder keeps its descriptor.
        const int wd = inotify_add_watch(inotifyFd_, level.path.c_str(), last ? kFolderEvents : kAboveEvents);
        if (wd < 0 && WantOfWatches(errno))
            had = false;
        if (level.wd >= 0 && level.wd != wd) {
            bool shared = false;
            for (const Level& other : levels_)
                shared = shared || (&other != &level && other.wd == level.wd);
            if (!shared)
                inotify_rm_watch(inotifyFd_, level.wd);
        }
        // None while no folder is there: its coming is seen from above.
        level.wd = wd;
    }
    return had;
}

bool Watcher::DrainRelevant()
{
    bool relevant = Drain(pokeFd_);
    bool path = false;
    alignas(inotify_event) char buffer[4096];
    while (inotifyFd_ >= 0) {
        ssize_t got = read(inotifyFd_, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (char* p = buffer; p < buffer + got;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
            if (event->mask & IN_Q_OVERFLOW)
                path = true;
            for (size_t i = 0; event->wd >= 0 && i < levels_.size(); ++i) {
                const Level& level = levels_[i];
                if (level.wd != event->wd)
                    continue;
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                    path = true;
                else if (i + 1 < levels_.size())
                    path = path || name == level.child;
                else if (name.starts_with(base_))
                    relevant = true;
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
    if (path) {
        // Watches first: whoever looks at the path when told is sure to hear
        // of any change after that look.
        Follow();
        onPathChanged_();
    }
    return relevant || path;
}

Watcher::Look Watcher::LookNow() const
{
    Look look {};
    const std::string names[] = {dir_, dir_ + "/" + base_, dir_ + "/" + base_ + "-wal",
                                 dir_ + "/" + base_ + "-changed"};
    for (size_t i = 0; i < look.size(); ++i) {
        struct stat st {};
        if (lstat(names[i].c_str(), &st) != 0)
            continue;
        look[i] = Seen {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    return look;
}

bool Watcher::LookedChanged()
{
    const Look now = LookNow();
    // The folder's own times move with every file made in it: only another
    // folder, or none, at the path is a change of the path.
    const bool pathChanged =
        now[0].present != lastLook_[0].present || now[0].dev != lastLook_[0].dev || now[0].ino != lastLook_[0].ino;
    const bool changed = now != lastLook_;
    const bool relevant = changed || changedAtLastLook_;
    changedAtLastLook_ = changed;
    lastLook_ = now;
    if (pathChanged)
        onPathChanged_();
    return relevant;
}

void Watcher::Run()
{
    const bool looking = !lookingCause_.empty();
    pollfd fds[3] = {{stopFd_, POLLIN, 0}, {pokeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    const nfds_t count = inotifyFd_ >= 0 ? 3 : 2;
    auto nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLookMs);
    for (;;) {
        int timeout = -1;
        if (looking) {
            const auto left = nextLook - std::chrono::steady_clock::now();
            timeout = static_cast<int>(
                std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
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
        if (looking && std::chrono::steady_clock::now() >= nextLook) {
            nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLookMs);
            relevant = LookedChanged() || relevant;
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

// inotify watcher of the store's folder.
#include "watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

namespace kestrin::keystore {
namespace {

// A burst ends after this quiet time, or at the latest after kMaxBurst.
constexpr int kQuietMs = 40;
constexpr auto kMaxBurst = std::chrono::milliseconds(400);

constexpr uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF
                                   | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The store's folder coming or going under its name.
constexpr uint32_t kAboveEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

}  // namespace

HRESULT Watcher::Start(const std::string& dir, const std::string& base, std::function<void()> onChange,
                       std::unique_ptr<Watcher>* out)
{
    const size_t slash = dir.rfind('/');
    if (dir.empty() || dir[0] != '/' || slash == dir.size() - 1)
        return E_INVALIDARG;
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0)
        return KEYSTORE_E_WATCH;
    int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop < 0) {
        close(in);
        return KEYSTORE_E_WATCH;
    }
    std::unique_ptr<Watcher> watcher;
    try {
        watcher.reset(new Watcher(in, stop, dir, base, std::move(onChange)));
    } catch (const std::bad_alloc&) {
        close(in);
        close(stop);
        return E_OUTOFMEMORY;
    }
    // The folder above first, so that a folder put in place of the store's
    // after it was looked at is still told.
    watcher->aboveWatch_ = inotify_add_watch(in, slash == 0 ? "/" : dir.substr(0, slash).c_str(), kAboveEvents);
    watcher->folderWatch_ = inotify_add_watch(in, dir.c_str(), kFolderEvents);
    if (watcher->aboveWatch_ < 0 || watcher->folderWatch_ < 0)
        return KEYSTORE_E_WATCH;
    try {
        watcher->thread_ = std::thread(&Watcher::Run, watcher.get());
    } catch (const std::system_error&) {
        return KEYSTORE_E_WATCH;
    }
    *out = std::move(watcher);
    return S_OK;
}

Watcher::Watcher(int inotifyFd, int stopFd, std::string dir, std::string base, std::function<void()> onChange)
    : inotifyFd_(inotifyFd)
    , stopFd_(stopFd)
    , dir_(std::move(dir))
    , name_(dir_.substr(dir_.rfind('/') + 1))
    , base_(std::move(base))
    , onChange_(std::move(onChange))
{}

Watcher::~Watcher()
{
    if (thread_.joinable()) {
        uint64_t one = 1;
        while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    close(inotifyFd_);
    close(stopFd_);
}

void Watcher::Follow()
{
    if (folderWatch_ >= 0)
        inotify_rm_watch(inotifyFd_, folderWatch_);
    // None while no folder is there: its coming is seen from above.
    folderWatch_ = inotify_add_watch(inotifyFd_, dir_.c_str(), kFolderEvents);
}

// Reads every pending event; true when one concerns the database or its
// journal files ("keystore.db", "keystore.db-wal", ...) or the folder at the
// store's path changed.
bool Watcher::DrainRelevant()
{
    bool relevant = false;
    bool follow = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = read(inotifyFd_, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (char* p = buffer; p < buffer + got;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
            if (event->mask & IN_Q_OVERFLOW)
                follow = true;
            else if (event->wd == aboveWatch_)
                follow = follow || name == name_;
            else if (event->wd == folderWatch_ && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)))
                follow = true;
            else if (event->wd == folderWatch_ && name.starts_with(base_))
                relevant = true;
            p += sizeof(inotify_event) + event->len;
        }
    }
    if (follow)
        Follow();
    return relevant || follow;
}

void Watcher::Run()
{
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (!DrainRelevant())
            continue;
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < kMaxBurst) {
            int ready = poll(fds, 2, kQuietMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            if (fds[1].revents != 0)
                return;
            DrainRelevant();
        }
        onChange_();
    }
}

}  // namespace kestrin::keystore

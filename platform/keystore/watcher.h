// Watches the store's folder with inotify for writes of other processes, and
// every folder and link the path goes through, links resolved, for the path
// coming to name another folder. At rest only a folder or link of the path
// moved or removed wakes it, never a file made or removed beside them (where
// that is beside the deepest folder, or beside a name of the path that is
// missing, a look every few seconds for as long as it lasts, and at the
// missing name every second). A folder that inotify may not watch (one the
// user may enter but not read, as a root-owned 0711 /home) is followed by its
// name in the folder that holds it. Where no inotify instance or watch can be
// had, or the holder may not be watched either, looks at the path and the
// files every second instead. Every watcher of the process runs on one
// thread, whose looks come at the same moments: the watches of one path by
// the store, the service's claim and its socket wake the process once, not
// once each.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keystore.h"

namespace kestrin::keystore {

class Watcher {
public:
    // How often a watcher without inotify looks.
    static constexpr int kLookMs = 1000;

    // `onChange` runs on the watcher's thread once per burst of changes to the
    // database file or its journal files in the folder at the absolute path
    // `dir`, and whenever another folder comes to that path (or none is left
    // there), whichever folder on the path was moved, removed or replaced:
    // the watch follows the path, not the folders first found there.
    // `onPathChanged` runs on that thread as soon as such a change of the
    // path is seen, before the burst is over.
    static HRESULT Start(const std::string& dir, const std::string& base, std::function<void()> onPathChanged,
                         std::function<void()> onChange, std::unique_ptr<Watcher>* out);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Has `onChange` run, as after a change (from any thread, any lock held).
    void Poke();
    // Why changes are looked for every second instead of watched; empty
    // while inotify watches the whole path (as found at the start).
    std::string LookingCause() const;
    // Started by the process this one was forked from: no thread of this
    // process runs it, and its inotify instance is that process's (a read
    // here would take its events). It tells nothing here; a store opened
    // here starts a watch of its own.
    bool Inherited() const;

private:
    // One inode the path goes through, and the events asked of it.
    struct Watched {
        int wd = -1;
        uint32_t mask = 0;
    };
    // What a look finds of the path and of one file.
    struct Seen {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec mtime {};
        struct timespec ctime {};
        bool operator==(const Seen& other) const;
    };
    struct Look {
        // The folder, the database, its -wal, the change marker: where the
        // whole path is looked at, or the store's folder is not watched.
        std::array<Seen, 4> files {};
        // Each folder and link the path goes through, in the order of the
        // walk: a link replaced by one through another folder, leading to
        // the same store, changes this alone. Where inotify watches the
        // rest, only the names in `looked_`, (0, 0) for one missing.
        std::vector<std::pair<dev_t, ino_t>> path;
    };

    friend class WatchThread;
    using Clock = std::chrono::steady_clock;

    Watcher(int inotifyFd, int pokeFd, std::string dir, std::string base, std::function<void()> onPathChanged,
            std::function<void()> onChange);
    // On the watch thread: the descriptors to wait on (the poke's, then
    // inotify's where there is one), and the moment something falls due.
    int Descriptors(int fds[2]) const;
    Clock::time_point Due() const;
    // On the watch thread, after the wait: `ready` when a descriptor of its
    // own has something; looks and parks due by `due` are taken.
    void Step(bool ready, Clock::time_point due);
    // What a look finds of the folders that hold the names a park leaves
    // unwatched.
    std::vector<Seen> HoldersNow() const;
    // Reads every pending event and the poke; true when something concerns
    // the database or its journal files, or the path.
    bool DrainRelevant();
    // Moves the watches to whatever the path goes through now, walked as the
    // check of the path walks it (ZELK_PathWalk): each folder and link met,
    // links in the targets of links too, for its own move or removal (a
    // link's replacement too), the folder that holds the deepest folder for
    // that folder's removal, the store's folder for its files, and the last
    // folder there while the next name is missing for that name's coming.
    // False when a watch could not be had for want of watches.
    bool Follow();
    // Follow(), true when the path now goes elsewhere than where the watches
    // were (a folder of it went, came or was replaced before the walk): the
    // walk drops the watch whose own event would have told it, so the caller
    // tells instead.
    bool FollowFoundMoved();
    // One walk of Follow(); false when the path changed under it, to be
    // walked again. Clears `*had` for want of watches.
    bool FollowOnce(bool* had);
    // Watches `path` for `mask` in the set `Follow` builds; the same inode
    // met twice keeps both masks. Its descriptor, or -1 with errno.
    int WatchFor(const std::string& path, uint32_t mask, std::vector<Watched>* set);
    // Whether the path is to be looked at, or the store's files too, once a
    // second.
    bool Looks() const { return lookingWhole_ || !looked_.empty(); }
    bool Ours(int wd) const;
    // Where inotify cannot tell: true when the path or a file changed since
    // the last look, or at the look after such a change (a file's times move
    // in steps: a second change in the step of the look before shows only
    // to a reader).
    bool LookedChanged();
    Look LookNow() const;
    void LookAtFiles(Look* look) const;

    int inotifyFd_;
    int pokeFd_;
    std::string dir_;
    std::string base_;
    std::vector<Watched> watched_;
    // The folder that holds the deepest folder of the path, and that
    // folder's name in it.
    int goneWd_ = -1;
    std::string goneName_;
    int storeWd_ = -1;
    int awaitWd_ = -1;  // the folder in which the path's next name is missing
    std::string awaitName_;
    // The folder of the missing name, or the one that holds the deepest
    // folder, was busy with other names: the holders' entries are not
    // watched until `unpark_`, when the path is looked at, and the missing
    // name is looked at meanwhile; while `lookingPath_`, the park lasts and
    // they are all looked at.
    bool parked_ = false;
    Clock::time_point unpark_ {};
    // The folders that hold the names of the path, and what a look at them
    // found while parked: changed at the next look, one is still busy, and
    // the park goes on without a wake-up to find that out.
    std::vector<std::string> parkHolders_;
    std::vector<Seen> parkSeen_;
    // A folder of the path that inotify may not watch, followed by its name
    // in the folder that holds it.
    std::vector<std::pair<int, std::string>> entryWds_;
    std::string lookingCause_;
    // Without inotify's watch of every folder and link: the whole path and
    // the files are looked at (set before the thread starts).
    bool lookingWhole_ = false;
    // The names of the path whose folder inotify may not watch, in the order
    // of the walk, looked at instead: a folder of the path (its move or
    // removal), the deepest folder's own name where its holder is such a
    // folder, the missing next name where it is awaited in one or its
    // folder is parked. With `storeLooked_`, the store's folder is one, and
    // its files are looked at.
    std::vector<std::string> looked_;
    bool storeLooked_ = false;
    // A folder of the path is looked at: the names a park leaves unwatched
    // are too, and the park lasts as long as that.
    bool lookingPath_ = false;
    // A walk found a looked-at name changed since the last look, which the
    // next look will not see: told as a change of the path.
    bool unseenChange_ = false;
    Look lastLook_ {};
    bool changedAtLastLook_ = false;
    Clock::time_point nextLook_ {};
    // A burst of changes, told once it has been quiet for a while.
    bool bursting_ = false;
    Clock::time_point burstStart_ {};
    Clock::time_point quietUntil_ {};
    std::function<void()> onPathChanged_;
    std::function<void()> onChange_;
    bool joined_ = false;
    // The forks of the process before it joined: see Inherited().
    uint64_t forksAtJoin_ = 0;
};

}  // namespace kestrin::keystore

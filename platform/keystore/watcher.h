// Watches the store's folder with inotify for writes of other processes, and
// every folder and link the path goes through, links resolved, for the path
// coming to name another folder. At rest only a folder or link of the path
// moved or removed wakes it, never a file made or removed beside them (once
// a second at most where that is beside the deepest folder). Where no inotify
// instance or watch can be had, looks at the path and the files every second
// instead.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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
    // while inotify watches the whole path.
    std::string LookingCause() const;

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
        std::array<Seen, 4> files {};  // the folder, the database, its -wal, the change marker
        // Each folder and link the path goes through, in the order of the
        // walk: a link replaced by one through another folder, leading to
        // the same store, changes this alone.
        std::vector<std::pair<dev_t, ino_t>> path;
    };

    Watcher(int inotifyFd, int stopFd, int pokeFd, std::string dir, std::string base,
            std::function<void()> onPathChanged, std::function<void()> onChange);
    void Run();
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
    // One walk of Follow(); false when the path changed under it, to be
    // walked again. Clears `*had` for want of watches.
    bool FollowOnce(bool* had);
    // Watches `path` for `mask` in the set `Follow` builds; the same inode
    // met twice keeps both masks. Its descriptor, or -1 with errno.
    int WatchFor(const std::string& path, uint32_t mask, std::vector<Watched>* set);
    bool Ours(int wd) const;
    // Where inotify cannot tell: true when the path or a file changed since
    // the last look, or at the look after such a change (a file's times move
    // in steps: a second change in the step of the look before shows only
    // to a reader).
    bool LookedChanged();
    Look LookNow() const;

    int inotifyFd_;
    int stopFd_;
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
    // folder, was busy with other names: the holder's entries are not
    // watched until `unpark_`, when the path is looked at.
    bool parked_ = false;
    std::chrono::steady_clock::time_point unpark_ {};
    std::string lookingCause_;
    Look lastLook_ {};
    bool changedAtLastLook_ = false;
    std::function<void()> onPathChanged_;
    std::function<void()> onChange_;
    std::thread thread_;
};

}  // namespace kestrin::keystore

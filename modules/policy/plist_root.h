// One preference file ("settings.plist" in one folder): its in-memory tree, its
// atomic, lock-protected saves, the watch of its folder and the listeners that
// are told of changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "change_watcher.h"
#include "file_io.h"
#include "key_path.h"
#include "plist_tree.h"
#include "qev_fork.h"
#include "zelk_sync.h"

namespace kestrin::policy {

inline constexpr const char* kPlistFileName = "settings.plist";
inline constexpr const char* kPlistLockName = ".settings.plist.lock";
// Temporary files of a save older than this are left over from a process that
// stopped mid-save; a live save renames its own within moments.
inline constexpr int kStaleTemporarySeconds = 60;

// Final: the folder watch calls into the object until its destructor has
// removed the watch, so no derived part may be destroyed before that.
// A process that forks gets every root with its locks free: the tree's lock
// is held through file reads and writes, the listeners' while they are
// called, and a child that found one held by a thread the fork left behind
// would wait for ever on its first read or its first close of a key.
class PlistRoot final : public FolderWatchTarget {
public:
    struct Options {
        std::string folder;
        mode_t folderMode = 0700;
        mode_t fileMode = 0600;
        // The user's file is created (empty) when missing; the system file, which
        // an administrator provides, never is.
        bool createOnLoad = true;
    };

    // `onOutsideChange` is called on the watcher's thread after an outside
    // change was loaded, before the listeners are told, and `onLooking` once,
    // on that thread at its first look, with why, when inotify has nothing to
    // spare or may not watch the folder and changes of the folder are looked
    // for every second instead (both for tracing).
    explicit PlistRoot(Options options, std::function<void()> onOutsideChange = {},
                       std::function<void(const std::string&)> onLooking = {});
    // Removes the folder watch first and waits for a delivery in progress.
    ~PlistRoot();
    PlistRoot(const PlistRoot&) = delete;
    PlistRoot& operator=(const PlistRoot&) = delete;

    const std::string& Folder() const { return m_options.folder; }
    const std::string& FilePath() const { return m_file; }

    // Loads the tree once; later calls return at once. A missing file is an
    // empty tree; a file that cannot be read or parsed is never replaced.
    HRESULT Load();

    // After loading: whether the file is there but cannot be read or parsed,
    // or is reached through what another user can change, and so is served
    // as empty (or as last read) and never written; `fault` gets why (a
    // ZELK_PolicyFileFault), `line` where a syntax error is, 0 when that is
    // not known, and `why` (when given), for a file reached that way, what
    // on its way is not to be trusted.
    bool Unreadable(unsigned* fault, size_t* line, std::string* why = nullptr);

    // Reads: 0x80004005 for a missing entry, an entry of another kind, or a path
    // that does not lead to a dictionary.
    HRESULT GetString(const KeyPath& path, const char* name, std::string* value);
    HRESULT GetNumber(const KeyPath& path, const char* name, uint32_t* value);
    HRESULT GetBinary(const KeyPath& path, const char* name, std::string* value);
    bool IsConfigured(const KeyPath& path, const char* name);
    bool SubKeyAt(const KeyPath& path, long index, std::string* name);

    // Writes. Under the exclusive lock file: another process's newer file is
    // loaded first, the change applied to a copy, the copy saved, and only a
    // saved tree replaces the one in memory. A value of NULL removes the entry.
    // 0x80004005 when nothing could be stored (a path through a value, a corrupt
    // file); the save's failure when the file could not be written.
    HRESULT SetValue(const KeyPath& path, const char* name, PlistPtr value);
    // Removes a value or a sub-key with everything below it; 0 when the key does
    // not exist.
    HRESULT DeleteSubkey(const KeyPath& path, const char* name);

    // Listeners. Each owner has at most one callback of its own (replaced by a
    // later one, removed with NULL) and any number of added signals.
    void SetCallback(const void* owner, const KeyPath& path, ZELK::ISignal* signal);
    void AddSignal(const void* owner, const KeyPath& path, ZELK::ISignal* signal);
    void RemoveSignal(const void* owner, ZELK::ISignal* signal);
    void SetOwnerPath(const void* owner, const KeyPath& path);
    // Forgets the owner; when it returns, none of its signals is being called.
    void RemoveOwner(const void* owner);

    void OnFolderChanged() override;
    void OnLooking(const std::string& why) override;

    // Tells every listener, as after an outside change; for tests of the walk.
    void SignalAll();

private:
    struct Listener {
        uint64_t id;
        const void* owner;
        KeyPath path;
        ZELK::ISignal* signal;
        bool own;  // the owner's one callback
    };

    HRESULT LoadLocked();
    // The tree is never changed in place, only replaced: the dictionaries
    // found by key path hold until then.
    void ReplaceTreeLocked(PlistPtr tree);
    // The dictionary at `path` in the tree, NULL when there is none.
    plist_t DictLocked(const KeyPath& path);
    // Writes the file that the last RefreshLocked read (or found missing),
    // through the folder it held.
    HRESULT SaveLocked(plist_t tree, std::string* bytes);
    // Brings the tree up to the file on disk under the lock file; `reloaded`
    // tells whether the file had changed.
    HRESULT RefreshLocked(bool* reloaded);
    // Holds the folder in `folder`, made when it is the user's, unless what
    // leads to it may not be trusted.
    HRESULT MakeFolderLocked(runtime::Fd* folder);
    void UntrustedLocked(const std::string& why);
    HRESULT Modify(const std::function<HRESULT(plist_t top)>& change, bool* saved);
    void Fire(const KeyPath* changed, size_t created);
    void StartWatch();
    void OnOutsideChange();

    Options m_options;
    std::function<void()> m_onOutsideChange;
    std::function<void(const std::string&)> m_onLooking;
    std::string m_file;

    std::mutex m_lock;  // tree, last bytes, flags
    // A child forked while another thread reads, saves or signals reads its
    // settings and closes its keys at once. (No thread forks while it holds
    // the tree lock: nothing called under it forks. A fork from inside a
    // listener leaves that call to end on the child's new listener lock,
    // whose release of it does nothing.)
    ZELK_ForkHandled m_lockForked {m_lock};
    PlistPtr m_tree;
    // Reads look up dictionaries by path here (its components each ended by
    // a NUL), not by walking each key of a large dictionary (one of many
    // profiles) again.
    std::unordered_map<std::string, plist_t> m_dicts;
    // Sub-key walks by index, per dictionary of the tree.
    std::unordered_map<plist_t, SubKeyIndex> m_subKeys;
    bool m_loaded = false;
    bool m_corrupt = false;
    // The tree served is one read from the file (or saved to it), not the
    // empty one of a file never read: it stays in use while the file cannot
    // be read.
    bool m_treeFromFile = false;
    unsigned m_fault = 0;                    // why the corrupt file is, a ZELK_PolicyFileFault
    size_t m_faultLine = 0;                  // of the corrupt file, 0 when not known
    std::string m_faultWhy;                  // for ZELK_POLICY_FILE_UNTRUSTED, what is not trusted
    HeldFile m_held;                         // the file as last read, held by its folder
    std::optional<std::string> m_lastBytes;  // the file as last read or saved; none when there was no file

    std::recursive_mutex m_listenerLock;  // held while signalling, so removal waits for a call in progress
    ZELK_ForkHandled m_listenerLockForked {m_listenerLock};
    std::vector<Listener> m_listeners;
    uint64_t m_nextListener = 1;

    std::mutex m_watchLock;
    ZELK_ForkHandled m_watchLockForked {m_watchLock};
    bool m_watchTried = false;
    uint64_t m_watch = 0;
};

}  // namespace kestrin::policy

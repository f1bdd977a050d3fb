// State behind KeyStore, shared by the files that implement its parts.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "db.h"
#include "db_changes.h"
#include "fork_handled.h"
#include "key_cache.h"
#include "keystore.h"
#include "notifier.h"
#include "qev_keystore_watch.h"
#include "watcher.h"

namespace kestrin::keystore {

// Runs `body` turning an allocation failure into E_OUTOFMEMORY.
template <class F>
HRESULT NoThrow(F&& body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

struct KeyStore::Impl {
    ~Impl();

    // Runs `body` in one write transaction under the lock. `body` answers
    // S_OK when it changed something (the transaction is committed, the
    // change counters of `kinds` advanced and the callbacks told), S_FALSE
    // when it changed nothing (rolled back), or a failure (rolled back).
    // A change that adds to the store, which then makes its own folder again
    // where that went (for a store that may make it); one that removes or
    // renames changes only what is there (ChangeWhatIsThere).
    template <class F>
    HRESULT Change(unsigned kinds, F&& body, bool stores = true)
    {
        HRESULT hr;
        {
            std::lock_guard lock(mutex);
            FollowPath(stores);
            detail::Transaction tx(db);
            hr = tx.Begin();
            if (SUCCEEDED(hr))
                hr = NoThrow(body);
            if (hr == S_OK)
                hr = CommitChanges(tx, kinds);
        }
        if (hr == S_OK)
            notifier->Dispatch(kinds);
        return hr;
    }

    template <class F>
    HRESULT ChangeWhatIsThere(unsigned kinds, F&& body)
    {
        return Change(kinds, std::forward<F>(body), false);
    }

    // With the lock held.
    HRESULT CommitChanges(detail::Transaction& tx, unsigned kinds);
    HRESULT ReadSerials(std::array<int64_t, 3>* out);
    // Kinds changed by others since last seen (watcher thread). A file put
    // in place of the store's changes them all.
    unsigned TakeOutsideChanges();
    // With the lock held: when the path names another file or folder than
    // the one open, lets the open one go and opens the new one (or, failing
    // that, answers nothing until it can, with the cause in refusal). True
    // when that happened. A folder gone from the path is made again only
    // when `make` (something is to be stored): otherwise the store answers
    // nothing until a folder is there, so that one moved away to put
    // another in its place is never met by an empty one made in between.
    bool TakeReplacedFile(bool make);
    // With the lock held, before the store is read or written: takes in a
    // file or folder put at the store's path, as the watcher's notice would.
    // The store that follows first makes every other store of the process
    // look before it next answers, so that none answers from the old folder
    // meanwhile; the subscribers hear of it at once, from the watch's
    // thread. `make` as for TakeReplacedFile.
    void FollowPath(bool make = false);
    // With the lock held: records the folder now held for HeldFolderNamed.
    void NoteHeldFolder();
    // Whether the store's path names the folder held, through folders and
    // links only root and this user can change, told without the lock from
    // what NoteHeldFolder recorded. While the path's watch has told of no
    // change since the last look, one atomic load (an lstat where the watch
    // only looks); otherwise a look (an lstat, and with a watch the walk of
    // the path that the opening makes).
    // Without the lock only behind the commit watch, which is off while the
    // held folder changes.
    bool HeldFolderNamed();
    // With watcherMutex held: joins the watch of the store's path that all
    // stores of the process on this path share, in whichever module.
    HRESULT WatchFolder();
    // This store let go of the folder it held: every store of the process
    // on this path looks at it before it next answers, and with `tell` their
    // subscribers hear of a change from the watch's thread.
    void TellProcess(bool tell);
    // The generation of the identities that kept identities and keys belong
    // to. Taken before they are read, so that a change after the read ends
    // their use. Without the lock while nothing was committed.
    HRESULT IdentityGeneration(uint64_t* out);

    std::string path;
    // The absolute path of the store's folder, and the file's name in it.
    std::string folderPath;
    std::string base;
    // Closed after every commit, so that watchers see the commit visible: its
    // name in the store's folder.
    std::string changeMarker;
    std::string systemAnchors;
    // Opened for a read or a change of what is there: nothing is ever made.
    bool mayMake = true;

    // guards folder, db, lost, followedUntold, refusal, known, dataVersion and the advance of the identity generation
    std::mutex mutex;
    detail::ForkHandled mutexForked {mutex};
    // The folder db was opened through; closed after db.
    detail::StoreFolder folder;
    sqlite3* db = nullptr;
    // The file was replaced and the new one could not be opened: db is an
    // empty database in memory, which answers every question with a failure.
    bool lost = false;
    // FollowPath took in a replaced file that the subscribers were not told of.
    bool followedUntold = false;
    // The held folder's device and inode; inode 0 while none is held.
    std::atomic<uint64_t> heldDevice {0};
    std::atomic<uint64_t> heldInode {0};
    // Set just before a look at the path finds the folder held there (so
    // that a notice during the look still counts), cleared by the watch's
    // notice of a change on the path: while set, the path is not looked at.
    // Only ever set once the store has joined a watch.
    std::atomic<bool> pathLooked {false};
    // The watch joined looks at the path once a second instead of being told
    // (no inotify): set before joinedWatch, never changed after.
    std::atomic<bool> watchLooks {false};
    std::string refusal;
    std::array<int64_t, 3> known {};  // change counters as last seen, per kind bit

    // Advanced by this store's own changes of the identities when they
    // commit, and whenever SQLite's data version shows a commit through
    // another connection, of this process or another: every store object
    // has a connection of its own, and another's commit must be seen at the
    // next call, not when the watcher's notice comes. The data version is
    // asked only when the commit watch saw a commit since it was last asked.
    std::atomic<uint64_t> identityGeneration {1};
    int64_t dataVersion = -1;
    std::unique_ptr<detail::Statement> dataVersionQuery;
    detail::CommitWatch commits;

    std::shared_ptr<Notifier> notifier;
    std::mutex watcherMutex;
    detail::ForkHandled watcherMutexForked {watcherMutex};
    // The process's watches, and this store's part in the one of its path.
    const SEC_KEYSTORE_WATCH_TABLE* watches = nullptr;
    void* watch = nullptr;
    // watch, for use without watcherMutex once joined.
    std::atomic<void*> joinedWatch {nullptr};

    detail::KeyCache keys;
};

}  // namespace kestrin::keystore

namespace kestrin::keystore::detail {

// Columns: certificate sha1, der, key print name, key type, key bits.
constexpr const char* kIdentityColumns = "SELECT c.sha1, c.der, k.print_name, k.key_type, k.key_bits"
                                         " FROM certificates c JOIN keys k ON k.key_id = c.key_id";
HRESULT IdentityFromRow(const Statement& row, Identity* out);
// With the store's lock held.
HRESULT FindIdentityLocked(sqlite3* db, const Fingerprint& sha1, Identity* out);
HRESULT SizeCheck(std::string_view text);

}  // namespace kestrin::keystore::detail

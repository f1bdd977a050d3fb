// Opening and closing the key store, its change counters and subscriptions.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "keystore_impl.h"
#include "path_watches.h"
#include "zelk_data_folder.h"

namespace kestrin::keystore {

KeyStore::Impl::~Impl()
{
    {
        std::lock_guard lock(watcherMutex);
        if (watch != nullptr)
            watches->leave(watch);
        watch = nullptr;
    }
    dataVersionQuery.reset();
    sqlite3_close(db);
}

HRESULT KeyStore::Impl::WatchFolder()
{
    if (watch != nullptr)
        return S_OK;
    const SEC_KEYSTORE_LISTENER listener {
        this,
        [](void* context) { static_cast<Impl*>(context)->pathLooked.store(false, std::memory_order_seq_cst); },
        [](void* context) {
            auto* impl = static_cast<Impl*>(context);
            const unsigned changed = impl->TakeOutsideChanges();
            if (changed & kIdentitiesChanged)
                impl->keys.Drop();
            impl->notifier->Dispatch(changed);
        },
    };
    const SEC_KEYSTORE_WATCH_TABLE& process = detail::ProcessWatches();
    void* joined = nullptr;
    const HRESULT hr = process.join(path.c_str(), folderPath.c_str(), base.c_str(), &listener, &joined);
    if (FAILED(hr))
        return hr;
    watches = &process;
    watch = joined;
    watchLooks.store(process.looking_cause(joined, nullptr, 0) > 0, std::memory_order_relaxed);
    joinedWatch.store(joined, std::memory_order_release);
    return S_OK;
}

bool KeyStore::Impl::TakeReplacedFile(bool make)
{
    int moved = 0;
    if (!lost && HeldFolderNamed()
        && (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0))
        return false;
    struct stat there {};
    const bool absent = !(make && mayMake) && lstat(folderPath.c_str(), &there) != 0 && errno == ENOENT;
    if (absent && lost)
        return false;
    // Made first, so that nothing is let go when even this cannot be had.
    sqlite3* empty = nullptr;
    if (sqlite3_open_v2(":memory:", &empty, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(empty);
        return false;
    }
    // The old file's last commits may still be in the -wal, which the new
    // file would be read with: they go into the old file, and the -wal is
    // left empty. SQLite deletes neither -wal nor -shm of a moved file.
    if (!lost)
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    commits.Detach();
    heldInode = 0;
    pathLooked = false;
    dataVersionQuery.reset();
    dataVersion = -1;
    sqlite3_close(db);
    folder.Close();
    keys.Drop();
    identityGeneration.fetch_add(1, std::memory_order_release);
    db = empty;
    lost = true;
    if (absent) {
        refusal = "Key store \"" + path + "\": its folder \"" + folderPath + "\" is not there";
        return true;
    }
    sqlite3* opened = nullptr;
    std::string message;
    // The opening looks at the path last; a notice after that must count.
    pathLooked = joinedWatch.load(std::memory_order_acquire) != nullptr;
    // A store once open makes at most its own folder again: the folders above
    // it (the data home) are the user's, who may have moved them away and
    // moves them back.
    const HRESULT hr = detail::OpenDatabase(path, make && mayMake, &opened, &folder, &message, false, mayMake);
    if (SUCCEEDED(hr)) {
        db = opened;
        const HRESULT read = ReadSerials(&known);
        if (SUCCEEDED(read)) {
            sqlite3_close(empty);
            lost = false;
            refusal.clear();
            commits.Attach(db);
            NoteHeldFolder();
            return true;
        }
        message = "Key store \"" + path + "\": cannot read: " + ResultText(read) + " (" + sqlite3_errmsg(opened) + ")";
        sqlite3_close(opened);
        folder.Close();
        db = empty;
    }
    pathLooked = false;
    refusal = message;
    return true;
}

void KeyStore::Impl::FollowPath(bool make)
{
    if (!TakeReplacedFile(make))
        return;
    followedUntold = true;
    // Every store of this path in the process, and the subscribers of each,
    // hear of it now, not when the watch next sees something.
    TellProcess(true);
}

void KeyStore::Impl::TellProcess(bool tell)
{
    if (void* joined = joinedWatch.load(std::memory_order_acquire))
        watches->followed(joined, tell ? 1 : 0);
}

void KeyStore::Impl::NoteHeldFolder()
{
    struct stat held {};
    heldInode = 0;
    if (fstat(folder.fd(), &held) != 0)
        return;
    heldDevice = held.st_dev;
    heldInode = held.st_ino;
}

bool KeyStore::Impl::HeldFolderNamed()
{
    // A watch that only looks tells of a change up to a second late: there the
    // folder's name is looked at on every call all the same.
    const bool looked = pathLooked.load(std::memory_order_acquire);
    if (looked && !watchLooks.load(std::memory_order_relaxed))
        return true;
    // The inode first: it is set last, so the device read after it is the
    // one that goes with it.
    const uint64_t inode = heldInode;
    const uint64_t device = heldDevice;
    if (inode == 0)
        return false;
    // Set before the look: a notice of a change after it clears it again.
    const bool watched = joinedWatch.load(std::memory_order_acquire) != nullptr;
    if (watched && !looked)
        pathLooked.store(true, std::memory_order_seq_cst);
    struct stat named {};
    bool same = lstat(folderPath.c_str(), &named) == 0 && named.st_ino == inode && named.st_dev == device;
    // The watch told of a change on the path: what the path goes through now
    // is judged as at the opening, which a folder held no longer named by a
    // trusted path meets again, and refuses it.
    std::string cause;
    if (same && watched && !looked && FAILED(detail::CheckAbove(folderPath, &cause)))
        same = false;
    if (!same)
        pathLooked.store(false, std::memory_order_seq_cst);
    return same;
}

HRESULT KeyStore::Impl::ReadSerials(std::array<int64_t, 3>* out)
{
    detail::Statement st;
    HRESULT hr = st.Prepare(db, "SELECT kind, serial FROM changes");
    while (SUCCEEDED(hr) && (hr = st.Step()) == S_OK) {
        for (size_t i = 0; i < out->size(); ++i) {
            if (st.Int(0) == (int64_t {1} << i))
                (*out)[i] = st.Int(1);
        }
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT KeyStore::Impl::CommitChanges(detail::Transaction& tx, unsigned kinds)
{
    detail::Statement bump;
    HRESULT hr = bump.Prepare(db, "UPDATE changes SET serial = serial + 1 WHERE kind & ?1 != 0");
    bump.Bind(1, static_cast<int64_t>(kinds));
    if (SUCCEEDED(hr))
        hr = bump.Step();
    std::array<int64_t, 3> serials = known;
    if (SUCCEEDED(hr))
        hr = ReadSerials(&serials);
    if (SUCCEEDED(hr))
        hr = tx.Commit();
    if (FAILED(hr))
        return hr;
    // The last write of a commit can reach the folder before the commit is
    // visible to readers; a watcher that looked in between would see nothing
    // new and get no further event. Closing the marker after the commit
    // gives it one.
    detail::TouchChangeMarker(folder, changeMarker);
    // Only our own kinds become "seen": a change of another kind made by
    // another process just before stays visible to the watcher.
    for (size_t i = 0; i < known.size(); ++i) {
        if (kinds & (1u << i))
            known[i] = serials[i];
    }
    if (kinds & kIdentitiesChanged) {
        ++identityGeneration;
        keys.Drop();
    }
    return S_OK;
}

HRESULT KeyStore::Impl::IdentityGeneration(uint64_t* out)
{
    // Read before SQLite is asked: a commit after this read changes the
    // header again, and the next caller asks.
    detail::CommitWatch::Header header {};
    const bool watched = commits.Read(&header);
    if (watched && commits.Unchanged(header) && HeldFolderNamed()) {
        *out = identityGeneration.load(std::memory_order_acquire);
        return S_OK;
    }
    std::lock_guard lock(mutex);
    FollowPath();
    HRESULT hr = S_OK;
    if (!dataVersionQuery) {
        auto query = std::make_unique<detail::Statement>();
        hr = query->Prepare(db, "PRAGMA data_version");
        if (FAILED(hr))
            return hr;
        dataVersionQuery = std::move(query);
    }
    hr = dataVersionQuery->Step();
    const int64_t version = hr == S_OK ? dataVersionQuery->Int(0) : 0;
    dataVersionQuery->Reset();
    if (hr != S_OK)
        return FAILED(hr) ? hr : KEYSTORE_E_DATABASE;
    if (version != dataVersion) {
        dataVersion = version;
        identityGeneration.fetch_add(1, std::memory_order_release);
    }
    // Taken in after the generation moved, so that a caller that finds this
    // header also finds the generation that goes with it.
    if (watched)
        commits.TakenIn(header);
    *out = identityGeneration.load(std::memory_order_acquire);
    return S_OK;
}

unsigned KeyStore::Impl::TakeOutsideChanges()
{
    std::lock_guard lock(mutex);
    const bool replaced = TakeReplacedFile(false);
    // Seen before the watch saw it: no other store answers from the old
    // folder meanwhile. The watch tells their subscribers when it sees it
    // too; a poke from here would make a refused folder tried without end.
    if (replaced)
        TellProcess(false);
    if (std::exchange(followedUntold, false) || replaced)
        return kAllChanges;
    std::array<int64_t, 3> serials = known;
    // A store that cannot be read now may have changed: a needless reload
    // costs less than a change never told.
    if (FAILED(ReadSerials(&serials)))
        return kAllChanges;
    unsigned changed = 0;
    for (size_t i = 0; i < known.size(); ++i) {
        if (serials[i] != known[i])
            changed |= 1u << i;
    }
    known = serials;
    return changed;
}

HRESULT KeyStore::DefaultPath(std::string* out)
{
    if (out == nullptr)
        return E_POINTER;
    return NoThrow([&] {
        const std::string folder = ZELK_DataFolder();
        if (folder.empty())
            return KEYSTORE_E_NO_HOME;
        *out = folder + "/" + ZELK_KEY_STORE_FILE;
        return S_OK;
    });
}

HRESULT KeyStore::Open(const Options& options, std::unique_ptr<KeyStore>* out, std::string* message)
{
    if (out == nullptr)
        return E_POINTER;
    out->reset();
    return NoThrow([&] {
        auto impl = std::make_unique<Impl>();
        impl->path = options.path;
        if (impl->path.empty()) {
            HRESULT hr = DefaultPath(&impl->path);
            if (FAILED(hr)) {
                if (message != nullptr)
                    *message = "Key store: no home folder for the user data";
                return hr;
            }
        }
        size_t slash = impl->path.rfind('/');
        impl->base = slash == std::string::npos ? impl->path : impl->path.substr(slash + 1);
        impl->folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : impl->path.substr(0, slash);
        // The watch follows the folder by this path, whatever the current
        // folder is later.
        if (impl->folderPath[0] != '/') {
            char* cwd = getcwd(nullptr, 0);
            if (cwd == nullptr) {
                if (message != nullptr)
                    *message = "Key store \"" + impl->path + "\": cannot find the current folder";
                return E_ACCESSDENIED;
            }
            impl->folderPath = impl->folderPath == "." ? cwd : std::string(cwd) + "/" + impl->folderPath;
            free(cwd);
        }
        impl->changeMarker = impl->base + "-changed";
        impl->systemAnchors = options.systemAnchors;
        impl->notifier = std::make_shared<Notifier>();
        impl->mayMake = options.making != Making::Nothing;
        HRESULT hr = detail::OpenDatabase(impl->path, impl->mayMake, &impl->db, &impl->folder, message,
                                          options.making == Making::WholePath, impl->mayMake);
        if (FAILED(hr))
            return hr;
        hr = impl->ReadSerials(&impl->known);
        if (FAILED(hr)) {
            if (message != nullptr)
                *message = "Key store \"" + impl->path + "\": cannot read: " + ResultText(hr) + " ("
                           + sqlite3_errmsg(impl->db) + ")";
            return hr;
        }
        impl->commits.Attach(impl->db);
        impl->NoteHeldFolder();
        // Without a watch the store still answers; a subscription asks again.
        {
            std::lock_guard lock(impl->watcherMutex);
            impl->WatchFolder();
        }
        out->reset(new KeyStore(std::move(impl)));
        return S_OK;
    });
}

KeyStore::KeyStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyStore::~KeyStore() = default;

const std::string& KeyStore::Path() const
{
    return impl_->path;
}

std::string KeyStore::LookingCause()
{
    std::lock_guard lock(impl_->watcherMutex);
    if (impl_->watch == nullptr)
        return std::string();
    try {
        std::string cause(impl_->watches->looking_cause(impl_->watch, nullptr, 0), '\0');
        if (!cause.empty())
            impl_->watches->looking_cause(impl_->watch, cause.data(), cause.size() + 1);
        return cause;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

std::string KeyStore::Refusal()
{
    std::lock_guard lock(impl_->mutex);
    return impl_->refusal;
}

HRESULT KeyStore::Subscribe(unsigned kinds, ChangeCallback callback, Subscription* out)
{
    if (out == nullptr)
        return E_POINTER;
    if (!callback || (kinds & kAllChanges) == 0)
        return E_INVALIDARG;
    out->Reset();
    return NoThrow([&] {
        {
            std::lock_guard lock(impl_->watcherMutex);
            HRESULT hr = impl_->WatchFolder();
            if (FAILED(hr))
                return hr;
        }
        uint64_t id = 0;
        HRESULT hr = impl_->notifier->Add(kinds & kAllChanges, std::move(callback), &id);
        if (FAILED(hr))
            return hr;
        *out = Subscription(impl_->notifier, id);
        return S_OK;
    });
}

}  // namespace kestrin::keystore

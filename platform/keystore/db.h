// Thin RAII layer over SQLite: the store's one connection, statements and
// transactions, with SQLite results turned into the store's result codes.
#pragma once

#include <sqlite3.h>

#include <span>
#include <string>
#include <string_view>

#include "keystore.h"

namespace kestrin::keystore::detail {

// With the connection, failures of the file system are told apart by the
// error number SQLite saw: a full disk, or a folder or file not writable.
HRESULT SqliteResult(int rc, sqlite3* db = nullptr);

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    HRESULT Prepare(sqlite3* db, const char* sql);
    // Bound values are not copied: they must outlive the last Step.
    void Bind(int index, std::span<const uint8_t> blob);
    void Bind(int index, std::string_view text);
    void Bind(int index, int64_t value);
    // S_OK: a row; S_FALSE: done; negative: failure.
    HRESULT Step();
    // Ends the run, so that a kept statement holds no read transaction open
    // and can be stepped again.
    void Reset();

    std::span<const uint8_t> Blob(int column) const;
    std::string_view Text(int column) const;
    int64_t Int(int column) const;
    HRESULT Sha1At(int column, Fingerprint* out) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    int bindError_ = SQLITE_OK;
};

// Runs statements without results.
HRESULT Exec(sqlite3* db, const char* sql);

// BEGIN IMMEDIATE (or BEGIN) ... COMMIT; rolled back when not committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    HRESULT Begin();
    // A read transaction: later statements see one state of the store.
    HRESULT BeginRead();
    HRESULT Commit();

private:
    sqlite3* db_;
    bool open_ = false;
};

// The store's folder, held by a descriptor from the time it is checked: the
// database and the files beside it are named through it
// ("/proc/self/fd/N/keystore.db"), so that what was checked is what is
// opened, whatever is renamed on the folder's path meanwhile. Held as long
// as a connection opened through it.
// Every store of the process in one folder shares one descriptor of it
// (see held_folders.h).
class StoreFolder {
public:
    StoreFolder() = default;
    ~StoreFolder();
    StoreFolder(const StoreFolder&) = delete;
    StoreFolder& operator=(const StoreFolder&) = delete;

    // Refuses `dir` under a folder that a user other than root and this one
    // can change (group or others may write in it without the sticky bit, or
    // it belongs to another user): that user could put a folder of their own
    // in its place. Then, when `make`, makes the missing folders (0700);
    // opens `dir`, narrows it to 0700 and refuses it when it is not this
    // user's. Without `make` nothing is made: a folder that is not there
    // answers KEYSTORE_E_NOT_FOUND. Without `makeAbove` only `dir` itself
    // is made: a store followed to a path whose folders the user moved or
    // removed (the data home) finds them not there and makes none of them.
    HRESULT Open(const std::string& dir, bool make, std::string* cause, bool makeAbove = true);
    void Close();
    int fd() const { return fd_; }
    // `name` in the folder, through the descriptor; the folder itself when empty.
    std::string Name(const std::string& name) const;

private:
    int fd_ = -1;
};

// `what`, a colon and the text of errno.
std::string ErrnoText(const std::string& what);

// Whether every folder and link the path of the store's folder `dir` goes
// through above it is one only root and this user can change, as the
// opening checks: S_OK, or KEYSTORE_E_UNSAFE_PATH with the cause, naming
// the first that is not, and what to do.
HRESULT CheckAbove(const std::string& dir, std::string* cause);

// SQLite's unix VFS, but taking names through a StoreFolder as they are
// instead of resolving the descriptor's link to the folder's path. Null when
// it cannot be registered.
const char* PinnedVfs();

// Opens the store's database at `path`, creating the file (0600) unless
// `makeFile` is false, and, when `make`, missing folders (0700; the store's
// own folder alone without `makeAbove`), and creating or checking the
// schema. Without `makeFile` a file that is not there answers
// KEYSTORE_E_NOT_FOUND. A file that is not a key store is never written.
// `folder` holds the store's folder, to be kept as long as the connection.
HRESULT OpenDatabase(const std::string& path, bool make, sqlite3** out, StoreFolder* folder, std::string* message,
                     bool makeAbove = true, bool makeFile = true);

// Opens and closes the change marker `name` in the store's folder, creating
// it 0600, so that watchers of the folder see a commit; anything but a
// regular file of ours there is left alone.
void TouchChangeMarker(const StoreFolder& folder, const std::string& name);

}  // namespace kestrin::keystore::detail

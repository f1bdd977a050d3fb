// Opening the store's database file: folders 0700, file 0600, and a file
// that is not a key store reported and left as it is.
//
// Locking: WAL mode with SQLite's default unix VFS, one connection per
// KeyStore, every one opened here. SQLite keeps its POSIX locks per file
// and process, and closing any descriptor of the file drops all of them, so
// the database and its -wal and -shm files are opened and closed by SQLite
// alone: the checks below look at names in the held folder with fstatat and
// narrow modes with fchmodat. SQLite itself shares one lock record among the
// connections of a process and holds back closing a descriptor while another
// connection of the process still locks the file, so connections of this
// process and others can come and go in any order without one losing
// another's lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db.h"
#include "zelk_private_files.h"

namespace kestrin::keystore::detail {
namespace {

constexpr char kFormat[] = "kestrin key store";
constexpr int64_t kVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL);"
    "CREATE TABLE changes(kind INTEGER PRIMARY KEY, serial INTEGER NOT NULL);"
    "CREATE TABLE keys(key_id BLOB PRIMARY KEY, pkcs8 BLOB NOT NULL, print_name TEXT NOT NULL,"
    " key_type INTEGER NOT NULL, key_bits INTEGER NOT NULL);"
    "CREATE TABLE certificates(id INTEGER PRIMARY KEY, sha1 BLOB NOT NULL UNIQUE,"
    " key_id BLOB NOT NULL, der BLOB NOT NULL);"
    "CREATE INDEX certificates_key ON certificates(key_id);"
    "CREATE TABLE preferences(name TEXT PRIMARY KEY, sha1 BLOB NOT NULL);"
    "CREATE TABLE passwords(service TEXT NOT NULL, account TEXT NOT NULL, secret BLOB NOT NULL,"
    " PRIMARY KEY(service, account));"
    "CREATE TABLE trust(sha1 BLOB NOT NULL, domain INTEGER NOT NULL, setting INTEGER NOT NULL,"
    " der BLOB NOT NULL, PRIMARY KEY(sha1, domain));"
    "INSERT INTO changes VALUES(1, 0), (2, 0), (4, 0);";

void SetMessage(std::string* message, const std::string& path, const std::string& cause)
{
    if (message == nullptr)
        return;
    try {
        *message = "Key store \"" + path + "\": " + cause;
    } catch (const std::bad_alloc&) {
        message->clear();
    }
}

// Makes sure `name` in the folder, when present, is a regular file of ours;
// `store` where it is the store itself. Whether it is a database SQLite tells
// when it first reads it.
HRESULT CheckFile(const StoreFolder& folder, const std::string& dir, const std::string& name, bool store, bool* exists,
                  std::string* cause)
{
    const std::string file = dir + "/" + name;
    struct stat st;
    *exists = fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*exists) {
        if (errno == ENOENT)
            return S_OK;
        *cause = ErrnoText("cannot examine \"" + file + "\"");
        return E_ACCESSDENIED;
    }
    const std::string what = S_ISLNK(st.st_mode)      ? "is a symbolic link"
                             : !S_ISREG(st.st_mode)   ? S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file"
                             : st.st_uid != geteuid() ? "belongs to another user, " + ZELK_UserText(st.st_uid)
                                                      : std::string();
    if (what.empty())
        return S_OK;
    // The store itself, as a file that is no database is told; a file
    // beside it is only SQLite's or the store's own.
    *cause = "\"" + file + "\" " + what
             + (store && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)
                    ? " and was left unchanged; move it aside, so that a new key store is made, or restore it "
                      "from a backup"
                    : "; remove it");
    return KEYSTORE_E_UNSAFE_PATH;
    return S_OK;
}

// The database and the files beside it that SQLite or the store opens: each
// a regular file of ours or absent. The folder is the user's own, so nothing
// of another user's appears there after this look.
HRESULT CheckFiles(const StoreFolder& folder, const std::string& dir, const std::string& base, bool* exists,
                   std::string* cause)
{
    HRESULT hr = CheckFile(folder, dir, base, true, exists, cause);
    for (const char* suffix : {"-wal", "-shm", "-journal", "-changed"}) {
        bool present = false;
        if (SUCCEEDED(hr))
            hr = CheckFile(folder, dir, base + suffix, false, &present, cause);
    }
    return hr;
}

// Only ever narrowed: a store readable by others is made private. The
// change marker, which every commit opens for writing, is made 0600 as well
// when a umask left it narrower.
void Narrow(const StoreFolder& folder, const std::string& base)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-changed"}) {
        const std::string name = base + suffix;
        struct stat st;
        if (fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != geteuid())
            continue;
        const mode_t mode = st.st_mode & 07777;
        const mode_t wanted = suffix == std::string_view("-changed") ? ZELK_PRIVATE_FILE_MODE : mode & 0600;
        if (mode != wanted)
            fchmodat(folder.fd(), name.c_str(), wanted, 0);
    }
}

std::string ReadCause(HRESULT hr, sqlite3* db)
{
    if (hr == KEYSTORE_E_NOT_DATABASE)
        return "the file is not a database and was left unchanged; move it aside, so that a new key store is made, or "
               "restore it from a backup";
    return std::string("cannot read: ") + ResultText(hr) + " (" + sqlite3_errmsg(db) + ")";
}

// S_FALSE: the database is empty and `write` was not set.
HRESULT CheckSchemaOnce(sqlite3* db, bool write, std::string* cause)
{
    Transaction tx(db);
    HRESULT hr = write ? tx.Begin() : tx.BeginRead();
    if (FAILED(hr)) {
        *cause = ReadCause(hr, db);
        return hr;
    }
    Statement count;
    hr = count.Prepare(db, "SELECT count(*), sum(name = 'meta') FROM sqlite_master");
    if (SUCCEEDED(hr))
        hr = count.Step();
    if (FAILED(hr)) {
        *cause = ReadCause(hr, db);
        return hr;
    }
    if (count.Int(0) == 0) {
        if (!write)
            return S_FALSE;
        hr = Exec(db, kSchema);
        if (SUCCEEDED(hr)) {
            Statement meta;
            hr = meta.Prepare(db, "INSERT INTO meta VALUES('format', ?1), ('version', ?2)");
            meta.Bind(1, std::string_view(kFormat));
            meta.Bind(2, kVersion);
            if (SUCCEEDED(hr))
                hr = meta.Step();
        }
        if (SUCCEEDED(hr))
            hr = tx.Commit();
        if (FAILED(hr))
            *cause = std::string("cannot create the tables: ") + ResultText(hr) + " (" + sqlite3_errmsg(db) + ")";
        return FAILED(hr) ? hr : S_OK;
    }
    if (count.Int(1) == 0) {
        *cause = "the database is not a key store and was left unchanged; move it aside, so that a new key store is "
                 "made, or restore it from a backup";
        return KEYSTORE_E_FOREIGN_DATABASE;
    }
    Statement meta;
    hr = meta.Prepare(db, "SELECT (SELECT value FROM meta WHERE key = 'format'),"
                          " (SELECT value FROM meta WHERE key = 'version')");
    if (SUCCEEDED(hr))
        hr = meta.Step();
    if (FAILED(hr) || meta.Text(0) != kFormat) {
        *cause = "the database is not a key store and was left unchanged; move it aside, so that a new key store is "
                 "made, or restore it from a backup";
        return KEYSTORE_E_FOREIGN_DATABASE;
    }
    if (meta.Int(1) > kVersion) {
        *cause =
            "the key store was written by a newer version of Kestrin and was left unchanged; use that version with "
            "it";
        return KEYSTORE_E_NEWER_FORMAT;
    }
    return S_OK;
}

// Creates the schema in an empty database, or checks that it is ours. Reads
// first, so that a writer of another process delays no one here; only an
// empty database is locked for writing, and looked at again under that lock.
HRESULT CheckSchema(sqlite3* db, std::string* cause)
{
    for (bool write : {false, true}) {
        HRESULT hr = CheckSchemaOnce(db, write, cause);
        if (hr != S_FALSE)
            return hr;
    }
    return S_OK;
}

}  // namespace

HRESULT OpenDatabase(const std::string& path, bool make, sqlite3** out, StoreFolder* folder, std::string* message,
                     bool makeAbove, bool makeFile)
{
    *out = nullptr;
    folder->Close();
    if (path.empty() || path.back() == '/')
        return E_INVALIDARG;
    std::string cause;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const char* vfs = PinnedVfs();
    HRESULT hr = vfs == nullptr ? E_OUTOFMEMORY : folder->Open(dir, make, &cause, makeAbove);
    bool exists = false;
    if (SUCCEEDED(hr))
        hr = CheckFiles(*folder, dir, base, &exists, &cause);
    if (SUCCEEDED(hr) && !exists && !makeFile) {
        cause = "no key store is there";
        hr = KEYSTORE_E_NOT_FOUND;
    }
    if (FAILED(hr)) {
        SetMessage(message, path, cause);
        folder->Close();
        return hr;
    }

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        folder->Name(base).c_str(), &db,
        SQLITE_OPEN_READWRITE | (makeFile ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, vfs);
    // SQLite gives a new file its default mode; the file is still empty here.
    if (rc == SQLITE_OK && !exists && fchmodat(folder->fd(), base.c_str(), 0600, 0) != 0) {
        SetMessage(message, path, ErrnoText("cannot make the file private"));
        sqlite3_close(db);
        folder->Close();
        return E_ACCESSDENIED;
    }
    if (rc != SQLITE_OK) {
        hr = db == nullptr ? E_OUTOFMEMORY : SqliteResult(rc, db);
        SetMessage(message, path,
                   std::string("cannot open: ") + ResultText(hr) + " (" + (db ? sqlite3_errmsg(db) : "") + ")");
        sqlite3_close(db);
        folder->Close();
        return hr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Deleted keys and passwords are overwritten in the file, not just unlinked.
    hr = Exec(db, "PRAGMA secure_delete = ON");
    if (SUCCEEDED(hr))
        hr = CheckSchema(db, &cause);
    // A WAL database cannot be read without its -shm file, which the first
    // connection makes and the last one removes; when the folder does not
    // let it be made, SQLite says no more than "unable to open", so the
    // folder is named as the cause.
    if ((hr == KEYSTORE_E_DATABASE || hr == KEYSTORE_E_READ_ONLY) && faccessat(folder->fd(), ".", W_OK, 0) != 0
        && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        const int error = errno;
        hr = KEYSTORE_E_READ_ONLY;
        cause = "cannot be read: its folder \"" + dir + "\" " + (error == EROFS ? "is read-only" : "cannot be written")
                + " (" + std::strerror(error)
                + "), and while no other program has the store open, reading it needs its \"" + base
                + "-shm\" file made there; make the folder writable. Nothing was changed";
    }
    if (FAILED(hr)) {
        SetMessage(message, path, cause.empty() ? std::string(sqlite3_errmsg(db)) : cause);
        sqlite3_close(db);
        folder->Close();
        return hr;
    }
    // Only now that the file is known to be ours may its header and modes
    // change; SQLite gives new journal files the database's mode.
    Narrow(*folder, base);
    Exec(db, "PRAGMA journal_mode = WAL");
    Exec(db, "PRAGMA synchronous = FULL");
    *out = db;
    return S_OK;
}

void TouchChangeMarker(const StoreFolder& folder, const std::string& name)
{
    // Never blocks: a FIFO without a reader fails at once, one with a reader
    // is closed again.
    const int fd = ZELK_OpenPrivate(folder.Name(name).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return;
    // A umask narrows what open creates; the marker must stay writable.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()
        && (st.st_mode & 07777) != ZELK_PRIVATE_FILE_MODE)
        fchmod(fd, ZELK_PRIVATE_FILE_MODE);
    close(fd);
}

}  // namespace kestrin::keystore::detail

// SQLite connection, statements and transactions of the key store.
#include "db.h"

#include <cerrno>

namespace kestrin::keystore::detail {

HRESULT SqliteResult(int rc, sqlite3* db)
{
    // Extended codes carry the primary code in their low byte: SQLITE_IOERR_WRITE, 778, is 10 + 3
    // * 256 and masks to 10.
    const int primary = rc & 0xff;
    // An error number not listed here falls through to the primary code: SQLITE_CANTOPEN with
    // EMFILE ends as KEYSTORE_E_DATABASE.
    if (db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY)) {
        switch (sqlite3_system_errno(db)) {
        case ENOSPC:
        case EDQUOT:
            return KEYSTORE_E_DISK_FULL;
        case EROFS:
        case EACCES:
        case EPERM:
            return KEYSTORE_E_READ_ONLY;
        default:
            break;
        }
    }
    switch (primary) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return S_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return KEYSTORE_E_BUSY;
    case SQLITE_NOMEM:
        return E_OUTOFMEMORY;
    case SQLITE_FULL:
        return KEYSTORE_E_DISK_FULL;
    case SQLITE_READONLY:
        return KEYSTORE_E_READ_ONLY;
    case SQLITE_NOTADB:
        return KEYSTORE_E_NOT_DATABASE;
    case SQLITE_TOOBIG:
        return E_INVALIDARG;
    default:
        return KEYSTORE_E_DATABASE;
    }
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

HRESULT Statement::Prepare(sqlite3* db, const char* sql)
{
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    // A bind that failed on the previous statement must not make the new one fail.
    bindError_ = SQLITE_OK;
    return SqliteResult(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), db);
}

void Statement::Bind(int index, std::span<const uint8_t> blob)
{
    // An empty blob still binds a (zero-length) value, never NULL.
    static const uint8_t kEmpty = 0;
    int rc = sqlite3_bind_blob64(stmt_, index, blob.empty() ? &kEmpty : blob.data(), blob.size(), SQLITE_STATIC);
    // The first failure is kept for Step to report, so callers need not check each Bind. After a
    // failed Prepare stmt_ is null, and SQLite answers SQLITE_MISUSE here.
    if (bindError_ == SQLITE_OK)
        bindError_ = rc;
}

void Statement::Bind(int index, std::string_view text)
{
    int rc =
        sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (bindError_ == SQLITE_OK)
        bindError_ = rc;
}

void Statement::Bind(int index, int64_t value)
{
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (bindError_ == SQLITE_OK)
        bindError_ = rc;
}

HRESULT Statement::Step()
{
    // The statement never runs with a parameter that was not bound; an index out of range ends as
    // KEYSTORE_E_DATABASE.
    if (bindError_ != SQLITE_OK)
        return SqliteResult(bindError_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return S_OK;
    // SUCCEEDED holds for S_FALSE too, so a caller that needs a row must compare with S_OK.
    if (rc == SQLITE_DONE)
        return S_FALSE;
    return SqliteResult(rc, sqlite3_db_handle(stmt_));
}

void Statement::Reset()
{
    // Bindings and bindError_ outlive the reset: bound memory must still be valid at the next
    // Step.
    sqlite3_reset(stmt_);
}

std::span<const uint8_t> Statement::Blob(int column) const
{
    // The view points into SQLite's memory and ends with the next Step, Reset or Prepare. NULL and
    // a zero-length blob both come back empty.
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n <= 0)
        return {};
    return {static_cast<const uint8_t*>(p), static_cast<size_t>(n)};
}

std::string_view Statement::Text(int column) const
{
    // Asked for before the length, since SQLite may convert the value to text here and so change
    // its size.
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n <= 0)
        return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

int64_t Statement::Int(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

HRESULT Statement::Sha1At(int column, Fingerprint* out) const
{
    auto blob = Blob(column);
    // A NULL column counts as size 0 and is refused as well; `out` is then left as it was.
    if (blob.size() != out->size())
        return KEYSTORE_E_DATABASE;
    std::copy(blob.begin(), blob.end(), out->begin());
    return S_OK;
}

HRESULT Exec(sqlite3* db, const char* sql)
{
    return SqliteResult(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db);
}

Transaction::~Transaction()
{
    if (open_)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

HRESULT Transaction::Begin()
{
    // Takes the write lock at once, so a busy store is reported here and not halfway through the
    // writes.
    HRESULT hr = Exec(db_, "BEGIN IMMEDIATE");
    open_ = SUCCEEDED(hr);
    return hr;
}

HRESULT Transaction::BeginRead()
{
    // Plain BEGIN takes no lock yet: the state seen is fixed by the first read after it.
    HRESULT hr = Exec(db_, "BEGIN");
    open_ = SUCCEEDED(hr);
    return hr;
}

HRESULT Transaction::Commit()
{
    HRESULT hr = Exec(db_, "COMMIT");
    // After a failed COMMIT open_ stays set, so the destructor still rolls back.
    if (SUCCEEDED(hr))
        open_ = false;
    return hr;
}

}  // namespace kestrin::keystore::detail

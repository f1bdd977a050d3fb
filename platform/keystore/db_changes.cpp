// The commit watch over SQLite's mapping of the WAL index.
#include "db_changes.h"

#include "db.h"

namespace kestrin::keystore::detail {
namespace {

// The size of the index's regions, by the WAL-index format: the first holds
// the header.
constexpr int kIndexRegionSize = 32768;

bool InWalMode(sqlite3* db)
{
    Statement mode;
    return mode.Prepare(db, "PRAGMA journal_mode") == S_OK && mode.Step() == S_OK && mode.Text(0) == "wal";
}

}  // namespace

void CommitWatch::Attach(sqlite3* db)
{
    // Only an index SQLite has open for the connection is looked at: asked
    // for another's, SQLite's VFS would open one of its own.
    if (header_ != nullptr || !InWalMode(db))
        return;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr
        || file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
        return;
    }
    // Not extended: only a region already mapped is handed out. A read-only
    // mapping serves as well.
    volatile void* region = nullptr;
    const int rc = file->pMethods->xShmMap(file, 0, kIndexRegionSize, 0, &region);
    if ((rc == SQLITE_OK || rc == SQLITE_READONLY) && region != nullptr)
        header_ = static_cast<const uint32_t*>(const_cast<const void*>(region));
}

bool CommitWatch::Read(Header* out) const
{
    if (header_ == nullptr)
        return false;
    for (size_t i = 0; i < out->size(); ++i)
        (*out)[i] = __atomic_load_n(header_ + i, __ATOMIC_ACQUIRE);
    return true;
}

bool CommitWatch::Unchanged(const Header& now) const
{
    // Nothing taken in yet, or being written.
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before == 0 || (before & 1) != 0)
        return false;
    bool same = true;
    for (size_t i = 0; i < now.size(); ++i)
        same = same && taken_[i].load(std::memory_order_relaxed) == now[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    return same && sequence_.load(std::memory_order_relaxed) == before;
}

void CommitWatch::TakenIn(const Header& read)
{
    const uint64_t before = sequence_.load(std::memory_order_relaxed);
    sequence_.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < read.size(); ++i)
        taken_[i].store(read[i], std::memory_order_relaxed);
    sequence_.store(before + 2, std::memory_order_release);
}

}  // namespace kestrin::keystore::detail

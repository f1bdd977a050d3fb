// The commit watch over SQLite's mapping of the WAL index.
#include "db_changes.h"

#include <thread>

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
    if (header_.load(std::memory_order_relaxed) != nullptr || !InWalMode(db))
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
        header_.store(static_cast<const uint32_t*>(const_cast<const void*>(region)), std::memory_order_seq_cst);
}

void CommitWatch::Detach()
{
    // Sequentially consistent on both sides: a look either counted itself
    // before the pointer went, and is waited for, or finds no pointer.
    header_.store(nullptr, std::memory_order_seq_cst);
    while (readers_.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    // No header of SQLite's is all zeros (its first word is the format's
    // version), so nothing matches until the next one is taken in.
    Take(Header {});
}

bool CommitWatch::Read(Header* out) const
{
    readers_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t* header = header_.load(std::memory_order_seq_cst);
    if (header != nullptr) {
        for (size_t i = 0; i < out->size(); ++i)
            (*out)[i] = __atomic_load_n(header + i, __ATOMIC_ACQUIRE);
    }
    readers_.fetch_sub(1, std::memory_order_release);
    return header != nullptr;
}

bool CommitWatch::Unchanged(const Header& now) const
{
    // Nothing taken in yet, or being written.
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before == 0 || (before & 1) != 0)
        return false;
    // Acquire on each word: a word of a later write brings that write's odd
    // sequence with it, so the check below sees the sequence moved.
    bool same = true;
    for (size_t i = 0; i < now.size(); ++i)
        same = taken_[i].load(std::memory_order_acquire) == now[i] && same;
    return same && sequence_.load(std::memory_order_relaxed) == before;
}

void CommitWatch::TakenIn(const Header& read)
{
    Take(read);
}

void CommitWatch::Take(const Header& header)
{
    const uint64_t before = sequence_.load(std::memory_order_relaxed);
    sequence_.store(before + 1, std::memory_order_relaxed);
    // Release on each word keeps the odd sequence ahead of it.
    for (size_t i = 0; i < header.size(); ++i)
        taken_[i].store(header[i], std::memory_order_release);
    sequence_.store(before + 2, std::memory_order_release);
}

}  // namespace kestrin::keystore::detail

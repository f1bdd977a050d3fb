// The table of held folders, kept in a VFS entry of SQLite's list.
#include "held_folders.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zelk_fd.h"

namespace kestrin::keystore::detail {
namespace {

constexpr char kTableName[] = "kestrin-held-folders";

// Plain data only: every copy of this code in the process reads and writes
// it, and none may depend on another copy's code staying loaded.
struct Entry {
    dev_t dev;
    ino_t ino;
    int fd;
    unsigned holders;
};

struct Table {
    sqlite3_vfs vfs;  // a copy of the unix VFS, so the entry serves if named
    char name[sizeof kTableName];
    Entry* entries;
    size_t count;
    size_t capacity;
};

// With SQLite's first application mutex held. Made when the first folder is
// held, and in SQLite's list as long as any folder is.
Table* TheTable()
{
    if (sqlite3_vfs* found = sqlite3_vfs_find(kTableName))
        return static_cast<Table*>(found->pAppData);
    sqlite3_vfs* base = sqlite3_vfs_find("unix");
    if (base == nullptr)
        return nullptr;
    auto* table = static_cast<Table*>(std::calloc(1, sizeof(Table)));
    if (table == nullptr)
        return nullptr;
    table->vfs = *base;
    table->vfs.pNext = nullptr;
    std::memcpy(table->name, kTableName, sizeof kTableName);
    table->vfs.zName = table->name;
    table->vfs.pAppData = table;
    if (sqlite3_vfs_register(&table->vfs, 0) != SQLITE_OK) {
        std::free(table);
        return nullptr;
    }
    return table;
}

// Not handled at a fork (see fork_handled.h): it is SQLite's, shared by every
// copy of this code in the process, and held only while a store opens or
// closes its folder, around SQLite's own lock of its file systems' list.
class TableLock {
public:
    TableLock() : mutex_(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1)) { sqlite3_mutex_enter(mutex_); }
    ~TableLock() { sqlite3_mutex_leave(mutex_); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

}  // namespace

int HoldFolder(int fd, const struct stat& info)
{
    runtime::Fd opened(fd);
    if (sqlite3_initialize() != SQLITE_OK)
        return -1;
    TableLock lock;
    Table* table = TheTable();
    if (table == nullptr)
        return -1;
    for (size_t i = 0; i < table->count; ++i) {
        Entry& entry = table->entries[i];
        if (entry.dev == info.st_dev && entry.ino == info.st_ino) {
            ++entry.holders;
            return entry.fd;
        }
    }
    if (table->count == table->capacity) {
        const size_t capacity = table->capacity == 0 ? 4 : table->capacity * 2;
        auto* grown = static_cast<Entry*>(std::realloc(table->entries, capacity * sizeof(Entry)));
        if (grown == nullptr)
            return -1;
        table->entries = grown;
        table->capacity = capacity;
    }
    table->entries[table->count++] = Entry {info.st_dev, info.st_ino, fd, 1};
    return opened.release();
}

void ReleaseFolder(int fd)
{
    if (fd < 0)
        return;
    TableLock lock;
    Table* table = TheTable();
    for (size_t i = 0; table != nullptr && i < table->count; ++i) {
        Entry& entry = table->entries[i];
        if (entry.fd != fd)
            continue;
        // Closed under the lock: no one is handed the number meanwhile.
        if (--entry.holders == 0) {
            close(entry.fd);
            entry = table->entries[--table->count];
        }
        // The last held folder takes the table along: it leaves nothing
        // behind once the modules that used it are unloaded.
        if (table->count == 0) {
            sqlite3_vfs_unregister(&table->vfs);
            std::free(table->entries);
            std::free(table);
        }
        return;
    }
}

}  // namespace kestrin::keystore::detail

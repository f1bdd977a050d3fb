// Whether the database may have been committed to since a state the store
// has taken in, told without a system call or a lock. SQLite keeps the
// header of its WAL index at the start of the "-shm" file, which every
// connection of every process maps, and rewrites it in every commit before
// the commit returns; a header as it was when last taken in means nothing was
// committed since. Signers ask this before every key they use, so that
// SQLite's own check, with its file locks, runs only after a commit.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrin::keystore::detail {

class CommitWatch {
public:
    // The header's 48 bytes (its first copy), as words.
    using Header = std::array<uint32_t, 12>;

    CommitWatch() = default;
    CommitWatch(const CommitWatch&) = delete;
    CommitWatch& operator=(const CommitWatch&) = delete;

    // With the connection's lock held, once the connection has read the
    // database in WAL mode (SQLite has mapped the index then). Without that
    // mapping the watch stays off and every look reports a possible commit.
    void Attach(sqlite3* db);

    // With the connection's lock held, before the connection is closed: the
    // watch goes off, waits for looks that still read the mapping and
    // forgets the header taken in.
    void Detach();

    // The header now; false while the watch is off.
    bool Read(Header* out) const;
    // Whether `now` is the header taken in last.
    bool Unchanged(const Header& now) const;
    // With the connection's lock held: the store has taken in every commit
    // up to the one that wrote `read`, a header read before the store looked.
    void TakenIn(const Header& read);

private:
    // Writes the sequence lock's words.
    void Take(const Header& header);

    std::atomic<const uint32_t*> header_ {nullptr};  // in SQLite's mapping of the index
    // Looks reading through header_ now; Detach waits for them.
    mutable std::atomic<unsigned> readers_ {0};
    // A sequence lock over taken_: odd while it is written. Acquire and
    // release sit on the words themselves, so that no fence is needed.
    std::atomic<uint64_t> sequence_ {0};
    std::array<std::atomic<uint32_t>, 12> taken_ {};
};

}  // namespace kestrin::keystore::detail

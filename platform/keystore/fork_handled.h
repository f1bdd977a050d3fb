// The key store's locks that a forked child of a client program may take (a
// store object, the watch of its path or the notifier it shares with the
// parent's threads), registered with the fork handler of the deliverable the
// store is linked into (see qev_fork.h). The store is linked as well into
// programs that have no registrations at all (its tool, a test's child): there
// nothing is registered, and nothing of the process is handled at a fork.
//
// SQLite's locks are its own, as OpenSSL's are: it has no fork handler. A
// store's connection is used only under the store's lock, registered, so no
// thread of the parent is inside it at a fork; SQLite's process-wide locks
// (its allocator's, its file systems' list) a child that opens a store of its
// own may find held, as it may OpenSSL's. Two more are taken only around
// work on that list and so share its case: the lock of the held folders'
// table (SQLite's, and taken by every copy of this code in the process,
// which is why no copy registers it: the handler would find it held by its
// own first registration and wait for ever) and the guard of the pinned
// VFS's registration (a function-local static), made at the process's first
// store.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "qev_fork.h"

namespace kestrin::keystore::detail {

class ForkHandled {
public:
    // For std::mutex, std::recursive_mutex and std::shared_mutex.
    template <class L>
    explicit ForkHandled(L& lock);
    ~ForkHandled();
    ForkHandled(const ForkHandled&) = delete;
    ForkHandled& operator=(const ForkHandled&) = delete;

    // Taken at a fork by the deliverable's fork handler; false in a program
    // without registrations, which takes and frees the lock itself if it must.
    bool Registered() const { return handled_.has_value(); }

private:
    std::optional<ZELK_ForkHandled> handled_;
};

}  // namespace kestrin::keystore::detail

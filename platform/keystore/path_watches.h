// The watches of the stores' paths: one per store file in the process, each
// store object of that file a listener of it (see qev_keystore_watch.h).
#pragma once

#include <cstddef>

#include "qev_keystore_watch.h"

namespace kestrin::keystore::detail {

// The process's watches: the crypto library's where the process has one,
// else this copy's own.
const SEC_KEYSTORE_WATCH_TABLE& ProcessWatches();

// This copy's own watches, the slots of the table (the crypto library hands
// its copy's to the whole process).
HRESULT JoinWatch(const char* path, const char* folder, const char* base, const SEC_KEYSTORE_LISTENER* listener,
                  void** handle);
void LeaveWatch(void* handle);
void FollowedPath(void* handle, int tell);
size_t WatchLookingCause(void* handle, char* buffer, size_t size);

}  // namespace kestrin::keystore::detail

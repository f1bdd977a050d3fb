// "SEC_KEYSTORE_WATCH_1": the process's watches of the key store's paths,
// whichever deliverable's copy of the key store opens a store.
#include "path_watches.h"
#include "qev_keystore_watch.h"
#include "qev_tables.h"

namespace {

using namespace kestrin::keystore::detail;

HRESULT sec_keystore_watch_get_info(const char** table, const char** module, const char** description)
{
    return qev_fill_info(table, module, description, SEC_KEYSTORE_WATCH_API, "watches of the key store's paths");
}

QevTable<5> s_table(SEC_KEYSTORE_WATCH_API, &sec_keystore_watch_get_info,
                    {{1, qev_slot(&JoinWatch)},
                     {2, qev_slot(&LeaveWatch)},
                     {3, qev_slot(&FollowedPath)},
                     {4, qev_slot(&WatchLookingCause)}});

}  // namespace

// The library's own copy of the key store joins them directly.
const SEC_KEYSTORE_WATCH_TABLE* ZELK_ProcessKeyStoreWatches()
{
    return reinterpret_cast<const SEC_KEYSTORE_WATCH_TABLE*>(s_table.table());
}

// This deliverable's way to the crypto library's watches of the key store's
// paths (see qev_keystore_watch.h).
#include "qev_keystore_watch.h"
#include "zelk_module.h"

const SEC_KEYSTORE_WATCH_TABLE* ZELK_ProcessKeyStoreWatches()
{
    API_COMMON* table = nullptr;
    if (FAILED(ZELK_GetAPI(nullptr, SEC_KEYSTORE_WATCH_API, &table)) || table == nullptr)
        return nullptr;
    return ZELK_ApiCast<SEC_KEYSTORE_WATCH_TABLE>(table);
}

// This deliverable's way to the crypto library's lock over the walks of the
// user and group databases (see qev_accounts.h).
#include "qev_accounts.h"
#include "zelk_module.h"

const SEC_ACCOUNTS_TABLE* ZELK_ProcessAccountsTable()
{
    API_COMMON* table = nullptr;
    if (FAILED(ZELK_GetAPI(nullptr, SEC_ACCOUNTS_API, &table)) || table == nullptr)
        return nullptr;
    return ZELK_ApiCast<SEC_ACCOUNTS_TABLE>(table);
}

// "SEC_ACCOUNTS_1": the process's one lock over the walks of the user and
// group databases, whichever deliverable walks them.
#include <mutex>

#include "qev_accounts.h"
#include "qev_fork.h"
#include "qev_tables.h"

namespace {

std::mutex s_walk;
ZELK_ForkHandled s_walkForked(s_walk);

HRESULT sec_accounts_get_info(const char** table, const char** module, const char** description)
{
    return qev_fill_info(table, module, description, SEC_ACCOUNTS_API, "walks of the user and group databases");
}

void sec_accounts_lock()
{
    s_walk.lock();
}

void sec_accounts_unlock()
{
    s_walk.unlock();
}

QevTable<3> s_table(SEC_ACCOUNTS_API, &sec_accounts_get_info,
                    {{1, qev_slot(&sec_accounts_lock)}, {2, qev_slot(&sec_accounts_unlock)}});

}  // namespace

// The library's own copies of the walking code (the key store's) take the
// lock directly.
const SEC_ACCOUNTS_TABLE* ZELK_ProcessAccountsTable()
{
    return reinterpret_cast<const SEC_ACCOUNTS_TABLE*>(s_table.table());
}

// "SEC_FORK_1": the process's one fork handler over the locks a forked child
// may take, whichever deliverable holds them (see qev_fork.h).
#include "qev_fork.h"
#include "qev_tables.h"

namespace {

HRESULT sec_fork_get_info(const char** table, const char** module, const char** description)
{
    return qev_fill_info(table, module, description, SEC_FORK_API, "locks taken over a fork");
}

QevTable<3> s_table(SEC_FORK_API, &sec_fork_get_info,
                    {{1, qev_slot(&ZELK_ForkRegistry::Add)}, {2, qev_slot(&ZELK_ForkRegistry::Remove)}});

}  // namespace

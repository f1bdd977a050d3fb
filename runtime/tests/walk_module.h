// The table "zelktest.walk.1" that the test modules zelktestwalka and
// zelktestwalkb offer, and (with ZELKTEST_WALK_NAME defined) its
// implementation: each module carries its own copy of the private-folder
// checks, compiled as every module compiles them.
#pragma once

#include <sys/types.h>

#include "qevcrypto.h"

struct ZELKTEST_WALK_TABLE : API_COMMON {
    // Asks `times` times whether the group `gid` has `owner` alone as its
    // member; counts[0] the verdicts "only the user", counts[1] "someone
    // else too", counts[2] "unreadable".
    void (*walk)(gid_t gid, uid_t owner, int times, int counts[3]);
};

#ifdef ZELKTEST_WALK_NAME

#include "zelk_module.h"
#include "zelk_private_files.h"

namespace {

HRESULT get_info(const char** table, const char** module, const char** description)
{
    if (table)
        *table = "zelktest.walk.1";
    if (module)
        *module = ZELKTEST_WALK_NAME;
    if (description)
        *description = "walks of the group database";
    return S_OK;
}

void walk(gid_t gid, uid_t owner, int times, int counts[3])
{
    for (int i = 0; i < times; ++i) {
        switch (ZELK_GroupMembersOf(gid, owner)) {
        case ZELK_GroupMembers::OwnerAlone:
            ++counts[0];
            break;
        case ZELK_GroupMembers::Others:
            ++counts[1];
            break;
        case ZELK_GroupMembers::Unreadable:
            ++counts[2];
            break;
        }
    }
}

ZELKTEST_WALK_TABLE s_table = {{&get_info}, &walk};
CZELK_API s_api(ZELKTEST_WALK_NAME, "zelktest.walk.1", &s_table);

}  // namespace

#endif

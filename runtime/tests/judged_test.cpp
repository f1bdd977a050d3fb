// What a refusal of another user's file says the user can do about it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zelk_private_files.h"

namespace {

// Another user's file in a sticky folder (as /tmp) is theirs to remove: the
// user is not told to replace it; in a folder of the user's own it is.
TEST(Judged, AnotherUsersFileIsReplacedOnlyWhereTheUserCanRemoveIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to users of no name";
    constexpr uid_t kUser = 4243;
    constexpr uid_t kOther = 4242;
    char made[] = "/tmp/kestrin-judged-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string folder = made;
    const std::string file = folder + "/krb5cc_4243";
    std::ofstream(file) << "theirs\n";
    ASSERT_EQ(chown(file.c_str(), kOther, kOther), 0);
    struct Case {
        const char* name;
        uid_t folderOwner;
        mode_t folderMode;
        const char* advice;
    };
    const Case cases[] = {
        {"root's sticky folder", 0, 01777, "; only that user or root can remove it"},
        {"the user's own folder", kUser, 0700, "; replace it with one of this user's own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        EXPECT_EQ(ZELK_UntrustedCause(file, file, kUser, ZELK_PathFault::Changeable),
                  "it belongs to another user, " + ZELK_UserText(kOther) + c.advice);
    }
    std::remove(file.c_str());
    rmdir(folder.c_str());
}

}  // namespace

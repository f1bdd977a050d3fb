// The walks of the user and group databases, one at a time in the whole
// process: two modules that each carry their own copy of the private-folder
// checks ask at once about a group whose second entry lists another user.
// The databases' enumeration is one per process, so a walk that another
// deliverable's walk interleaves with misses entries. Needs root, for a
// group database of the test's own in a mount namespace.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime_test_util.h"
#include "walk_module.h"
#include "zelk_module.h"

namespace {

constexpr const char* kGidVariable = "KESTRIN_WALK_GID";
constexpr int kWalksPerModule = 2000;

// Inside the mount namespace that GroupWalk below makes, with its copy of
// the system's folder of settings, holding its group database, bound over
// the system's.
TEST(GroupWalkInside, TwoModulesWalkAtOnce)
{
    const char* gid = std::getenv(kGidVariable);
    if (gid == nullptr)
        GTEST_SKIP() << "run by GroupWalk.TwoModulesAtOnceEachReadEveryEntryOfTheGid";
    ASSERT_EQ(ZELK_Initialize(), S_OK);
    const ZELKTEST_WALK_TABLE* modules[2] = {};
    const char* names[2] = {"zelktestwalka", "zelktestwalkb"};
    for (int i = 0; i < 2; ++i) {
        API_COMMON* table = nullptr;
        ASSERT_EQ(ZELK_GetAPI(names[i], "zelktest.walk.1", &table), S_OK) << names[i];
        modules[i] = ZELK_ApiCast<ZELKTEST_WALK_TABLE>(table);
    }
    const gid_t group = static_cast<gid_t>(std::strtoul(gid, nullptr, 10));
    int counts[2][3] = {};
    std::thread a([&] { modules[0]->walk(group, 0, kWalksPerModule, counts[0]); });
    std::thread b([&] { modules[1]->walk(group, 0, kWalksPerModule, counts[1]); });
    a.join();
    b.join();
    const int alone = counts[0][0] + counts[1][0];
    const int others = counts[0][1] + counts[1][1];
    const int unreadable = counts[0][2] + counts[1][2];
    std::printf("verdicts of %d: only the user %d, someone else too %d, unreadable %d\n", 2 * kWalksPerModule, alone,
                others, unreadable);
    EXPECT_EQ(alone, 0);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(others, 2 * kWalksPerModule);
    EXPECT_EQ(ZELK_Finalize(), S_OK);
}

// Quoted for sh.
std::string Word(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

TEST(GroupWalk, TwoModulesAtOnceEachReadEveryEntryOfTheGid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a group database of the test's own needs root";
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    // A gid that the system's database does not have.
    gid_t gid = 60999;
    while (getgrgid(gid) != nullptr)
        --gid;
    // The system's entries, then the user (root) listed alone in the first
    // entry of the gid, 3,000 other groups, and a second entry of the gid
    // that lists another user: login gives that user the gid as well.
    // The whole folder is bound, not the one file: a file that another
    // process replaces (useradd, by a rename) takes a mount on it away.
    TempDir folder;
    const std::string etc = folder.path() + "/etc";
    // A temporary file that another process removes while it is copied
    // fails the copy, and is not needed here.
    const int copied = std::system(("cp -a /etc/. " + Word(etc) + " 2>/dev/null").c_str());
    ASSERT_EQ(access((etc + "/passwd").c_str(), R_OK), 0) << "cp: " << copied;
    const std::string file = etc + "/group";
    {
        std::ifstream system("/etc/group");
        std::ostringstream database;
        database << system.rdbuf();
        database << "kwalkown:x:" << gid << ":root\n";
        for (int i = 0; i < 3000; ++i)
            database << "kwalk" << i << ":x:" << 20000 + i << ":kwalkmember" << i << "\n";
        database << "kwalktwin:x:" << gid << ":kwalkother\n";
        std::ofstream(file) << database.str();
    }
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const std::string inside =
        Word(test_program_dir() + "/runtime_accounts_tests") + " --gtest_filter=GroupWalkInside.*";
    const std::string command = std::string(kGidVariable) + "=" + std::to_string(gid) + " unshare -m sh -c "
                                + Word("mount --bind " + Word(etc) + " /etc && exec " + inside) + " 2>&1";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, run)) > 0)
        output.append(buffer, n);
    const int status = pclose(run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    const size_t said = output.find("verdicts of ");
    ASSERT_NE(said, std::string::npos) << output;
    std::printf("%s", output.substr(said, output.find('\n', said) + 1 - said).c_str());
}

}  // namespace

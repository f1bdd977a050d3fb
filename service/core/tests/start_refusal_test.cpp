// KestrinClient refused because a folder above the key store can be written
// by a group with another member: the line names that group and member as
// the group database has them, whatever they hold reaches the terminal
// escaped, and however long they are the line is whole, with what to do at
// its end, exactly as the key-store tool prints the same message. Needs
// root, for a group database of the test's own in a mount namespace (the
// tools that edit the real one refuse such names).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "runtime_test_util.h"
#include "test_process.h"

namespace kestrin::service::test {
namespace {

using kestrin::testsupport::RunProgram;

// Whether `text` holds a control character anywhere but at its end.
bool HoldsControls(const std::string& text)
{
    for (size_t at = 0; at + 1 < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

TEST(StartRefusal, NamesFromTheGroupDatabaseReachTheTerminalEscapedAndWholeAsTheToolPrintsThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a group database of the test's own needs root";
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    TempDir dir;
    const std::string home = dir.path() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    for (const char* sub : {"/run", "/config", "/state"})
        ASSERT_EQ(mkdir((home + sub).c_str(), 0700), 0);
    // A gid that the system's database does not have.
    gid_t gid = 60998;
    while (getgrgid(gid) != nullptr)
        --gid;
    // XDG_DATA_HOME in a folder that group may write.
    const std::string shared = dir.path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
    const std::string data = shared + "/data";
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    const std::map<std::string, std::string> env = {
        {"HOME", home},
        {"XDG_RUNTIME_DIR", home + "/run"},
        {"XDG_DATA_HOME", data},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_STATE_HOME", home + "/state"},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"DBUS_SESSION_BUS_ADDRESS", kestrin::testsupport::kNoSessionBus},
    };
    struct Case {
        const char* name;
        std::string group;   // the name of the gid's entry
        std::string member;  // its other member
        std::string shown;   // what the line shows of them
    };
    const std::string longName(10000, 'g');
    const Case cases[] = {
        // The name sets the terminal's colour and title, the member clears
        // the screen.
        {"controls", "\x1b[31mred\x1b]0;owned\x07", "\x1b[2Jwiped",
         "its group \"\\x1B[31mred\\x1B]0;owned\\x07\" (gid " + std::to_string(gid)
             + ") lists \"\\x1B[2Jwiped\", who is not this user"},
        // Longer than any line buffer: what to do comes after it.
        {"a 10,000-byte name", longName, "m",
         "its group \"" + longName + "\" (gid " + std::to_string(gid) + ") lists \"m\", who is not this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.path() + "/group";
        {
            std::ifstream system("/etc/group");
            std::ostringstream database;
            database << system.rdbuf();
            database << c.group << ":x:" << gid << ":root," << c.member << "\n";
            std::ofstream(file) << database.str();
        }
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        // Both outputs of `program` with `argument`, run where the test's
        // group database stands for the system's: in a copy of /etc bound
        // over it. The whole folder is bound, not the one file: a file that
        // another process replaces by a rename (useradd) takes a mount on it
        // away. A temporary file that goes while it is copied is not needed.
        const std::string etc = dir.path() + "/etc";
        const auto run = [&](const std::string& program, const std::string& argument, std::string* output) {
            return RunProgram(
                {"unshare", "-m", "sh", "-c",
                 "cp -a /etc/. \"$1\" 2>/dev/null; cp \"$2\" \"$1/group\" && mount --bind \"$1\" /etc && exec "
                 "\"$3\" \"$4\" 2>&1",
                 "sh", etc, file, program, argument},
                env, output);
        };

        std::string tool;
        EXPECT_EQ(run(KESTRIN_KEYSTORE_TOOL, "list", &tool), 1) << tool;
        const std::string start = "kestrin-keystore: ";
        const size_t end = tool.rfind(" (0x");
        ASSERT_TRUE(tool.starts_with(start) && end != std::string::npos) << tool;
        const std::string message = tool.substr(start.size(), end - start.size());
        EXPECT_NE(message.find(c.shown), std::string::npos) << tool;
        EXPECT_TRUE(message.ends_with("only root and this user can write")) << tool;

        std::string client;
        EXPECT_EQ(run(test_program_dir() + "/../bin/KestrinClient", "--headless", &client), 1) << client;
        std::printf("%s: KestrinClient's line %zu bytes, the tool's %zu, the client's %s with what to do\n", c.name,
                    client.size(), tool.size(), client.ends_with("this user can write\n") ? "ends" : "does not end");
        ASSERT_TRUE(message.starts_with("Key store ")) << message;
        EXPECT_EQ(client, "KestrinClient: the key store " + message.substr(10) + "\n");
        EXPECT_FALSE(HoldsControls(client)) << client;
        EXPECT_FALSE(HoldsControls(tool)) << tool;
    }
}

}  // namespace
}  // namespace kestrin::service::test

// The tool run as an unprivileged user beside files and folders of another
// user (root): a store folder or a file beside the store that is not the
// user's own is refused with one line naming it, and the change marker is
// the user's 0600 whatever the umask. Needs root, to switch users.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "pki.h"

namespace kestrin::keystore::test {
namespace {

// Any user without a session here; its folders are made per run.
constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54321;

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class OtherUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running the tool as another user needs root";
        if (!Shell("command -v setpriv"))
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        ASSERT_EQ(chmod(temp_.path().c_str(), 0711), 0);
        Pki::Get().MakeEndEntity("carol", "ec", "Carol Other", "clientAuth");
        Pki::Get().ExportPkcs12("carol-other", "carol", "Carol", false);
        std::filesystem::copy_file(Pki::Get().Path("carol-other.p12"), P12());
        const std::string password = "secret\n";
        WriteFile(Password(), {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
        ASSERT_EQ(chmod(P12().c_str(), 0644), 0);
        ASSERT_EQ(chmod(Password().c_str(), 0644), 0);
        if (!Shell("setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kGroup)
                   + " --clear-groups test -x " + ToolProgram()))
            GTEST_SKIP() << "the user " << kUser << " cannot run " << ToolProgram();
    }

    std::string P12() const { return temp_.path() + "/carol.p12"; }
    std::string Password() const { return temp_.path() + "/password"; }

    // A folder of the user's own for XDG_DATA_HOME.
    std::string UserFolder(const std::string& name)
    {
        const std::string folder = temp_.path() + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        EXPECT_EQ(chown(folder.c_str(), kUser, kGroup), 0);
        return folder;
    }

    // Runs `commands` (the tool is "$TOOL") as the user, with XDG_DATA_HOME
    // at `data`, bounded in time so that a tool that hangs fails; the exit
    // status, standard output and error together in `output`.
    int AsUser(const std::string& data, const std::string& commands, std::string* output)
    {
        const std::string command = "cd " + temp_.path() + " && HOME=" + data + " XDG_DATA_HOME=" + data
                                    + " TOOL=" + ToolProgram() + " timeout 60 setpriv --reuid=" + std::to_string(kUser)
                                    + " --regid=" + std::to_string(kGroup) + " --clear-groups sh -c "
                                    + ShellWord(commands) + " 2>&1 </dev/null";
        output->clear();
        return ShellOutput(command, output);
    }

    std::string Import() const { return "\"$TOOL\" import " + P12() + " --password-file " + Password(); }

    TempDir temp_;
};

TEST_F(OtherUserTest, AStoreFolderOrFileOfAnotherUserIsRefused)
{
    // XDG_DATA_HOME in a shared sticky folder where another user made
    // "kestrin" first, open to all.
    const std::string shared = temp_.path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir((shared + "/kestrin").c_str(), 0700), 0);
    ASSERT_EQ(chmod((shared + "/kestrin").c_str(), 0777), 0);
    std::string output;
    EXPECT_EQ(AsUser(shared, Import(), &output), 1) << output;
    EXPECT_NE(output.find("\"" + shared + "/kestrin\" is not a private folder of this user"), std::string::npos)
        << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_FALSE(std::filesystem::exists(shared + "/kestrin/keystore.db"));

    // In the user's own folder, what another user (root) put beside the store.
    struct Case {
        const char* name;
        const char* suffix;
        const char* plant;  // shell commands run as root on $F
        const char* why;
    };
    const Case cases[] = {
        {"a -wal of another user", "-wal", "printf planted > \"$F\" && chmod 0666 \"$F\"", "belongs to another user"},
        {"a -shm that is a link", "-shm", "ln -s /dev/null \"$F\"", "is a symbolic link"},
        {"a marker that is a FIFO", "-changed", "rm -f \"$F\" && mkfifo -m 0666 \"$F\"", "is not a regular file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = UserFolder("user" + std::to_string(n++));
        ASSERT_EQ(AsUser(data, "\"$TOOL\" list", &output), 0) << output;
        const std::string file = data + "/kestrin/keystore.db" + c.suffix;
        ASSERT_TRUE(Shell("F=" + ShellWord(file) + " && " + c.plant));
        EXPECT_EQ(AsUser(data, Import(), &output), 1) << output;
        EXPECT_NE(output.find("\"" + file + "\" " + c.why), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    }
}

TEST_F(OtherUserTest, TheChangeMarkerIsPrivateWhateverTheUmask)
{
    int n = 0;
    for (const char* mask : {"0277", "0377", "0777"}) {
        SCOPED_TRACE(mask);
        const std::string data = UserFolder("umask" + std::to_string(n++));
        std::string output;
        // Twice: the second import opens the marker again.
        EXPECT_EQ(AsUser(data,
                         std::string("umask ") + mask + " && " + Import() + " && \"$TOOL\" delete Carol && " + Import(),
                         &output),
                  0)
            << output;
        const std::string store = data + "/kestrin/keystore.db";
        EXPECT_EQ(ModeOf(data + "/kestrin"), 0700u);
        EXPECT_EQ(ModeOf(store), 0600u);
        EXPECT_EQ(ModeOf(store + "-changed"), 0600u);
    }
}

}  // namespace
}  // namespace kestrin::keystore::test

// The user's settings file reached through a link in a folder that another
// user's team may write: the user's processes (this program, run as the user
// through setpriv) save and read it through the policy module, as the
// preferences do, while the other user points the link wherever they like.
// Needs root, to switch users.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>

#include "accounts.h"
#include "policy_fixture.h"
#include "zelk_class.h"
#include "zelk_policy_files.h"

namespace kestrin::policy::test {
namespace {

// Users without a session here.
constexpr uid_t kUser = 54321;
constexpr uid_t kOther = 54322;

std::string Plist(unsigned level)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>trace</key><dict>"
           "<key>Level</key><integer>"
           + std::to_string(level) + "</integer></dict>\n</dict>\n</plist>\n";
}

// Runs `command` with /bin/sh; its output, standard error included.
std::string Shell(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    std::array<char, 4096> buffer {};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    *status = pclose(pipe);
    return out;
}

// As `uid` in the group `gid` (`uid` when not given): with no other group,
// or with those the group database gives the user.
std::string AsUser(uid_t uid, gid_t gid = 0, bool groups = false)
{
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid != 0 ? gid : uid)
           + (groups ? " --init-groups " : " --clear-groups ");
}

std::string Owned(const std::string& path, uid_t owner, mode_t mode, gid_t group = 0)
{
    EXPECT_EQ(lchown(path.c_str(), owner, group != 0 ? group : owner), 0) << path;
    if (mode != 0) {
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    return path;
}

class SettingsOfAnotherUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running as another user needs root";
        int status = -1;
        Shell("command -v setpriv", &status);
        if (status != 0)
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        ASSERT_EQ(chmod(m_temp.Path().c_str(), 0711), 0);
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        m_program = self;
        Shell(AsUser(kUser) + "test -x " + m_program, &status);
        if (status != 0)
            GTEST_SKIP() << "the user " << kUser << " cannot run " << m_program;
        m_home = Owned(Made(m_temp / "home"), kUser, 0700);
        Owned(Made(m_home + "/.config"), kUser, 0700);
        Owned(Made(m_home + "/.config/kestrin"), kUser, 0700);
        Owned(Made(m_home + "/dots"), kUser, 0700);
        // The team folder: root's, its group the other user's.
        ASSERT_EQ(mkdir(Team().c_str(), 0775), 0);
        ASSERT_EQ(chown(Team().c_str(), 0, kOther), 0);
        ASSERT_EQ(chmod(Team().c_str(), 0775), 0);
        Owned(Made(Theirs()), kOther, 0755);
    }

    std::string Made(const std::string& folder)
    {
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        return folder;
    }
    std::string Team() const { return m_temp / "team"; }
    std::string Theirs() const { return m_temp / "theirs"; }
    std::string Settings() const { return m_home + "/.config/kestrin/settings.plist"; }
    std::string Dots(const char* name) const { return m_home + "/dots/" + name; }

    void UserFile(const std::string& path, const std::string& bytes, uid_t owner = kUser, mode_t mode = 0600)
    {
        WriteFile(path, bytes);
        Owned(path, owner, mode);
    }

    // A link of the user's (or `owner`'s) at `link` to `target`.
    void Link(const std::string& target, const std::string& link, uid_t owner = kUser)
    {
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
        Owned(link, owner, 0);
    }

    // The other user points the team folder's link at `target`.
    void Repoint(const std::string& target)
    {
        int status = -1;
        const std::string out = Shell(AsUser(kOther) + "sh -c 'ln -s " + target + " " + Team() + "/l2.new && mv -T "
                                          + Team() + "/l2.new " + Team() + "/l2'",
                                      &status);
        ASSERT_EQ(status, 0) << out;
    }

    // Runs the step `step` (SettingsOfAnotherUserStep.Run) as the user, in a
    // process of its own; the lines it said with "@@".
    std::string Step(const char* step)
    {
        int status = -1;
        const std::string out =
            Shell("cd " + m_home + " && HOME=" + m_home + " XDG_CONFIG_HOME=" + m_home
                      + "/.config XDG_CONFIG_DIRS=" + (m_temp / "nosystem") + " KESTRIN_POLICY_STEP=" + step + " "
                      + AsUser(m_user, m_group) + m_program + " --gtest_filter=SettingsOfAnotherUserStep.Run",
                  &status);
        EXPECT_EQ(status, 0) << out;
        std::istringstream lines(out);
        std::string said;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("@@", 0) == 0)
                said += line.substr(2) + "\n";
        return said;
    }

    // Runs `command` with /bin/sh as `uid` in `gid`, with the groups the
    // group database gives that user; its output when it fails.
    std::string As(uid_t uid, gid_t gid, const std::string& command)
    {
        int status = -1;
        const std::string out = Shell(AsUser(uid, gid, true) + "sh -c " + Quoted(command), &status);
        return status == 0 ? std::string() : out + " (" + command + ")";
    }

    static std::string Quoted(const std::string& text)
    {
        std::string quoted = "'";
        for (const char c : text)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }

    TempDir m_temp;
    std::string m_program;
    std::string m_home;
    // Whom Step runs as.
    uid_t m_user = kUser;
    gid_t m_group = kUser;
};

// Whether `path` has an access ACL (named users or groups), or, with
// `inherited`, a default one.
bool HasAcl(const std::string& path, bool inherited = false)
{
    return lgetxattr(path.c_str(), inherited ? "system.posix_acl_default" : "system.posix_acl_access", nullptr, 0) >= 0;
}

// ~/.config/kestrin a link of the user's to a link in the team folder,
// which the other user points at a folder of the user's holding a file of
// the user's, readable by all, named settings.plist: neither a read nor a
// save does anything there (the file keeps its mode, no lock file is made
// beside it) before the way is refused.
TEST_F(SettingsOfAnotherUser, ALinkedConfigurationFolderIsJudgedBeforeAnythingIsDoneInIt)
{
    UserFile(Dots("settings.plist"), Plist(3), kUser, 0644);
    const std::string config = m_home + "/.config/kestrin";
    ASSERT_EQ(rmdir(config.c_str()), 0);
    Link(Team() + "/l2", config);
    Repoint(m_home + "/dots");
    const std::string refused =
        "unreadable 7 it is reached through " + Team() + ", which can be written by its group without the sticky bit";
    std::string said = Step("read");
    EXPECT_EQ(said.rfind("level 0\n" + refused, 0), 0u) << said;
    EXPECT_EQ(ModeOf(Dots("settings.plist")), 0644u);
    said = Step("save");
    EXPECT_EQ(said.rfind("save 0x80070005\n" + refused, 0), 0u) << said;
    EXPECT_EQ(ModeOf(Dots("settings.plist")), 0644u);
    EXPECT_EQ(ReadFile(Dots("settings.plist")), Plist(3));
    EXPECT_NE(access(Dots(".settings.plist.lock").c_str(), F_OK), 0) << "a lock file was left in the user's folder";
    EXPECT_EQ(ModeOf(m_home + "/dots"), 0700u);
}

// A folder the user shares with a teammate by an ACL (setfacl -m, with a
// default ACL so that new files carry it too), the user's settings file
// kept there: the teammate can change it, so it is neither read nor
// written, and the line says who may write. An ACL that lets the teammate
// only read, or that names the user, or a group whose only member is the
// user, changes nothing. Kestrin's own folder and file shared so are the
// user's again once narrowed, their ACLs gone.
TEST_F(SettingsOfAnotherUser, AFolderSharedByAnAclIsTrustedOnlyWhenNoOneElseMayWrite)
{
    if (!Accounts::Available())
        GTEST_SKIP() << "useradd, groupadd and gpasswd (passwd) are not installed";
    int status = -1;
    Shell("command -v setfacl", &status);
    if (status != 0)
        GTEST_SKIP() << "setfacl (acl) is not installed";
    SharingAccounts accounts;
    ASSERT_TRUE(accounts.Make());
    const uid_t user = accounts.user, mate = accounts.mate;
    const gid_t own = accounts.own, mateOwn = accounts.mateOwn, team = accounts.team, alone = accounts.alone;
    m_user = user;
    m_group = own;
    m_home = Owned(Made(m_temp / "acl"), user, 0700, own);
    Owned(Made(m_home + "/.config"), user, 0700, own);
    Owned(Made(m_home + "/.config/kestrin"), user, 0700, own);
    const std::string shared = Owned(Made(m_home + "/shared"), user, 0700, own);
    const std::string file = shared + "/settings.plist";
    UserFile(file, Plist(3), user, 0600);
    ASSERT_EQ(lchown(file.c_str(), user, own), 0);
    ASSERT_EQ(symlink(file.c_str(), Settings().c_str()), 0);
    ASSERT_EQ(lchown(Settings().c_str(), user, own), 0);
    // The teammate may pass through the home folder, and only that.
    const std::string setfacl = As(user, own, "setfacl -m u:" + std::to_string(mate) + ":x " + m_home);
    if (setfacl.find("Operation not supported") != std::string::npos)
        GTEST_SKIP() << "the file system of " << m_temp.Path() << " keeps no ACLs";
    ASSERT_EQ(setfacl, "");
    ASSERT_EQ(Step("read"), "level 3\nreadable\n");

    const std::string by = "unreadable 7 it is reached through " + shared + ", which has an ACL that lets ";
    const std::string advice = "; keep it, and any link to it, under folders that only root and this user can write\n";
    const std::string m = std::to_string(mate);
    const struct {
        std::string acl;
        std::string said;
    } cases[] = {
        {"u:" + m + ":rwx", "level 0\n" + by + "\"" + accounts.Name("m") + "\" (uid " + m + ") write" + advice},
        {"g:" + std::to_string(team) + ":rwx",
         "level 0\n" + by + "group \"" + accounts.Name("team") + "\" (gid " + std::to_string(team)
             + ") write (its group \"" + accounts.Name("team") + "\" (gid " + std::to_string(team) + ") lists \""
             + accounts.Name("m") + "\" (uid " + m + "), who is not this user)" + advice},
        {"u:" + m + ":rx", "level 3\nreadable\n"},
        // The mask lets write, the teammate's entry does not.
        {"u:" + m + ":rx,u:" + std::to_string(user) + ":rwx", "level 3\nreadable\n"},
        {"u:" + std::to_string(user) + ":rwx", "level 3\nreadable\n"},
        {"g:" + std::to_string(alone) + ":rwx", "level 3\nreadable\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acl);
        ASSERT_EQ(As(user, own, "setfacl -b " + shared + " && setfacl -m " + c.acl + " -d -m " + c.acl + " " + shared),
                  "");
        ASSERT_EQ(As(user, own, "setfacl -b " + file + " && setfacl -m " + c.acl + " " + file), "");
        EXPECT_EQ(Step("read"), c.said);
        const bool writes = c.said.rfind("level 0", 0) == 0;
        if (!writes)
            continue;
        // The teammate writes Level 9 in the user's file: it is not read.
        ASSERT_EQ(As(mate, mateOwn, "printf %s " + Quoted(Plist(9)) + " > " + file), "");
        EXPECT_EQ(Step("read"), c.said);
        EXPECT_EQ(Step("save"), "save 0x80070005\n" + c.said.substr(c.said.find('\n') + 1));
        EXPECT_EQ(ReadFile(file), Plist(9));
        WriteFile(file, Plist(3));
    }

    // Kestrin's own folder and file shared with the teammate: narrowed at
    // the next read, and their ACLs dropped, not only masked.
    ASSERT_EQ(As(user, own, "setfacl -b " + shared), "");
    ASSERT_EQ(unlink(Settings().c_str()), 0);
    UserFile(Settings(), Plist(3), user, 0600);
    ASSERT_EQ(lchown(Settings().c_str(), user, own), 0);
    const std::string config = m_home + "/.config/kestrin";
    ASSERT_EQ(As(user, own,
                 "setfacl -m u:" + m + ":rwx -d -m u:" + m + ":rwx " + config + " && setfacl -m u:" + m + ":rw "
                     + Settings()),
              "");
    EXPECT_EQ(Step("read"), "level 3\nreadable\n");
    EXPECT_EQ(ModeOf(config), 0700u);
    EXPECT_EQ(ModeOf(Settings()), 0600u);
    EXPECT_FALSE(HasAcl(config));
    EXPECT_FALSE(HasAcl(config, true));
    EXPECT_FALSE(HasAcl(Settings()));
}

// A link of the user's own, in the user's own folder, to a file kept with
// the user's dotfiles: a save writes that file and keeps the link.
TEST_F(SettingsOfAnotherUser, ALinkThroughTheUsersOwnFoldersIsWrittenThrough)
{
    UserFile(Dots("settings.plist"), Plist(3));
    Link("../../dots/settings.plist", Settings());
    EXPECT_EQ(Step("read"), "level 3\nreadable\n");
    EXPECT_EQ(Step("save"), "save 0x00000000\nreadable\n");
    EXPECT_EQ(RunPython("print(plistlib.load(open('" + Dots("settings.plist") + "', 'rb'))['trace']['Level'])"), "5\n");
    struct stat entry {};
    ASSERT_EQ(lstat(Settings().c_str(), &entry), 0);
    EXPECT_TRUE(S_ISLNK(entry.st_mode));
}

// settings.plist -> <team>/l2 -> ~/dots/settings.plist, the team folder
// root's and writable by the other user's group: whatever l2 leads to, the
// user's file is neither written nor read, and the user is told why.
TEST_F(SettingsOfAnotherUser, ALinkInATeamFolderIsNeitherReadNorWritten)
{
    UserFile(Dots("settings.plist"), Plist(3));
    const std::string authorized = Plist(1) + "ssh-ed25519 AAAA the user's own key\n";
    UserFile(Dots("authorized_keys"), authorized);
    // Theirs, for all to read.
    UserFile(Theirs() + "/settings.plist", Plist(9), kOther, 0644);
    Link(Dots("settings.plist"), Team() + "/l2");
    Link(Team() + "/l2", Settings());
    const std::string refused =
        "unreadable 7 it is reached through " + Team() + ", which can be written by its group without the sticky bit";

    // The link leads to the user's own file: not written all the same.
    std::string said = Step("save");
    EXPECT_EQ(said.rfind("save 0x80070005\n" + refused, 0), 0u) << said;
    EXPECT_EQ(ReadFile(Dots("settings.plist")), Plist(3));

    // The other user points l2 at another file of the user's.
    Repoint(Dots("authorized_keys"));
    said = Step("save");
    EXPECT_EQ(said.rfind("save 0x80070005\n" + refused, 0), 0u) << said;
    EXPECT_EQ(ReadFile(Dots("authorized_keys")), authorized);

    // ... and at a file of their own: nothing of it is read.
    Repoint(Theirs() + "/settings.plist");
    said = Step("read");
    EXPECT_EQ(said.rfind("level 0\n" + refused, 0), 0u) << said;
    EXPECT_EQ(ReadFile(Dots("settings.plist")), Plist(3));
    EXPECT_EQ(ReadFile(Theirs() + "/settings.plist"), Plist(9));

    // ... and flips it between the user's settings and another file of the
    // user's as fast as it can, to land between a save's read and its write.
    Repoint(Dots("settings.plist"));
    Link(Dots("authorized_keys"), Team() + "/l3", kOther);
    // Named before the fork: the child makes system calls only, since the
    // test program may have threads.
    const std::string a = Team() + "/l2";
    const std::string b = Team() + "/l3";
    const pid_t flipper = fork();
    if (flipper == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0)
            _exit(1);
        for (;;)
            renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    ASSERT_GT(flipper, 0);
    for (int i = 0; i < 4; ++i) {
        said = Step("save");
        EXPECT_EQ(said.rfind("save 0x80070005\n" + refused, 0), 0u) << said;
    }
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);
    EXPECT_EQ(ReadFile(Dots("settings.plist")), Plist(3));
    EXPECT_EQ(ReadFile(Dots("authorized_keys")), authorized);
}

}  // namespace

// One step of the user's, run by the tests above in a process of the user:
// "save" sets trace/Level to 5 as the preferences do, "read" reads it; both
// then say whether the user's settings file is said to be unreadable, and
// why.
TEST(SettingsOfAnotherUserStep, Run)
{
    const char* step = std::getenv("KESTRIN_POLICY_STEP");
    if (step == nullptr)
        GTEST_SKIP() << "a step of the tests above, run by them";
    ASSERT_EQ(ZELK_Initialize(), S_OK);
    {
        Policy trace;
        ASSERT_EQ(ZELK_PolOpen("trace", &trace), S_OK);
        if (std::string(step) == "save")
            printf("@@save 0x%08X\n", static_cast<unsigned>(trace->SetDWORD("Level", 5)));
        else
            printf("@@level %u\n", trace->GetDWORD("Level"));
        IPolicyFiles* files = nullptr;
        ASSERT_EQ(
            ZELK_CreateObject("zelkpolicy", "zelk.policy.files", IID_IPolicyFiles, reinterpret_cast<void**>(&files)),
            S_OK);
        char* path = nullptr;
        char* why = nullptr;
        unsigned fault = 0;
        unsigned line = 0;
        if (files->GetUnreadable(1, &path, &fault, &line, &why) == S_OK)
            printf("@@unreadable %u %s\n", fault, why ? why : "");
        else
            printf("@@readable\n");
        fflush(stdout);
        sec_free(path);
        sec_free(why);
        files->Release();
    }
    EXPECT_EQ(ZELK_Finalize(), S_OK);
}

}  // namespace kestrin::policy::test

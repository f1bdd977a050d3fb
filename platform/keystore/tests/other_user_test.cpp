// The tool run as an unprivileged user beside files and folders of another
// user: a store folder or a file beside the store that is not the user's own
// is refused with one line naming it, and so is a folder above the store
// that another user can change; the change marker is the user's 0600
// whatever the umask. Needs root, to switch users.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "accounts.h"
#include "blocked_call.h"
#include "pki.h"
#include "zelk_private_files.h"

namespace kestrin::keystore::test {
namespace {

using namespace std::chrono_literals;

// Users without a session here; their folders are made per run.
constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54321;
constexpr uid_t kOther = 54322;
constexpr gid_t kOtherGroup = 54322;
// A run of the tool that has not ended after this long hangs, however busy
// the machine (which may slow one down a hundredfold).
const std::string kHang = "600";
// A store's word of a change it is told of comes within this, however busy
// the machine.
constexpr std::chrono::seconds kCallLimit = 60s;

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string AsUserPrefix(uid_t uid, gid_t gid)
{
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups ";
}

// A process of `uid` that exchanges the folders `a` and `b` in a loop, as
// fast as it can, until stopped.
class Swapper {
public:
    Swapper(uid_t uid, gid_t gid, const std::string& a, const std::string& b)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls here: the test program has threads.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(1);
            for (int i = 0; i < 2; ++i) {
                if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
                    _exit(1);
            }
            if (write(out[1], "swapping\n", 9) != 9)
                _exit(1);
            for (;;)
                renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
        close(out[1]);
        char c = 0;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            said_ += c;
        close(out[0]);
    }
    ~Swapper() { Stop(); }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    bool Started() const { return said_ == "swapping"; }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string said_;
};

// A shell running `command` with a pipe into its standard input (*to) and
// one out of its standard output (*from); its process id, -1 when none.
pid_t StartPiped(const std::string& command, int* to, int* from)
{
    *to = *from = -1;
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    *to = in[1];
    *from = out[0];
    return pid;
}

// A store of `uid` at `path` held open and subscribed by a process of that
// user (store_writer's watch), as the service holds it: its identities are
// listed at the start and after each change it is told of, one line each.
class WatchingStore {
public:
    WatchingStore(uid_t uid, gid_t gid, const std::string& path)
    {
        pid_ =
            StartPiped("exec " + AsUserPrefix(uid, gid) + ShellWord(WriterProgram()) + " " + ShellWord(path) + " watch",
                       &in_, &out_);
    }
    // Its input ends, and so does it.
    ~WatchingStore()
    {
        if (in_ >= 0)
            close(in_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        if (out_ >= 0)
            close(out_);
    }
    WatchingStore(const WatchingStore&) = delete;
    WatchingStore& operator=(const WatchingStore&) = delete;

    // Its lines until one is `line` (true), it ends, or `limit` passes;
    // every line read is added to `seen`.
    bool Says(const std::string& wanted, std::chrono::seconds limit, std::string* seen)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (size_t eol = buffer_.find('\n'); eol != std::string::npos; eol = buffer_.find('\n')) {
                const std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                *seen += line + "\n";
                if (line == wanted)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd fd {out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[512];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The times its threads gave up the processor to wait so far.
    long WakeUps() const
    {
        long total = 0;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks))
            total += kestrin::testsupport::WakeUpsOf(task.path());
        return total;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A shell of `uid`, started once, that runs one command line at a time (a
// line without a line end) and answers with its output, standard error
// included, and its exit status.
class UserShell {
public:
    UserShell(const std::string& environment, uid_t uid, gid_t gid)
    {
        const std::string loop =
            "while IFS= read -r line; do (eval \"$line\") </dev/null 2>&1; echo \"@@end $?\"; done";
        const std::string command = environment + " exec " + AsUserPrefix(uid, gid) + "sh -c " + ShellWord(loop);
        int from = -1;
        pid_ = StartPiped(command, &to_, &from);
        if (from >= 0)
            from_ = fdopen(from, "r");
    }
    ~UserShell()
    {
        if (to_ >= 0)
            close(to_);
        if (from_ != nullptr)
            fclose(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    UserShell(const UserShell&) = delete;
    UserShell& operator=(const UserShell&) = delete;

    // The exit status; -1 when the shell has ended.
    int Run(const std::string& line, std::string* output)
    {
        output->clear();
        const std::string sent = line + "\n";
        if (from_ == nullptr || write(to_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
            return -1;
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, from_) != nullptr) {
            const std::string got = buffer;
            if (got.starts_with("@@end "))
                return std::atoi(got.c_str() + 6);
            *output += got;
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

// Whether a file in the folder of `owner` under `parent`, whichever of
// `names` it has at the moment, holds `needle`. That folder is then put back
// as it was: its store alone, holding `pristine`.
bool FolderOfHolds(uid_t owner, const std::string& parent, const std::vector<std::string>& names,
                   const std::vector<uint8_t>& needle, const std::vector<uint8_t>& pristine)
{
    // The names move meanwhile: each folder is looked at through its own descriptor.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = names[static_cast<size_t>(attempt) % names.size()];
        const int folder = open((parent + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (folder < 0 || fstat(folder, &info) != 0 || info.st_uid != owner) {
            if (folder >= 0)
                close(folder);
            continue;
        }
        std::vector<std::string> files;
        if (DIR* list = fdopendir(dup(folder))) {
            while (const dirent* entry = readdir(list)) {
                if (entry->d_type == DT_REG)
                    files.emplace_back(entry->d_name);
            }
            closedir(list);
        }
        bool holds = false;
        for (const std::string& file : files) {
            const int fd = openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            std::vector<uint8_t> bytes;
            uint8_t buffer[65536];
            ssize_t n = 0;
            while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
                bytes.insert(bytes.end(), buffer, buffer + n);
            if (fd >= 0)
                close(fd);
            holds = holds || std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
        }
        for (const std::string& file : files) {
            if (!holds)
                break;
            if (file != "keystore.db") {
                unlinkat(folder, file.c_str(), 0);
                continue;
            }
            const int fd = openat(folder, file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            EXPECT_EQ(write(fd, pristine.data(), pristine.size()), static_cast<ssize_t>(pristine.size()));
            close(fd);
        }
        close(folder);
        return holds;
    }
    ADD_FAILURE() << "no folder of " << owner << " under " << parent;
    return false;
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
        // The users work in the test's folder: every folder above it must
        // let them in, and be one they may trust with a store.
        if (!Shell(AsUserPrefix(kUser, kGroup) + "test -x " + ShellWord(temp_.path())))
            GTEST_SKIP() << "the user " << kUser << " cannot enter " << temp_.path()
                         << ": a folder above it is closed to other users; set TMPDIR to a folder they can enter";
        const std::string untrusted = ZELK_UntrustedFolderOnPath(temp_.path(), kUser);
        if (!untrusted.empty())
            GTEST_SKIP() << "the folder " << untrusted << " above " << temp_.path()
                         << " can be changed by users other than root and the user " << kUser
                         << ", who would refuse a store under it; set TMPDIR to a folder under folders only root "
                            "can write";
        Pki::Get().MakeEndEntity("carol", "ec", "Carol Other", "clientAuth");
        Pki::Get().ExportPkcs12("carol-other", "carol", "Carol", false);
        std::filesystem::copy_file(Pki::Get().Path("carol-other.p12"), P12());
        const std::string password = "secret\n";
        WriteFile(Password(), {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
        ASSERT_EQ(chmod(P12().c_str(), 0644), 0);
        ASSERT_EQ(chmod(Password().c_str(), 0644), 0);
        if (!Shell(AsUserPrefix(kUser, kGroup) + "test -x " + ToolProgram()))
            GTEST_SKIP() << "the user " << kUser << " cannot run " << ToolProgram();
    }

    std::string P12() const { return temp_.path() + "/carol.p12"; }
    std::string Password() const { return temp_.path() + "/password"; }

    // A folder for XDG_DATA_HOME, the user's own unless another owner is given.
    std::string UserFolder(const std::string& name, uid_t owner = kUser, gid_t group = kGroup)
    {
        const std::string folder = temp_.path() + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        EXPECT_EQ(chown(folder.c_str(), owner, group), 0);
        return folder;
    }

    // The environment the user's commands run in: in the test's folder,
    // with XDG_DATA_HOME at `data` and the tool as "$TOOL".
    std::string Environment(const std::string& data) const
    {
        return "cd " + temp_.path() + " && HOME=" + data + " XDG_DATA_HOME=" + data + " TOOL=" + ToolProgram();
    }

    // Runs `commands` as the user (or `uid`) in the Environment of `data`,
    // bounded in time so that a tool that hangs fails; the exit status,
    // standard output and error together in `output`.
    // With `hidden` (a file of /etc), in a mount namespace of their own
    // where that file cannot be read: a copy of /etc where only root may read
    // it is bound over /etc. The whole folder is bound, not the one file: a
    // file that another process replaces by a rename (useradd) takes a mount
    // on it away. A temporary file that goes while it is copied is not needed.
    int AsUser(const std::string& data, const std::string& commands, std::string* output, uid_t uid = kUser,
               gid_t gid = kGroup, const std::string& hidden = "")
    {
        std::string user = AsUserPrefix(uid, gid) + "sh -c " + ShellWord(commands);
        if (!hidden.empty()) {
            const std::string etc = temp_.path() + "/etc";
            const std::string closed = etc + hidden.substr(std::string("/etc").size());
            user = "unshare -m sh -c "
                   + ShellWord("cp -a /etc/. " + etc + " 2>/dev/null; chmod 0600 " + closed + " && mount --bind " + etc
                               + " /etc && exec " + user);
        }
        const std::string command = Environment(data) + " timeout " + kHang + " " + user + " 2>&1 </dev/null";
        output->clear();
        return ShellOutput(command, output);
    }

    std::string Import(const std::string& p12 = "") const
    {
        return "\"$TOOL\" import " + (p12.empty() ? P12() : p12) + " --password-file " + Password();
    }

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
    ASSERT_EQ(chown((shared + "/kestrin").c_str(), kOther, kOtherGroup), 0);
    std::string output;
    EXPECT_EQ(AsUser(shared, Import(), &output), 1) << output;
    // The sticky bit keeps this user from removing it: its owner is named,
    // and another data folder is the way out.
    EXPECT_NE(output.find("\"" + shared + "/kestrin\" belongs to another user, " + ZELK_UserText(kOther)
                          + ", and this user cannot remove it; set XDG_DATA_HOME to a folder of this user's own"),
              std::string::npos)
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
        ASSERT_EQ(AsUser(data, Import(), &output), 0) << output;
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

// XDG_DATA_HOME, or a folder above it, that another user can change: that
// user could rename the store's folder away and put one of their own in its
// place. Refused with one line naming that folder, before anything is made
// there; a sticky folder, as /tmp, is no such folder.
TEST_F(OtherUserTest, AFolderAboveTheStoreThatAnotherUserCanChangeIsRefused)
{
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool above;       // XDG_DATA_HOME a folder of the user's own below it
        const char* why;  // nullptr: the store is opened
    };
    const Case cases[] = {
        {"another user's, open to all", kOther, kOtherGroup, 0777, false, "belongs to uid 54322"},
        {"another user's, closed, above", kOther, kOtherGroup, 0755, true, "belongs to uid 54322"},
        {"root's, open to all", 0, 0, 0777, false, "can be written by others without the sticky bit"},
        {"the user's, open to its group, above", kUser, kGroup, 0770, true,
         "can be written by its group without the sticky bit"},
        {"root's, open to all but sticky", 0, 0, 01777, false, nullptr},
        {"the user's, open to all but sticky, above", kUser, kGroup, 01777, true, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = UserFolder("above" + std::to_string(n++), c.owner, c.group);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        const std::string data = c.above ? folder + "/data" : folder;
        if (c.above) {
            ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
            ASSERT_EQ(chown(data.c_str(), kUser, kGroup), 0);
        }
        std::string output;
        if (c.why == nullptr) {
            EXPECT_EQ(AsUser(data, Import() + " && \"$TOOL\" list", &output), 0) << output;
            EXPECT_NE(output.find("Carol Other"), std::string::npos) << output;
            continue;
        }
        EXPECT_EQ(AsUser(data, "\"$TOOL\" list", &output), 1) << output;
        EXPECT_NE(output.find("the folder \"" + folder + "\" above it " + c.why), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_FALSE(std::filesystem::exists(data + "/kestrin"));
    }
    // A link of the user's to a folder not made yet in a sticky folder,
    // where another user may make it first.
    const std::string sticky = UserFolder("sticky", 0, 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string link = UserFolder("linked") + "/data";
    ASSERT_EQ(symlink((sticky + "/later").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kUser, kGroup), 0);
    std::string output;
    EXPECT_EQ(AsUser(link, "\"$TOOL\" list", &output), 1) << output;
    EXPECT_NE(output.find("the folder \"" + link + "\" above it is a link that leads to no folder"), std::string::npos)
        << output;
}

// XDG_DATA_HOME a link of the user's to a link in a team folder that another
// user's group may write, which leads to the user's own store: that user
// can point the second link at whatever they like, so it is refused as the
// team folder would be as the first link's target, with the line naming it;
// and so it stays once they have pointed it at another store of the user's.
TEST_F(OtherUserTest, ALinkInTheTargetOfALinkIsJudgedAsTheFirst)
{
    Pki::Get().MakeEndEntity("erin", "ec", "Erin Spare", "clientAuth");
    Pki::Get().ExportPkcs12("erin-spare", "erin", "Erin", false);
    const std::string spareP12 = temp_.path() + "/erin.p12";
    std::filesystem::copy_file(Pki::Get().Path("erin-spare.p12"), spareP12);
    ASSERT_EQ(chmod(spareP12.c_str(), 0644), 0);
    std::string output;
    const std::string real = UserFolder("real");
    ASSERT_EQ(AsUser(real, Import(), &output), 0) << output;
    const std::string spare = UserFolder("spare");
    ASSERT_EQ(AsUser(spare, Import(spareP12), &output), 0) << output;
    const std::string team = UserFolder("team", 0, kOtherGroup);
    ASSERT_EQ(chmod(team.c_str(), 0775), 0);
    const std::string data = UserFolder("home") + "/dC";
    ASSERT_EQ(symlink((team + "/l2").c_str(), data.c_str()), 0);
    ASSERT_EQ(lchown(data.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(symlink(real.c_str(), (team + "/l2").c_str()), 0);
    ASSERT_EQ(lchown((team + "/l2").c_str(), kUser, kGroup), 0);

    const std::string line = "the folder \"" + team + "\" above it can be written by its group without the sticky bit";
    const auto refused = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(AsUser(data, "\"$TOOL\" list", &output), 1) << output;
        EXPECT_NE(output.find(line), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_EQ(AsUser(data, Import(spareP12), &output), 1) << output;
        EXPECT_NE(output.find(line), std::string::npos) << output;
    };
    refused("the second link leads to the user's store");
    // The other user points it at the user's spare store.
    ASSERT_EQ(AsUser(team, "ln -s " + ShellWord(spare) + " \"$HOME/l2.new\" && mv -T \"$HOME/l2.new\" \"$HOME/l2\"",
                     &output, kOther, kOtherGroup),
              0)
        << output;
    refused("the other user pointed it at the user's spare store");
    // The user's store did not take the import.
    ASSERT_EQ(AsUser(real, "\"$TOOL\" list", &output), 0) << output;
    EXPECT_EQ(output.find("Erin"), std::string::npos) << output;
}

// The check walks a path as the kernel resolves it: links in the targets of
// links, relative targets from the folder that holds the link, ".." from the
// folder reached; the first entry met that is not the user's to trust is
// named, a loop of links or a link that leads nowhere as well.
TEST_F(OtherUserTest, TheCheckWalksLinksAsTheKernelResolvesThem)
{
    const std::string home = UserFolder("walk");
    const std::string team = UserFolder("walkteam", 0, kOtherGroup);
    ASSERT_EQ(chmod(team.c_str(), 0775), 0);
    const std::string own = home + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), kUser, kGroup), 0);
    // Links of the user's (relative to `home`, as their targets are from
    // the folder that holds them) and what checking `path` (relative to
    // `home`) names.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link -> target
        std::string path;
        std::string untrusted;  // relative to the test's folder; empty: none
    };
    const Case cases[] = {
        {"a link to a link to the user's folder", {{"a1", "b1"}, {"b1", "own"}}, "a1/x", ""},
        {"a link to a link in the team folder that leads to the user's folder",
         {{"a0", "../walkteam/l0"}, {"../walkteam/l0", "../walk/own"}},
         "a0/x",
         "walkteam"},
        {"a relative link up and into the team folder", {{"a2", "own/../../walkteam/t"}}, "a2", "walkteam"},
        {"a link to a link that climbs into the team folder",
         {{"a3", "b3"}, {"b3", "../walkteam"}},
         "a3/x",
         "walkteam"},
        {"a loop of links", {{"a4", "b4"}, {"b4", "a4"}}, "a4/x", "walk/a4"},
        {"a link to a link that leads nowhere", {{"a5", "b5"}, {"b5", "own/none"}}, "a5/x", "walk/b5"},
        {"a missing folder below the user's own, through links", {{"a6", "b6"}, {"b6", "own"}}, "a6/none/x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [link, target] : c.links) {
            const std::string made = home + "/" + link;
            ASSERT_EQ(symlink(target.c_str(), made.c_str()), 0);
            ASSERT_EQ(lchown(made.c_str(), kUser, kGroup), 0);
        }
        const std::string found = ZELK_UntrustedFolderOnPath(home + "/" + c.path, kUser);
        EXPECT_EQ(found, c.untrusted.empty() ? "" : temp_.path() + "/" + c.untrusted);
    }
}

// XDG_DATA_HOME reached through a chain of the user's own links: as many as
// the system follows lead to the store, one more is refused with a line
// that says the path has too many links, not what the last link's own mode
// would say of a folder.
TEST_F(OtherUserTest, APathThroughMoreLinksThanTheSystemFollowsIsSaidSo)
{
    const std::string chain = UserFolder("chain");
    const std::string own = UserFolder("chained");
    std::string target = own;
    for (int n = 1; n <= ZELK_PathWalk::kMaxLinks + 1; ++n) {
        const std::string link = chain + "/l" + std::to_string(n);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), kUser, kGroup), 0);
        target = link;
    }
    std::string output;
    const std::string followed = chain + "/l" + std::to_string(ZELK_PathWalk::kMaxLinks);
    EXPECT_EQ(AsUser(followed, Import() + " && \"$TOOL\" list", &output), 0) << output;
    EXPECT_NE(output.find("Carol Other"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(own + "/kestrin/keystore.db"));

    EXPECT_EQ(AsUser(target, "\"$TOOL\" list", &output), 1) << output;
    EXPECT_NE(output.find("the path to it goes through too many links (the system follows 40; the next one is \""
                          + chain
                          + "/l1\"); set XDG_DATA_HOME to a folder of this user's own that is reached through "
                            "fewer links"),
              std::string::npos)
        << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

// Another user exchanges the store's folder, in a folder of theirs open to
// all, with a folder of their own, open to all and holding their store, as
// fast as they can while the user lists and imports: the user's tool never
// shows their store, nor writes the user's key into it, and the user's
// store is left as it was.
TEST_F(OtherUserTest, AnotherUserSwappingTheStoreFolderNeitherShowsTheirStoreNorGetsTheUsersKey)
{
    Pki::Get().MakeEndEntity("dave", "ec", "Dave Other", "clientAuth");
    Pki::Get().ExportPkcs12("dave-other", "dave", "Dave", false);
    const std::string theirP12 = temp_.path() + "/dave.p12";
    std::filesystem::copy_file(Pki::Get().Path("dave-other.p12"), theirP12);
    ASSERT_EQ(chmod(theirP12.c_str(), 0644), 0);
    // Each store made by its user in a folder of their own, then moved into
    // the other user's open folder.
    std::string output;
    const std::string own = UserFolder("own");
    ASSERT_EQ(AsUser(own, Import(), &output), 0) << output;
    const std::string theirs = UserFolder("theirs", kOther, kOtherGroup);
    ASSERT_EQ(AsUser(theirs, Import(theirP12), &output, kOther, kOtherGroup), 0) << output;
    const std::string open = UserFolder("open", kOther, kOtherGroup);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(rename((own + "/kestrin").c_str(), (open + "/kestrin").c_str()), 0);
    ASSERT_EQ(rename((theirs + "/kestrin").c_str(), (open + "/swap").c_str()), 0);
    ASSERT_TRUE(Shell("chmod 0777 " + open + "/swap && chmod 0666 " + open + "/swap/*"));
    const std::vector<uint8_t> pristine = ReadFile(open + "/swap/keystore.db");
    const std::vector<uint8_t> certificate = Pki::Get().Der("carol");

    int shown = 0;
    int taken = 0;
    {
        Swapper swapper(kOther, kOtherGroup, open + "/kestrin", open + "/swap");
        ASSERT_TRUE(swapper.Started());
        UserShell user(Environment(open), kUser, kGroup);
        for (int i = 0; i < 100; ++i) {
            ASSERT_NE(user.Run("timeout " + kHang + " \"$TOOL\" list", &output), -1);
            shown += output.find("Dave") != std::string::npos;
            ASSERT_NE(user.Run("timeout " + kHang + " " + Import(), &output), -1);
            taken += FolderOfHolds(kOther, open, {"kestrin", "swap"}, certificate, pristine);
        }
    }
    EXPECT_EQ(shown, 0) << "lists of 100 that showed the other user's store";
    EXPECT_EQ(taken, 0) << "imports of 100 that wrote the user's key into the other user's folder";
    EXPECT_NE(output.find("the folder \"" + open + "\" above it belongs to uid 54322"), std::string::npos) << output;

    // The user's own store, back in a folder of theirs, holds what it held.
    for (const char* name : {"kestrin", "swap"}) {
        struct stat info {};
        const std::string folder = open + "/" + name;
        if (lstat(folder.c_str(), &info) == 0 && info.st_uid == kUser) {
            ASSERT_EQ(rename(folder.c_str(), (own + "/kestrin").c_str()), 0);
        }
    }
    ASSERT_EQ(AsUser(own, "\"$TOOL\" list", &output), 0) << output;
    EXPECT_NE(output.find("Carol Other"), std::string::npos) << output;
    EXPECT_EQ(output.find("Dave"), std::string::npos) << output;
}

// A folder above the store that its group may write is the user's own when
// the user is that group's only member, by the user database (primary
// groups) and every entry of the group database with that gid (listed
// members) together: as a group per user and a umask of 002 make it. Any
// other member, named in the line, or none, and it is refused as before; so
// is one others may write, or of another owner, and one whose group's
// members cannot be told, as the user or group database cannot be read.
TEST_F(OtherUserTest, AFolderWritableByAGroupWhoseOnlyMemberIsTheUserIsTheUsers)
{
    if (!Accounts::Available())
        GTEST_SKIP() << "useradd, groupadd and gpasswd (passwd) are not installed";
    Accounts accounts;
    uid_t user = 0, other = 0, third = 0;
    gid_t own = 0, otherOwn = 0, alone = 0, shared = 0, empty = 0, primaries = 0, unused = 0;
    ASSERT_TRUE(accounts.AddUser("u", &user, &own));
    ASSERT_TRUE(accounts.AddUser("o", &other, &otherOwn));
    ASSERT_TRUE(accounts.AddGroup("alone", {"u"}, &alone));
    ASSERT_TRUE(accounts.AddGroup("shared", {"u", "o"}, &shared));
    ASSERT_TRUE(accounts.AddGroup("empty", {}, &empty));
    // The user listed, another user's primary group.
    ASSERT_TRUE(accounts.AddGroup("primaries", {"u"}, &primaries));
    ASSERT_TRUE(accounts.AddUser("t", &third, &unused, "primaries"));
    // The user listed alone in the first entry of a gid, another user in a
    // second entry of it: login gives that user the gid as well.
    gid_t twin = 0, twinned = 0;
    ASSERT_TRUE(accounts.AddGroup("twin", {"u"}, &twin));
    ASSERT_TRUE(accounts.AddGroup("twin2", {"o"}, &twinned, twin));
    ASSERT_EQ(twinned, twin);
    const bool namespaces = Shell("unshare -m true");
    ASSERT_TRUE(Shell(AsUserPrefix(user, own) + "test -x " + ShellWord(temp_.path()) + " -a -x " + ToolProgram()));

    // A home made with a umask of 002, as a shell of the user makes it.
    const std::string home = UserFolder("home", user, own);
    std::string output;
    EXPECT_EQ(AsUser(home,
                     "unset XDG_DATA_HOME; umask 002 && mkdir -p \"$HOME/.local/share\" && " + Import()
                         + " && \"$TOOL\" list",
                     &output, user, own),
              0)
        << output;
    EXPECT_NE(output.find("Carol Other"), std::string::npos) << output;
    struct stat made {};
    ASSERT_EQ(lstat((home + "/.local").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0775u);
    EXPECT_EQ(made.st_gid, own);

    struct Case {
        std::string name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string why;  // empty: the store is opened
        std::string hidden = "";
    };
    const std::string byGroup = "can be written by its group without the sticky bit (";
    const auto listing = [&](gid_t gid, const std::string& entry, const std::string& member) {
        return byGroup + "its group \"" + accounts.Name(entry) + "\" (gid " + std::to_string(gid) + ") lists "
               + ZELK_MemberText(accounts.Name(member).c_str()) + ", who is not this user)";
    };
    const auto primaryOf = [&](gid_t gid, const std::string& member) {
        return byGroup + "its group " + ZELK_GroupText(gid) + " is the primary group of "
               + ZELK_MemberText(accounts.Name(member).c_str()) + ", who is not this user)";
    };
    // Without the group database the group is named by its number alone.
    const auto unread = [&](const char* which, const char* file) {
        return "could not be checked: its group "
               + (std::string(which) == "group" ? "gid " + std::to_string(own) : ZELK_GroupText(own))
               + " may write it, and whether this user is the group's only member is not known: the " + which
               + " database could not be read (" + file + ": Permission denied)";
    };
    const std::vector<Case> cases = {
        {"the user's own group", user, own, 0775, ""},
        {"a group that lists the user alone", user, alone, 0770, ""},
        {"root's, of the user's own group", 0, own, 0775, ""},
        {"a group that lists another user too", user, shared, 0775, listing(shared, "shared", "o")},
        {"a group without members", user, empty, 0775,
         byGroup + "its group " + ZELK_GroupText(empty) + " has no member)"},
        {"a group that lists the user and is another user's own", user, primaries, 0775, primaryOf(primaries, "t")},
        {"another user's own group", user, otherOwn, 0775, primaryOf(otherOwn, "o")},
        {"a gid whose second entry lists another user", user, twin, 0775, listing(twin, "twin2", "o")},
        {"the user's own group, open to all", user, own, 0777, "can be written by others"},
        {"another user's, of the user's own group", other, own, 0775, "belongs to " + ZELK_UserText(other)},
        {"the user's own group, the group database unreadable", user, own, 0775, unread("group", "/etc/group"),
         "/etc/group"},
        {"the user's own group, the user database unreadable", user, own, 0775, unread("user", "/etc/passwd"),
         "/etc/passwd"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.hidden.empty() && !namespaces) {
            std::printf("%-55s skipped: no mount namespace can be made here\n", c.name.c_str());
            continue;
        }
        const std::string folder = UserFolder("group" + std::to_string(n++), c.owner, c.group);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        const std::string data = folder + "/data";
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(chown(data.c_str(), user, own), 0);
        const int status = AsUser(data, c.why.empty() ? Import() + " && \"$TOOL\" list" : "\"$TOOL\" list", &output,
                                  user, own, c.hidden);
        std::printf("%-55s %s\n", c.name.c_str(), status == 0 ? "accepted" : "refused");
        if (c.why.empty()) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("Carol Other"), std::string::npos) << output;
            continue;
        }
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("the folder \"" + folder + "\" above it " + c.why), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_FALSE(std::filesystem::exists(data + "/kestrin"));
    }
}

// XDG_DATA_HOME a folder the user shares by an ACL, as setfacl -m sets it
// (with a default ACL, so that new entries carry it too): refused, with the
// line naming whom it lets write, when another user or a group with another
// member may write; an entry that only lets them read, or that names the
// user or a group whose only member is the user, is as none. The store's
// own folder shared so is narrowed, its ACLs gone, not only masked.
TEST_F(OtherUserTest, AFolderSharedByAnAclThatLetsAnotherUserWriteIsRefused)
{
    if (!Accounts::Available())
        GTEST_SKIP() << "useradd, groupadd and gpasswd (passwd) are not installed";
    if (!Shell("command -v setfacl"))
        GTEST_SKIP() << "setfacl (acl) is not installed";
    SharingAccounts accounts;
    ASSERT_TRUE(accounts.Make());
    const uid_t user = accounts.user, mate = accounts.mate;
    const gid_t own = accounts.own, team = accounts.team, alone = accounts.alone;
    ASSERT_TRUE(Shell(AsUserPrefix(user, own) + "test -x " + ShellWord(temp_.path()) + " -a -x " + ToolProgram()));
    const auto setfacl = [&](const std::string& arguments) {
        std::string output;
        const int status = ShellOutput(AsUserPrefix(user, own) + "setfacl " + arguments + " 2>&1", &output);
        return status == 0 ? std::string() : output;
    };
    const std::string probe = UserFolder("probe", user, own);
    const std::string supported = setfacl("-m u:" + std::to_string(mate) + ":rx " + ShellWord(probe));
    if (supported.find("not supported") != std::string::npos)
        GTEST_SKIP() << "the file system of " << temp_.path() << " keeps no ACLs";
    ASSERT_EQ(supported, "");

    const std::string m = std::to_string(mate);
    const std::string t = std::to_string(team);
    const struct {
        std::string acl;
        std::string why;  // empty: the store is opened
    } cases[] = {
        {"u:" + m + ":rwx", "has an ACL that lets " + ZELK_UserText(mate) + " write, so another user could put"},
        {"g:" + t + ":rwx", "has an ACL that lets group " + ZELK_GroupText(team) + " write (its group \""
                                + accounts.Name("team") + "\" (gid " + t + ") lists "
                                + ZELK_MemberText(accounts.Name("m").c_str()) + ", who is not this user), so"},
        {"u:" + m + ":rx", ""},
        // The mask lets write, the teammate's entry does not.
        {"u:" + m + ":rx,u:" + std::to_string(user) + ":rwx", ""},
        {"u:" + std::to_string(user) + ":rwx", ""},
        {"g:" + std::to_string(alone) + ":rwx", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acl);
        const std::string data = UserFolder("acl" + std::to_string(n++), user, own);
        ASSERT_EQ(setfacl("-m " + c.acl + " -d -m " + c.acl + " " + ShellWord(data)), "");
        std::string output;
        const int status =
            AsUser(data, c.why.empty() ? Import() + " && \"$TOOL\" list" : "\"$TOOL\" list", &output, user, own);
        std::printf("%-30s %s\n", c.acl.c_str(), status == 0 ? "listed" : "refused");
        if (c.why.empty()) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("Carol Other"), std::string::npos) << output;
            // What Kestrin made under the folder's default ACL carries none
            // of its entries (masked to nothing, a chmod g+rwx would bring
            // them to life): getfacl finds only those of the mode.
            for (const std::string& made : {data + "/kestrin", data + "/kestrin/keystore.db"}) {
                std::string acl;
                ASSERT_TRUE(ShellOutput("getfacl -cpn " + ShellWord(made), &acl) == 0) << acl;
                EXPECT_EQ(acl.find("user:" + m), std::string::npos) << made << ":\n" << acl;
                EXPECT_EQ(acl.find("default:"), std::string::npos) << made << ":\n" << acl;
            }
            continue;
        }
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("the folder \"" + data + "\" above it " + c.why), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_FALSE(std::filesystem::exists(data + "/kestrin"));
    }

    // The store's own folder shared with the teammate.
    const std::string data = UserFolder("own", user, own);
    const std::string store = data + "/kestrin";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(chown(store.c_str(), user, own), 0);
    ASSERT_EQ(setfacl("-m u:" + m + ":rwx -d -m u:" + m + ":rwx " + ShellWord(store)), "");
    std::string output;
    EXPECT_EQ(AsUser(data, Import() + " && \"$TOOL\" list", &output, user, own), 0) << output;
    EXPECT_NE(output.find("Carol Other"), std::string::npos) << output;
    EXPECT_EQ(ModeOf(store), 0700u);
    EXPECT_LT(lgetxattr(store.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    EXPECT_LT(lgetxattr(store.c_str(), "system.posix_acl_default", nullptr, 0), 0);
}

// The store's path through folders of root's that the user may enter but not
// list (0711, as hardened systems set /home): inotify may not watch them,
// and they are looked at every second instead, the rest of the path still
// watched. A store held open and subscribed, as the service holds one, is
// told when such a folder is exchanged for another, moved away and moved
// back; at rest, while files come and go in the home, its watch wakes about
// once a second, not for each of them.
TEST_F(OtherUserTest, AFolderOfThePathTheUserMayNotListIsStillFollowed)
{
    if (!Accounts::Available())
        GTEST_SKIP() << "useradd, groupadd and gpasswd (passwd) are not installed";
    Accounts accounts;
    uid_t user = 0;
    gid_t own = 0;
    ASSERT_TRUE(accounts.AddUser("w", &user, &own));
    ASSERT_TRUE(Shell(AsUserPrefix(user, own) + "test -x " + ShellWord(temp_.path()) + " -a -x " + WriterProgram()));
    Pki::Get().MakeEndEntity("dave", "ec", "Dave Other", "clientAuth");
    Pki::Get().ExportPkcs12("dave-other", "dave", "Dave", false);
    const std::string dave = temp_.path() + "/dave.p12";
    std::filesystem::copy_file(Pki::Get().Path("dave-other.p12"), dave);
    ASSERT_EQ(chmod(dave.c_str(), 0644), 0);
    // Two teams' folders, each with the user's home and a store in it.
    const auto team = [&](const std::string& name, const std::string& p12) {
        const std::string folder = temp_.path() + "/" + name;
        EXPECT_EQ(mkdir(folder.c_str(), 0711), 0);
        EXPECT_EQ(chmod(folder.c_str(), 0711), 0);
        const std::string home = folder + "/home";
        EXPECT_EQ(mkdir(home.c_str(), 0700), 0);
        EXPECT_EQ(chown(home.c_str(), user, own), 0);
        std::string output;
        EXPECT_EQ(AsUser(home, Import(p12), &output, user, own), 0) << output;
        return home;
    };
    const std::string home = team("team", P12());
    team("other", dave);
    ASSERT_FALSE(HasFailure());
    std::string output;
    ASSERT_EQ(AsUser(home, "ls " + ShellWord(temp_.path()), &output, user, own), 2)
        << "the user may list the team's folder: " << output;

    WatchingStore store(user, own, home + "/kestrin/keystore.db");
    std::string seen;
    ASSERT_TRUE(store.Says("listed Carol", kCallLimit, &seen)) << "the store's first listing; said:\n" << seen;

    // Files made, removed and written by rename in the home, as programs do,
    // for a few seconds; counted once the first of them have woken the watch,
    // which then leaves the busy home to its looks: one a second, with none
    // between them.
    long before = 0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 450; ++round) {
        if (round == 50) {
            before = store.WakeUps();
            start = std::chrono::steady_clock::now();
        }
        const std::string file = home + "/busy";
        std::ofstream(file) << round;
        ASSERT_EQ(unlink(file.c_str()), 0);
        std::ofstream(home + "/state.new") << round;
        ASSERT_EQ(rename((home + "/state.new").c_str(), (home + "/state").c_str()), 0);
        std::this_thread::sleep_for(20ms);
    }
    const long wakeUps = store.WakeUps() - before;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("%ld wake-ups of the watch in %lld s of files coming and going in the home\n", wakeUps,
                static_cast<long long>(seconds.count()));
    EXPECT_LE(wakeUps, seconds.count() + 1)
        << wakeUps << " wake-ups of the watch in " << seconds.count() << " s of files coming and going in the home";

    const std::string teamFolder = temp_.path() + "/team";
    const std::string otherFolder = temp_.path() + "/other";
    char gone[32];
    std::snprintf(gone, sizeof gone, "list failed 0x%08X", static_cast<unsigned>(KEYSTORE_E_DATABASE));
    const struct {
        const char* what;
        std::function<int()> change;
        const char* listed;
    } steps[] = {
        {"the team's folder exchanged for another",
         [&] { return renameat2(AT_FDCWD, otherFolder.c_str(), AT_FDCWD, teamFolder.c_str(), RENAME_EXCHANGE); },
         "listed Dave"},
        // No store can be made where the folder above is gone.
        {"the team's folder moved away", [&] { return rename(teamFolder.c_str(), (teamFolder + ".gone").c_str()); },
         gone},
        {"the first team's folder moved in", [&] { return rename(otherFolder.c_str(), teamFolder.c_str()); },
         "listed Carol"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.change(), 0) << std::strerror(errno);
        seen.clear();
        ASSERT_TRUE(store.Says(step.listed, kCallLimit, &seen)) << step.what << " was not told; said:\n" << seen;
        std::printf("%s:\n%s", step.what, seen.c_str());
    }
}

}  // namespace
}  // namespace kestrin::keystore::test

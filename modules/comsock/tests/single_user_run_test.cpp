// The real KestrinClient run by root for the single user ("nobody"), while
// that user changes the socket folder, which is that user's own: a probe
// preloaded into the program holds it just after the bind of its staged
// name, and a process of that user swaps that name for a symbolic link or a
// hard link to a file of root's. The file keeps its owner and mode, and the
// service refuses with its line; left alone, it serves the single user. A
// start that removes a stale name there, or is refused for a link at the
// lock file's name, says so in root's trace file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "comsock_test_util.h"
#include "service_run.h"
#include "test_process.h"

namespace {

using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;
using ZELK::PSESVC::COMSOCK::test::AsUser;
using ZELK::PSESVC::COMSOCK::test::Service;
using ZELK::PSESVC::COMSOCK::test::StartService;

}  // namespace

// Root serving the user nobody on nobody's socket in the shared temporary
// folder; one test of any run at a time, since that folder is the system's.
class SingleUserService : public ::testing::Test {
protected:
    void SetUp() override
    {
        passwd* nobody = getpwnam("nobody");
        if (getuid() != 0 || nobody == nullptr)
            GTEST_SKIP() << "needs root and the user nobody";
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        std::string error;
        ASSERT_TRUE(m_socketPath.Take("/tmp/kestrin-single-user-socket.lock", error)) << error;
        folder = "/tmp/kestrin-" + std::to_string(uid);
        path = folder + "/org.kestrin.client.nobody";
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::string folder;
    std::string path;

private:
    kestrin::testsupport::MachineLock m_socketPath;
};

TEST_F(SingleUserService, ANameSwappedInAfterTheBindNeverGivesARootFileAway)
{
    // Root's own files, in a folder only root can enter; the single user's
    // folder for the probe's files and for a hard link to root's file,
    // which that user could make itself where fs.protected_hardlinks is 0.
    TempFolder rootFolder("kestrin-root-");
    TempFolder userFolder("kestrin-user-");
    ASSERT_EQ(0, chown(userFolder.path().c_str(), uid, gid));
    const std::string home = rootFolder.path() + "/home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0700));
    for (const char* sub : {"/data", "/state"})
        ASSERT_EQ(0, mkdir((home + sub).c_str(), 0700));
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    const std::vector<std::string> asNobody = AsUser(uid, gid);

    struct Case {
        const char* name;
        // The single user's command that swaps the staged name; none: left alone.
        std::vector<std::string> swap;
    };
    const std::string secret = rootFolder.path() + "/secret";
    const std::string bait = userFolder.path() + "/bait";
    const Case cases[] = {
        {"symlink", {"ln", "-sfn", secret}},
        {"hardlink", {"mv", "-f", bait}},
        {"none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(secret.c_str());
        std::ofstream(secret) << "root's own\n";
        ASSERT_EQ(0, chmod(secret.c_str(), 0600));
        unlink(bait.c_str());
        ASSERT_EQ(0, link(secret.c_str(), bait.c_str()));
        const std::string hold = userFolder.path() + "/" + c.name;
        const std::string log = rootFolder.path() + "/" + c.name + ".log";
        Service service(StartService({},
                                     {{"HOME", home},
                                      {"XDG_DATA_HOME", home + "/data"},
                                      {"XDG_STATE_HOME", home + "/state"},
                                      {"QT_QPA_PLATFORM", "offscreen"},
                                      {"DBUS_SESSION_BUS_ADDRESS", kestrin::testsupport::kNoSessionBus},
                                      {"LD_PRELOAD", KESTRIN_BIND_PROBE},
                                      {"KESTRIN_BIND_HOLD", hold},
                                      {"ASAN_OPTIONS", asanOptions}},
                                     log));
        ASSERT_GT(service.pid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return access((hold + ".bound").c_str(), F_OK) == 0 || service.Ended(); }))
            << ReadText(log);
        ASSERT_FALSE(service.Ended()) << ReadText(log);
        const std::string staged = ReadText(hold + ".bound");
        EXPECT_EQ(path + "~" + std::to_string(service.pid()), staged);
        if (!c.swap.empty()) {
            std::vector<std::string> swap = asNobody;
            swap.insert(swap.end(), c.swap.begin(), c.swap.end());
            swap.push_back(staged);
            EXPECT_EQ(0, RunProgram(swap, {}));
        }
        std::ofstream(hold + ".go") << "";

        // The service ends, refused, or its socket appears at its path.
        struct stat at {};
        ASSERT_TRUE(WaitUntil([&] { return service.Ended() || lstat(path.c_str(), &at) == 0; })) << ReadText(log);
        struct stat kept {};
        ASSERT_EQ(0, lstat(secret.c_str(), &kept));
        EXPECT_EQ(0u, kept.st_uid);
        EXPECT_EQ(0u, kept.st_gid);
        EXPECT_EQ(0600u, kept.st_mode & 07777);
        if (c.swap.empty()) {
            EXPECT_TRUE(S_ISSOCK(at.st_mode));
            EXPECT_EQ(uid, at.st_uid);
            EXPECT_EQ(0600u, at.st_mode & 0777);
            EXPECT_EQ(0, ZELK::PSESVC::COMSOCK::test::InChild([&] {
                          if (ZELK::PSESVC::COMSOCK::test::DropTo(uid, gid))
                              return 2;
                          ZELK::PSESVC::COMSOCK::test::Raw raw(path.c_str());
                          return raw.connected && raw.NewSession() ? 0 : 3;
                      }));
            ASSERT_EQ(0, kill(service.pid(), SIGTERM));
            ASSERT_TRUE(WaitUntil([&] { return service.Ended(); }));
            EXPECT_EQ(0, service.status()) << ReadText(log);
        } else {
            EXPECT_TRUE(service.Ended());
            EXPECT_EQ(1, service.status());
            EXPECT_EQ("KestrinClient: the socket \"" + path
                          + "\" was replaced by another file while it was made (its folder belongs to \"nobody\" (uid "
                          + std::to_string(uid) + ")); start the service again\n",
                      ReadText(log));
        }
        // Whatever the swap left behind, as the single user would remove it.
        unlink(path.c_str());
        unlink(staged.c_str());
    }
}

// Root's single-user start removes a name that a service no longer running
// left in the user's folder, as that user, and says so in its trace file,
// which lies in a folder only root can enter: the line is written as root,
// after the step. A start refused for a link the user put at the lock
// file's name says why there too, with the error of the open that failed,
// whatever the trace wrote before.
TEST_F(SingleUserService, WhatRootsStartDoesInTheUsersFolderIsSaidInRootsTraceFile)
{
    TempFolder rootFolder("kestrin-root-");
    const std::string home = rootFolder.path() + "/home";
    for (const std::string& made : {home, home + "/data", home + "/state", home + "/config", home + "/config/kestrin"})
        ASSERT_EQ(0, mkdir(made.c_str(), 0700));
    std::ofstream(home + "/config/kestrin/settings.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>trace</key>"
           "<dict><key>Level</key><integer>4</integer></dict></dict></plist>";

    struct stat existing {};
    const bool hadFolder = lstat(folder.c_str(), &existing) == 0;
    // The name of a service that has ended, made by the user in its folder.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(ended, waitpid(ended, nullptr, 0));
    const std::string staleName = "org.kestrin.client.nobody~" + std::to_string(ended);
    // The single user's socket has no other folder: no variable is named.
    const std::string refusal = "KestrinClient: the lock file \"" + path
                                + ".lock\" cannot be used (Too many levels of symbolic links); remove it";
    struct Case {
        const char* name;
        // What the user puts in its folder, a shell command run as the user
        // with the folder as $0.
        std::string arrange;
        // A line of the trace; the refusal on the service's output (none: it runs).
        std::string traced;
        std::string refused;
    };
    const Case cases[] = {
        {"stale", "mkdir -p -m 0700 \"$0\" && touch \"$0/" + staleName + "\"",
         "stale socket name " + staleName + " removed", ""},
        {"lock-link",
         "mkdir -p -m 0700 \"$0\" && rm -f \"$0/org.kestrin.client.nobody.lock\" && ln -s /etc/shadow "
         "\"$0/org.kestrin.client.nobody.lock\"",
         refusal, refusal + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = rootFolder.path() + "/trace-" + c.name;
        ASSERT_EQ(0, mkdir(trace.c_str(), 0700));
        std::ofstream(home + "/config/kestrin/sectrace.ini") << "[trace]\nDirectory = " << trace << "\n";
        std::vector<std::string> make = AsUser(uid, gid);
        make.insert(make.end(), {"sh", "-c", c.arrange, folder});
        ASSERT_EQ(0, RunProgram(make, {}));

        const std::string log = rootFolder.path() + "/" + c.name + ".log";
        Service service(StartService({},
                                     {{"HOME", home},
                                      {"XDG_CONFIG_HOME", home + "/config"},
                                      {"XDG_DATA_HOME", home + "/data"},
                                      {"XDG_STATE_HOME", home + "/state"},
                                      {"QT_QPA_PLATFORM", "offscreen"},
                                      {"DBUS_SESSION_BUS_ADDRESS", kestrin::testsupport::kNoSessionBus}},
                                     log));
        ASSERT_GT(service.pid(), 0);
        struct stat at {};
        ASSERT_TRUE(WaitUntil([&] { return service.Ended() || lstat(path.c_str(), &at) == 0; })) << ReadText(log);
        if (c.refused.empty()) {
            ASSERT_FALSE(service.Ended()) << ReadText(log);
            EXPECT_NE(0, access((folder + "/" + staleName).c_str(), F_OK));
            ASSERT_EQ(0, kill(service.pid(), SIGTERM));
            ASSERT_TRUE(WaitUntil([&] { return service.Ended(); }));
            EXPECT_EQ(0, service.status()) << ReadText(log);
        } else {
            EXPECT_EQ(1, service.status());
            EXPECT_EQ(c.refused, ReadText(log));
        }

        std::string lines;
        DIR* files = opendir(trace.c_str());
        ASSERT_NE(nullptr, files);
        while (const dirent* file = readdir(files))
            if (file->d_name[0] != '.')
                lines += ReadText(trace + "/" + file->d_name);
        closedir(files);
        EXPECT_NE(std::string::npos, lines.find(c.traced)) << lines.substr(0, 4000);
        unlink(path.c_str());
        unlink((path + ".lock").c_str());
    }
    if (!hadFolder)
        rmdir(folder.c_str());
}

// A program of the single user that holds the lock file beside the socket
// holds up root's start for a few seconds only, beside busy programs on two
// cores: the start is refused with a line that names the process that holds
// the lock. The lock goes with the open file: `flock` takes it and its child
// holds it on once `flock` has gone, and /proc/locks still names `flock`.
// Where the user removes the lock file's name while a start waits for it,
// the start takes a new one and serves.
TEST_F(SingleUserService, ALockFileTheUserHoldsHoldsUpNoStartForLong)
{
    // Under the sanitizer beside busy programs a start alone takes most of a
    // minute: each wait may take what is left of the test's time.
    const kestrin::testsupport::Deadline deadline;
    const auto patience = [&] { return deadline.Left(std::chrono::seconds(300)); };
    const std::string lock = path + ".lock";

    TempFolder rootFolder("kestrin-root-");
    const std::string home = rootFolder.path() + "/home";
    for (const std::string& made : {home, home + "/data", home + "/state"})
        ASSERT_EQ(0, mkdir(made.c_str(), 0700));
    const std::map<std::string, std::string> env = {{"HOME", home},
                                                    {"XDG_DATA_HOME", home + "/data"},
                                                    {"XDG_STATE_HOME", home + "/state"},
                                                    {"QT_QPA_PLATFORM", "offscreen"},
                                                    {"DBUS_SESSION_BUS_ADDRESS", kestrin::testsupport::kNoSessionBus}};
    std::vector<std::string> hold = AsUser(uid, gid);
    hold.insert(hold.end(), {"sh", "-c",
                             "mkdir -p -m 0700 \"$(dirname \"$0\")\" && exec flock \"$0\" sh -c 'echo $$; exec sleep "
                             "1000000'",
                             lock});
    kestrin::testsupport::ChildProcess holder;
    ASSERT_TRUE(holder.Start(hold, {}));
    std::string child;
    ASSERT_TRUE(holder.ReadLine(child, 300));
    const pid_t sleeper = static_cast<pid_t>(std::stol(child));
    // Its child holds the lock on alone.
    holder.Stop();
    struct Ender {
        pid_t pid;
        ~Ender() { kill(pid, SIGKILL); }
    } ender {sleeper};
    ASSERT_TRUE(WaitUntil([&] { return ReadText("/proc/" + child + "/comm") == "sleep\n"; }, patience()));

    const std::string refusedLog = rootFolder.path() + "/refused.log";
    {
        kestrin::testsupport::BusyCores busy(30);
        Service service(StartService({}, env, refusedLog));
        ASSERT_GT(service.pid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return service.Ended(); }, patience())) << ReadText(refusedLog);
        EXPECT_EQ(1, service.status());
        EXPECT_EQ("KestrinClient: the lock file \"" + lock
                      + "\" was held for 10 seconds while the service started, by process " + child
                      + " (sleep); end it (\"kill " + child + "\"), then start the service again\n",
                  ReadText(refusedLog));
    }

    const std::string servedLog = rootFolder.path() + "/served.log";
    Service service(StartService({}, env, servedLog));
    ASSERT_GT(service.pid(), 0);
    // Once the start waits on the held file, the user removes its name.
    const auto opened = [&] {
        const std::string fds = "/proc/" + std::to_string(service.pid()) + "/fd";
        DIR* open = opendir(fds.c_str());
        bool found = false;
        while (open != nullptr && !found)
            if (const dirent* entry = readdir(open)) {
                char target[512] = {};
                found = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 && target == lock;
            } else {
                break;
            }
        if (open != nullptr)
            closedir(open);
        return found;
    };
    ASSERT_TRUE(WaitUntil([&] { return opened() || service.Ended(); }, patience())) << ReadText(servedLog);
    std::vector<std::string> remove = AsUser(uid, gid);
    remove.insert(remove.end(), {"rm", "-f", lock});
    ASSERT_EQ(0, RunProgram(remove, {}));
    struct stat at {};
    ASSERT_TRUE(WaitUntil([&] { return service.Ended() || lstat(path.c_str(), &at) == 0; }, patience()))
        << ReadText(servedLog);
    EXPECT_FALSE(service.Ended()) << ReadText(servedLog);
    EXPECT_TRUE(S_ISSOCK(at.st_mode));
    ASSERT_EQ(0, kill(service.pid(), SIGTERM));
    ASSERT_TRUE(WaitUntil([&] { return service.Ended(); }, patience()));
    EXPECT_EQ(0, service.status()) << ReadText(servedLog);
    unlink(path.c_str());
    unlink(lock.c_str());
}

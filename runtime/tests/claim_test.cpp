// The claim of the user's key store that the running service holds beside it:
// who holds it and where that service serves, told to every other process
// that reads it; a folder or file that another user could have put there is
// neither read nor taken, and a reader makes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "runtime_test_util.h"
#include "test_process.h"
#include "zelk_running_service.h"

namespace {

class ClaimTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_DATA_HOME", (m_home.path() + "/data").c_str(), 1); }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }
    std::string Folder() const { return m_home.path() + "/data/kestrin"; }

    TempDir m_home;
};

// A forked process that takes the claim for the socket of user 8, does
// `then` with it, and holds it until End(); Taken() tells whether both went.
class ForkedHolder {
public:
    explicit ForkedHolder(const std::function<bool(ZELK_ServiceClaim&)>& then)
    {
        if (pipe(m_ready) != 0 || pipe(m_go) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            ZELK_ServiceClaim claim;
            ZELK_RunningService seen;
            std::string said;
            const bool took = claim.Take("/run/user/8/kestrin/org.kestrin.client.8", &seen, &said) == S_OK;
            const char state = took && then(claim) ? '1' : '0';
            (void)!write(m_ready[1], &state, 1);
            char end = 0;
            (void)!read(m_go[0], &end, 1);
            _exit(0);
        }
    }
    ~ForkedHolder()
    {
        End();
        for (int fd : {m_ready[0], m_ready[1], m_go[0], m_go[1]})
            if (fd >= 0)
                close(fd);
    }
    bool Taken()
    {
        char state = 0;
        return pid > 0 && read(m_ready[0], &state, 1) == 1 && state == '1';
    }
    // Tells it to end, and reaps it.
    void End()
    {
        if (pid <= 0)
            return;
        (void)!write(m_go[1], "x", 1);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;

private:
    int m_ready[2] = {-1, -1};
    int m_go[2] = {-1, -1};
};

TEST_F(ClaimTest, TheHolderAndItsSocketAreToldUntilItLetsGo)
{
    ZELK_RunningService running;
    std::string why;
    EXPECT_EQ(ZELK_FindRunningService(&running), S_FALSE);
    EXPECT_FALSE(std::filesystem::exists(m_home.path() + "/data")) << "a reader made the folder";
    {
        ZELK_ServiceClaim claim;
        ASSERT_EQ(claim.Take("/run/user/7/kestrin/org.kestrin.client.7", &running, &why), S_OK) << why;
        struct stat info {};
        ASSERT_EQ(stat(Folder().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(stat((Folder() + "/service.lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        ZELK_ServiceClaim second;
        EXPECT_EQ(second.Take("/tmp/kestrin-7/org.kestrin.client.7", &running, &why), S_FALSE);
        EXPECT_EQ(running.pid, getpid());
        EXPECT_EQ(running.socket, "/run/user/7/kestrin/org.kestrin.client.7");
        running = ZELK_RunningService();
        EXPECT_EQ(ZELK_FindRunningService(&running), S_OK);
        EXPECT_EQ(running.pid, getpid());
        EXPECT_EQ(running.socket, "/run/user/7/kestrin/org.kestrin.client.7");
        EXPECT_FALSE(running.stopping);

        // Its stop is told, and changes nothing else.
        claim.MarkStopping();
        running = ZELK_RunningService();
        EXPECT_EQ(ZELK_FindRunningService(&running), S_OK);
        EXPECT_EQ(running.pid, getpid());
        EXPECT_EQ(running.socket, "/run/user/7/kestrin/org.kestrin.client.7");
        EXPECT_TRUE(running.stopping);
    }
    EXPECT_EQ(ZELK_FindRunningService(&running), S_FALSE);
    {
        ZELK_ServiceClaim again;
        EXPECT_EQ(again.Take("/tmp/kestrin-7/org.kestrin.client.7", &running, &why), S_OK) << why;
    }

    // Another process holds it: the kernel names that process, and a record
    // that names another one counts for nothing.
    ForkedHolder forked([](ZELK_ServiceClaim&) { return true; });
    ASSERT_TRUE(forked.Taken());
    const pid_t holder = forked.pid;
    running = ZELK_RunningService();
    EXPECT_EQ(ZELK_FindRunningService(&running), S_OK);
    EXPECT_EQ(running.pid, holder);
    EXPECT_EQ(running.socket, "/run/user/8/kestrin/org.kestrin.client.8");
    std::ofstream(Folder() + "/service.lock") << "1\n/elsewhere\nstopping\n";
    running = ZELK_RunningService();
    EXPECT_EQ(ZELK_FindRunningService(&running), S_OK);
    EXPECT_EQ(running.pid, holder);
    EXPECT_EQ(running.socket, "");
    EXPECT_FALSE(running.stopping);
    ZELK_ServiceClaim beaten;
    EXPECT_EQ(beaten.Take("/tmp/kestrin-7/org.kestrin.client.7", &running, &why), S_FALSE);
    EXPECT_EQ(running.pid, holder);
    forked.End();
    // Its end lets go, however its record reads.
    EXPECT_EQ(ZELK_FindRunningService(&running), S_FALSE);
}

// Whether thread `tid` of this process sleeps in a timed sleep now.
bool InTimedSleep(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    return static_cast<bool>(file >> call) && (call == SYS_clock_nanosleep || call == SYS_nanosleep);
}

// A service that ends empties its claim's record and then lets go of its
// locks. A start that read the emptied record while the lock was still held
// awaits the record's holder: once that one has let go, the start takes the
// claim, where it took the holder, which never wrote its record again, for a
// service still starting and gave up beside it.
TEST_F(ClaimTest, AStartThatMeetsTheEndOfTheHolderTakesTheClaim)
{
    // A round counts unless the start gave up while the holder still ran: on
    // a machine too busy for the holder to end soon, its wait may end first.
    bool judged = false;
    for (int round = 0; round < 20 && !judged; ++round) {
        std::filesystem::remove_all(m_home.path() + "/data");
        const std::string file = Folder() + "/service.lock";
        ForkedHolder forked([&](ZELK_ServiceClaim& claim) {
            claim.MarkStopping();
            // As the claim's end leaves it for a moment: the record emptied,
            // the locks held (closing this descriptor would end them).
            const int emptied = open(file.c_str(), O_WRONLY | O_CLOEXEC);
            return emptied >= 0 && ftruncate(emptied, 0) == 0;
        });
        ASSERT_TRUE(forked.Taken());
        const pid_t holder = forked.pid;
        std::atomic<pid_t> tid {0};
        std::atomic<bool> answered {false};
        HRESULT taken = E_FAIL;
        bool holderRan = false;
        ZELK_RunningService running;
        std::thread start([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            ZELK_ServiceClaim claim;
            std::string why;
            taken = claim.Take("/tmp/kestrin-7/org.kestrin.client.7", &running, &why);
            const char holderState = kestrin::testsupport::ProcessState(holder);
            holderRan = holderState != '?' && holderState != 'Z';
            answered = true;
        });
        // The start has read the record and waits for it: the holder ends.
        while (!answered && (tid == 0 || !InTimedSleep(tid)))
            std::this_thread::yield();
        forked.End();
        start.join();
        judged = taken == S_OK || !holderRan;
        if (judged) {
            EXPECT_EQ(taken, S_OK) << "held by process " << running.pid << " (the holder was " << holder << ")";
        }
    }
    EXPECT_TRUE(judged) << "each start gave up while the holder still ran";
}

TEST_F(ClaimTest, AFolderOrFileAnotherUserCouldHavePutThereIsRefused)
{
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::string data = m_home.path() + "/data";
    const Case cases[] = {
        {"a folder above that others may write", [&] { ASSERT_EQ(chmod(m_home.path().c_str(), 0777), 0); }},
        {"a file in place of the data folder",
         [&] {
             ASSERT_EQ(rmdir(Folder().c_str()), 0);
             std::ofstream(Folder()) << "notes\n";
         }},
        {"a data folder that is a link",
         [&] {
             ASSERT_EQ(rename(Folder().c_str(), (data + "/real").c_str()), 0);
             ASSERT_EQ(symlink("real", Folder().c_str()), 0);
         }},
        {"a claim file that is a link",
         [&] { ASSERT_EQ(symlink("/dev/null", (Folder() + "/service.lock").c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        ASSERT_EQ(chmod(m_home.path().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0);
        c.make();
        ZELK_ServiceClaim claim;
        ZELK_RunningService running;
        std::string why;
        EXPECT_EQ(claim.Take("/tmp/kestrin-7/org.kestrin.client.7", &running, &why), E_ACCESSDENIED);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(ZELK_FindRunningService(&running), E_ACCESSDENIED);
        ASSERT_EQ(chmod(m_home.path().c_str(), 0700), 0);
    }
}

}  // namespace

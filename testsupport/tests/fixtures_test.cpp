// The fixtures themselves: the KDC gives tickets, the enrolment server's CA
// verifies with the openssl tool and its admin port queues and records; a
// program they start stops on its signals whatever its starter blocks; a
// program's own threads are waited for until they park.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "enrol_server.h"
#include "kdc_fixture.h"
#include "test_process.h"
#include "threads_asleep.h"

namespace kestrin::testsupport::test {

TEST(KdcFixture, RealmGivesTicketsForEveryKeytab)
{
    KdcFixture kdc;
    std::string error;
    ASSERT_TRUE(kdc.Start(error)) << error;
    EXPECT_TRUE(kdc.Kinit("HTTP/localhost", kdc.Keytab("HTTP")));
    EXPECT_TRUE(kdc.Kinit("QEV/localhost", kdc.Keytab("QEV")));
    EXPECT_FALSE(kdc.Kinit("nobody", kdc.Keytab("alice")));
    std::string list;
    ASSERT_EQ(RunProgram({"klist"}, kdc.Environment(), &list), 0);
    EXPECT_NE(list.find("QEV/localhost@KESTRIN.TEST"), std::string::npos) << list;
}

TEST(EnrolServerFixture, CertificatesVerifyAsIntended)
{
    EnrolServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const std::string root = server.File("root"), inter = server.File("inter");
    auto verify = [&](const std::string& leaf) {
        return RunProgram({"openssl", "verify", "-CAfile", root, "-untrusted", inter, leaf}, {});
    };
    const std::string folder = root.substr(0, root.rfind('/'));
    EXPECT_EQ(verify(folder + "/server-good.pem"), 0);
    EXPECT_EQ(verify(folder + "/server-cnonly.pem"), 0);
    EXPECT_NE(verify(folder + "/server-expired.pem"), 0);
    EXPECT_NE(verify(folder + "/server-unknownca.pem"), 0);
}

TEST(EnrolServerFixture, AdminPortQueuesAndRecords)
{
    EnrolServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    QueuedReply reply;
    reply.body = "queued";
    EXPECT_TRUE(server.Queue("/x", reply));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(server.ProxyTargets().empty());
    EXPECT_TRUE(server.Reset());
    EXPECT_EQ(Base64Decode(Base64Encode(std::string("a\0b", 3))), std::string("a\0b", 3));
}

// A test program run from a background job ignores SIGINT, and one may block
// its stop signals on a thread; the programs it starts end on them all the
// same (else Stop's SIGTERM would wait for ever). The shell signals itself:
// ended by the signal, RunProgram gives -1; a blocked or ignored one lets it
// exit with 3.
TEST(ChildProcesses, StopOnSignalsTheirStarterBlocksAndIgnores)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldTerm {};
    struct sigaction oldInt {};
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &oldTerm), 0);
    ASSERT_EQ(sigaction(SIGINT, &ignore, &oldInt), 0);
    for (const char* signal : {"TERM", "INT"}) {
        int status = 0;
        std::thread starter([&] {
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGTERM);
            sigaddset(&stop, SIGINT);
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            status = RunProgram({"sh", "-c", std::string("kill -") + signal + " $$; exit 3"}, {});
        });
        starter.join();
        EXPECT_EQ(status, -1) << signal;
    }
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
}

// A look for a program's processes leaves out one that another of them made
// (as the leak checker's tracer at a service's exit is): a shell that runs a
// second shell is listed once, with this process as its parent.
TEST(ChildProcesses, OneThatAnotherOfItsProgramMadeIsNotListed)
{
    const std::string value = std::to_string(getpid());
    const std::string mark = "KESTRIN_LISTED=" + value;
    ChildProcess outer;
    ASSERT_TRUE(outer.Start({"/bin/sh", "-c", "/bin/sh -c 'sleep 600; :'; :"}, {{"KESTRIN_LISTED", value}}));
    const std::string sleep = std::filesystem::canonical("/bin/sleep");
    ASSERT_TRUE(WaitUntil([&] { return !ProcessesOf(sleep, mark).empty(); }));
    const std::vector<FoundProcess> found = ProcessesWithParentsOf("/bin/sh", mark);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, outer.pid());
    EXPECT_EQ(found[0].parent, getpid());
    for (const pid_t pid : ProcessesOf(sleep, mark))
        kill(pid, SIGKILL);
    outer.Stop();
}

// A thread that runs is not taken for one at rest; once it parks, it is.
TEST(ThreadsAsleep, ARunningThreadIsWaitedForUntilItParks)
{
    std::atomic<bool> spin {true};
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    std::thread other([&] {
        while (spin.load())
            ;
        char c;
        EXPECT_EQ(0, read(ends[0], &c, 1));
    });
    EXPECT_FALSE(OtherThreadsAsleep(std::chrono::milliseconds(200)));
    spin = false;
    EXPECT_TRUE(OtherThreadsAsleep(std::chrono::seconds(60)));
    close(ends[1]);
    other.join();
    close(ends[0]);
}

}  // namespace kestrin::testsupport::test

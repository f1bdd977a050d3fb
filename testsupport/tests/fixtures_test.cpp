// The fixtures themselves: the KDC gives tickets, beside another user's
// ports too; the enrolment server's CA verifies with the openssl tool and its
// admin port queues and records; a program they start stops on its signals
// whatever its starter blocks; a program's own threads are waited for until
// they park.
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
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

// Another user's program that holds every port of the span the fixtures
// take ports from, on a loopback address other than 127.0.0.1 (one of this
// run's own, so that runs beside are not disturbed): a port judged for both
// addresses binds on both, and the KDC, which listens on 127.0.0.1 alone,
// serves. A KDC bound to every address could not listen at all.
TEST(KdcFixture, ServesBesideAnotherUsersPortsOnAnotherLoopbackAddress)
{
    if (!Accounts::Available())
        GTEST_SKIP() << "another user needs root and the account tools";
    Accounts accounts;
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(accounts.AddUser("ports", &uid, &gid));
    const Deadline deadline;
    const auto left = [&](int most) { return static_cast<int>(deadline.Left(std::chrono::seconds(most)).count()); };
    const std::string address = "127." + std::to_string(1 + getpid() % 250) + "." + std::to_string(getpid() / 250 % 250)
                                + "." + std::to_string(1 + getpid() / 62500 % 250);
    // Two programs, each holding half of the span: a process may have
    // fewer files open than the span has ports.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    ASSERT_GT(low, 10000);
    const int half = 10000 + (low - 10000) / 2;
    ChildProcess holders[2];
    int held = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(
            holders[i].Start({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                              "--clear-groups", "/usr/bin/python3", "-c",
                              "import resource, socket, sys, time\n"
                              "limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                              "resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))\n"
                              "held = []\n"
                              "for port in range(int(sys.argv[2]), int(sys.argv[3])):\n"
                              "    s = socket.socket()\n"
                              "    try:\n"
                              "        s.bind((sys.argv[1], port))\n"
                              "        s.listen()\n"
                              "        held.append(s)\n"
                              "    except OSError:\n"
                              "        s.close()\n"
                              "print(len(held), flush=True)\n"
                              "time.sleep(100000)\n",
                              address, std::to_string(i == 0 ? 10000 : half), std::to_string(i == 0 ? half : low)},
                             {}));
        std::string line;
        ASSERT_TRUE(holders[i].ReadLine(line, left(120)));
        held += std::atoi(line.c_str());
    }
    // Nearly every port: a few may be in use by programs of the machine.
    ASSERT_GT(held, (low - 10000) * 9 / 10);

    const int port = FreeLoopbackPort({"127.0.0.1", address});
    ASSERT_GT(port, 0);
    for (const std::string& where : {std::string("127.0.0.1"), address}) {
        ChildProcess bound;
        ASSERT_TRUE(bound.Start({"/usr/bin/python3", "-c",
                                 "import socket, sys\n"
                                 "s = socket.socket()\n"
                                 "s.bind((sys.argv[1], int(sys.argv[2])))\n"
                                 "print('bound', flush=True)\n",
                                 where, std::to_string(port)},
                                {}));
        std::string line;
        ASSERT_TRUE(bound.ReadLine(line, left(60))) << where << " port " << port;
        EXPECT_EQ(line, "bound");
    }

    KdcFixture kdc;
    std::string error;
    ASSERT_TRUE(kdc.Start(error)) << error;
    EXPECT_TRUE(kdc.Kinit("HTTP/localhost", kdc.Keytab("HTTP")));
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

// What a test program makes in the system's databases goes with it however
// it ends: a run of this program whose test makes a user (with a group of
// its own) and a group of which it is a member, and is then killed, as ctest kills at a time-out,
// leaves neither.
TEST(ChildProcesses, TheAccountsOfAKilledRunGoWithIt)
{
    if (!Accounts::Available())
        GTEST_SKIP() << "accounts need root and the account tools";
    if (std::getenv("KESTRIN_MAKE_ACCOUNTS") != nullptr) {
        // The run that is killed.
        Accounts accounts;
        uid_t uid = 0;
        gid_t gid = 0;
        ASSERT_TRUE(accounts.AddUser("kept", &uid, &gid));
        ASSERT_TRUE(accounts.AddGroup("crew", {"kept"}, &gid));
        std::printf("made %s %s\n", accounts.Name("kept").c_str(), accounts.Name("crew").c_str());
        std::fflush(stdout);
        pause();
    }
    ChildProcess run;
    ASSERT_TRUE(run.Start({"/proc/self/exe", "--gtest_filter=ChildProcesses.TheAccountsOfAKilledRunGoWithIt"},
                          {{"KESTRIN_MAKE_ACCOUNTS", "1"}}));
    std::string names;
    std::string line;
    while (run.ReadLine(line, 120) && !line.starts_with("made "))
        ;
    ASSERT_TRUE(line.starts_with("made ")) << line;
    std::istringstream made(line.substr(5));
    std::string user;
    std::string group;
    made >> user >> group;
    ASSERT_NE(getpwnam(user.c_str()), nullptr) << user;
    ASSERT_NE(getgrnam(group.c_str()), nullptr) << group;
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    run.Stop();
    const Deadline deadline;
    EXPECT_TRUE(WaitUntil([&] { return getpwnam(user.c_str()) == nullptr && getgrnam(user.c_str()) == nullptr; },
                          deadline.Left(std::chrono::seconds(60))))
        << user;
    EXPECT_TRUE(WaitUntil([&] { return getgrnam(group.c_str()) == nullptr; }, deadline.Left(std::chrono::seconds(60))))
        << group;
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

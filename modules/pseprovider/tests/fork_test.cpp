// A client program that forks while its other threads trace to a file,
// connect to the service, sign, look up their own certificate among the
// service's, read settings, make security contexts, join the watch of a key
// store's path or open the library's key store slot: every child does the
// same once and ends (returning from main, releasing the library and then
// _exit, or exit()), none waits for a lock that a thread it did not inherit
// held at the fork or for a thread it does not have. One row per activity,
// each with hundreds of forks of the real client program (fork_probe)
// against the real KestrinClient; the slot's row beside another process
// that imports into the store all the while. And a store a child opens is
// followed there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"
#include "zelk_loader.h"

namespace ZELK::ZELKPSE::test {
namespace {

using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;

// A child signs in milliseconds; the bound is for a busy machine.
constexpr int kChildBoundMs = 20000;

struct Row {
    const char* activity;
    int threads = 4;
    int forks = 300;
    // Another process imports into the store and deletes again meanwhile.
    bool importing = false;
};

class ForkedChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home = m_folder.path() + "/home";
        ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
        ASSERT_TRUE(kestrin::testsupport::UseHeadlessHome(m_home));
        m_tests = ZELK_FindOwnModuleDir();
        const std::string identity = m_folder.path() + "/ec";
        ASSERT_TRUE(kestrin::testsupport::MakeTestIdentity(identity, "ec -pkeyopt ec_paramgen_curve:P-256",
                                                           "/O=Kestrin Test/CN=fork", "digitalSignature"));
        std::ofstream(m_folder.path() + "/password") << "secret\n";
        std::string out;
        ASSERT_EQ(RunProgram({m_tests + "/../bin/kestrin-keystore", "import", identity + ".p12", "--password-file",
                              m_folder.path() + "/password"},
                             {}, &out),
                  0)
            << out;
        m_der = identity + ".der";
        m_other = m_folder.path() + "/other";
        ASSERT_TRUE(kestrin::testsupport::MakeTestIdentity(m_other, "ec -pkeyopt ec_paramgen_curve:P-256",
                                                           "/O=Kestrin Test/CN=other", "digitalSignature"));
        // The trace on, into files of a trace folder, in the service and the
        // client program alike.
        const std::string settings = m_home + "/config/kestrin";
        const std::string trace = m_folder.path() + "/trace";
        ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(trace.c_str(), 0700), 0);
        std::ofstream(settings + "/settings.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>trace</key>"
               "<dict><key>Level</key><integer>1</integer></dict></dict></plist>";
        std::ofstream(settings + "/sectrace.ini") << "[trace]\nLevel = 1\nDirectory = " << trace << "\n";
    }

    // The service the client program started, and any child a killed probe
    // left, end with the test.
    void TearDown() override
    {
        for (const std::string& program : {m_tests + "/fork_probe", m_tests + "/../bin/KestrinClient"}) {
            for (pid_t pid : kestrin::testsupport::ProcessesOf(program, "HOME=" + m_home))
                kill(pid, program.ends_with("fork_probe") ? SIGKILL : SIGTERM);
            EXPECT_TRUE(WaitUntil([&] { return kestrin::testsupport::ProcessesOf(program, "HOME=" + m_home).empty(); }))
                << program << " of this test still runs";
        }
    }

    TempFolder m_folder {"fork"};
    std::string m_home;
    std::string m_tests;
    std::string m_der;
    std::string m_other;
};

class Fork : public ForkedChild, public ::testing::WithParamInterface<Row> {};

TEST_P(Fork, EveryChildSignsAndEnds)
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer runtime (libasan 8) has no fork handler: a
    // lock of its allocator that a parent's thread held at the fork stays
    // held in the child, which waits there at its next allocation (seen in
    // the system log's fork test). The double free it reported at the system
    // log sender's start in a child of the connect row is, as far as can be
    // seen, the C library's: a thread start takes a cached stack and frees
    // the thread-local blocks its last thread left, outside the stack
    // cache's lock, before it clears their pointers; a fork in between (the
    // connecting threads start threads all the time) leaves the child a
    // cached stack whose blocks its own thread start frees again. Neither
    // tells anything of our locks.
    GTEST_SKIP() << "the sanitizer's runtime does not hold across a fork of a threaded program";
#endif
    const Row& row = GetParam();
    const char* activity = row.activity;
    std::atomic<bool> storming {true};
    std::atomic<int> bursts {0};
    std::thread importer;
    if (row.importing)
        importer = std::thread([&] {
            while (storming)
                if (RunProgram({m_tests + "/zelkpse_keystore_child", "burst", m_other + ".p12", "10"}, {}) == 0)
                    ++bursts;
        });
    std::string out;
    const int status = RunProgram({m_tests + "/fork_probe", m_der, activity, std::to_string(row.forks),
                                   std::to_string(kChildBoundMs), "first", std::to_string(row.threads)},
                                  {}, &out);
    storming = false;
    if (importer.joinable())
        importer.join();
    EXPECT_EQ(status, 0) << "forks during " << activity
                         << ": a child waited on a lock of the process or for a thread it does not have, or failed:\n"
                         << out;
    EXPECT_NE(out.find("forks " + std::to_string(row.forks) + " stuck 0 failed 0"), std::string::npos) << out;
    if (row.importing) {
        EXPECT_GT(bursts, 0) << "the other process never changed the store";
    }
}

// A child of a program that opened the key store slot opens it too; the
// store folder is replaced, and the child shows the new folder's identities.
TEST_F(ForkedChild, FollowsTheStoreItOpens)
{
    const std::string backup = m_folder.path() + "/backup";
    ASSERT_EQ(mkdir(backup.c_str(), 0700), 0);
    for (const std::string& identity : {m_der.substr(0, m_der.size() - 4), m_other}) {
        std::string out;
        ASSERT_EQ(RunProgram({m_tests + "/../bin/kestrin-keystore", "import", identity + ".p12", "--password-file",
                              m_folder.path() + "/password"},
                             {{"XDG_DATA_HOME", backup}}, &out),
                  0)
            << out;
    }
    std::string out;
    const int status = RunProgram({m_tests + "/fork_probe", m_der, "follow", m_home + "/data/kestrin",
                                   backup + "/kestrin", std::to_string(kChildBoundMs)},
                                  {}, &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("followed: 2 certificates, 1 before"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Activities, Fork,
                         // A child held up by a lock inside OpenSSL that a
                         // thread reading its certificate held at the fork
                         // came once in a few hundred forks: thousands.
                         ::testing::Values(Row {"trace"}, Row {"stamp"}, Row {"connect"}, Row {"sign"},
                                           Row {"own", 8, 2000}, Row {"settings"}, Row {"create"}, Row {"keystore"},
                                           Row {"keychain", 4, 300, true}),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.activity); });

}  // namespace
}  // namespace ZELK::ZELKPSE::test

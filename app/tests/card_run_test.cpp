// A card put into pcscd's reader while KestrinClient runs, with no event
// delivered by the test: the service notices it through pcsc-lite, a client
// program waiting on the PSE's slot events over the socket sees the reader's
// slot and finds the card's certificate among the own certificates; taken
// out, the slot's event comes again and the certificate is gone. pcscd
// stopped and started again is noticed the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "smartcard_fixture.h"
#include "test_process.h"

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::ChildProcess;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::SmartCardFixture;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;

std::string TestsDir()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

class KestrinClientCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_card.Start(error)) << error;
        const std::string h = m_home.path();
        for (const char* sub : {"/run", "/data", "/config", "/system", "/state"})
            ASSERT_EQ(mkdir((h + sub).c_str(), 0700), 0);
        m_env = m_card.Environment();
        for (const auto& [name, value] : std::map<std::string, std::string> {{"HOME", h},
                                                                             {"XDG_RUNTIME_DIR", h + "/run"},
                                                                             {"XDG_DATA_HOME", h + "/data"},
                                                                             {"XDG_CONFIG_HOME", h + "/config"},
                                                                             {"XDG_CONFIG_DIRS", h + "/system"},
                                                                             {"XDG_STATE_HOME", h + "/state"}})
            m_env[name] = value;
        ASSERT_TRUE(m_service.Start({KESTRIN_CLIENT_PROGRAM, "--headless"}, m_env));
        const std::string socket = h + "/run/kestrin/org.kestrin.client." + std::to_string(getuid());
        struct stat info {};
        ASSERT_TRUE(WaitUntil([&] { return lstat(socket.c_str(), &info) == 0; }));
    }

    // The client: its slot events from now on, one line for each.
    bool StartClient(int events)
    {
        std::vector<std::string> args {TestsDir() + "/e2e_sign", m_card.folder() + "/user.der", "watch"};
        args.insert(args.end(), static_cast<size_t>(events), "event");
        return m_client.Start(args, m_env) && Next() == "ok pse" && Next() == "ok watch";
    }

    std::string Next()
    {
        std::string line;
        return m_client.ReadLine(line, 60) ? line : "<nothing>";
    }

    // Whether another client finds the card's certificate among the own
    // certificates, once the list came to `wanted` (it follows the event).
    bool Has(bool wanted)
    {
        bool has = !wanted;
        WaitUntil([&] {
            std::string out;
            RunProgram({TestsDir() + "/e2e_sign", m_card.folder() + "/user.der", "has"}, m_env, &out);
            has = out.find("ok has") != std::string::npos;
            return has == wanted;
        });
        return has;
    }

    SmartCardFixture m_card;
    TempFolder m_home {"kestrin-card-run"};
    std::map<std::string, std::string> m_env;
    ChildProcess m_service;
    ChildProcess m_client;
};

const std::string kSlotEvent = std::string("event ") + SmartCardFixture::kSlotName;

TEST_F(KestrinClientCard, ACardPutInAndTakenOutIsSeenByAClientOverTheSocket)
{
    ASSERT_FALSE(Has(false));
    ASSERT_TRUE(StartClient(2));
    std::string error;
    ASSERT_TRUE(m_card.InsertCard(error)) << error;
    EXPECT_EQ(Next(), kSlotEvent);
    EXPECT_TRUE(Has(true));
    ASSERT_TRUE(m_card.RemoveCard(error)) << error;
    EXPECT_EQ(Next(), kSlotEvent);
    EXPECT_FALSE(Has(false));
}

// pcscd that goes takes its reader along, and when it comes back the
// service attaches again and sees the next card.
TEST_F(KestrinClientCard, AServiceReattachesToARestartedPcscd)
{
    std::string error;
    ASSERT_TRUE(m_card.RestartPcscd(error)) << error;
    ASSERT_TRUE(m_card.InsertCard(error)) << error;
    EXPECT_TRUE(Has(true));
}

}  // namespace
}  // namespace kestrin::app::test

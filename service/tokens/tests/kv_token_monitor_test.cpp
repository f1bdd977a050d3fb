// The profile token monitor over profiles in temporary XDG folders, the real
// reader manager, token manager (with a profile-token creator of the test's
// own) and scheduler, the crypto library's "toksw:" slots, and an enrolment
// client module whose presence the test decides.
#include "kv_token_monitor.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader_manager.h"
#include "service_fixture.h"
#include "task_manager.h"
#include "test_process.h"
#include "token_common.h"
#include "token_kv.h"
#include "token_manager.h"
#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_policy_client.h"
#include "zelk_timeapi.h"

namespace kestrin::service::test {
namespace {

using ZELK::PSESVC::CKVTokenMonitor;
using ZELK::PSESVC::CMonitor;
using ZELK::PSESVC::CReaderMgr;
using ZELK::PSESVC::CToken;
using ZELK::PSESVC::CToken_KV;
using ZELK::PSESVC::CTokenCommon;
using ZELK::PSESVC::CTokenMgr;
using ZELK::PSESVC::IGUIModelContainer;

using ZELK::PSESVC::CTaskManager;

constexpr const char* kUri = "toksw:mem://kestrin/";
constexpr const char* kUserUri = "toksw:mem://kestrin/user/";

std::mutex s_lock;
std::vector<std::string> s_created;

// The monitor with the id of its notify thread, which registers for the
// next change before each wait.
class ObservedMonitor : public CKVTokenMonitor {
public:
    HRESULT RegisterEvent() override
    {
        notifyThread = ThreadId();
        return CKVTokenMonitor::RegisterEvent();
    }
    // Asleep in its wait for a change: no reload of its own is under way.
    bool Waits() const { return ParkedIn(notifyThread, SYS_futex); }

    std::atomic<pid_t> notifyThread {0};
};

std::atomic<bool> s_probed {false};

int Probe(unsigned long)
{
    s_probed = true;
    return 0;
}

HRESULT CreateProfileToken(const char* uri, CToken** out)
{
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_created.push_back(uri);
    }
    return CTokenCommon::New(out);
}

// The service's own profile tokens, counted.
HRESULT CreateRealProfileToken(const char* uri, CToken** out)
{
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_created.push_back(uri);
    }
    return CToken_KV::New(uri, out);
}

// Holds the thread that makes a profile token, the reload's, while the gate
// is closed: a reload task stopped in the middle of its walk. It opens by
// itself after a minute, so that a failed test still ends.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
    bool reached = false;
};
Gate s_gate;

HRESULT CreateHeldProfileToken(const char* uri, CToken** out)
{
    {
        std::unique_lock<std::mutex> lock(s_gate.lock);
        s_gate.reached = true;
        s_gate.changed.notify_all();
        s_gate.changed.wait_for(lock, std::chrono::minutes(1), [] { return !s_gate.closed; });
    }
    return CreateProfileToken(uri, out);
}

struct TEST_KVLOGIN_TABLE : API_COMMON {
    void (*SetDownload)(HRESULT (*download)(const char*, unsigned int, const char*));
    void (*SetClientPresent)(bool present);
    int (*ClientCount)();
};

class KVTokenMonitor : public ServiceTest {
protected:
    void SetUp() override
    {
        m_home = kestrin::testsupport::NewRunFolder("zelkkvmon-");
        ASSERT_FALSE(m_home.empty());
        setenv("XDG_CONFIG_HOME", (m_home + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_home + "/system").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
        ServiceTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(s_lock);
            s_created.clear();
        }
        ASSERT_EQ(ZELK_GetAPI("zelkkvlogin", "zelkkvlogin.test", &m_test), S_OK);
        Table()->SetClientPresent(true);
        ASSERT_EQ(CSingletonFactoryImpl<CTokenMgr>::New(&m_manager), S_OK);
        CTokenMgr::SetProfileTokenCreator(&CreateProfileToken);
        ASSERT_EQ(ZELK_PolOpen("profiles", &m_profiles), S_OK);
        ASSERT_EQ(ZELK_PolOpen("/Groups\\User\\Profiles", &m_userProfiles), S_OK);
        CaptureTrace(4);
    }
    void TearDown() override
    {
        if (m_monitor)
            Stop();
        CTokenMgr::SetProfileTokenCreator(nullptr);
        for (ZELK_IPolicy* p : {m_profiles, m_userProfiles}) {
            if (p)
                p->Release();
        }
        if (m_manager)
            m_manager->Release();
        Table()->SetClientPresent(false);
        ZELK_ReleaseAPI(&m_test);
        ServiceTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_home, ec);
    }

    const TEST_KVLOGIN_TABLE* Table() { return ZELK_ApiCast<TEST_KVLOGIN_TABLE>(m_test); }

    // A profile in the "profiles" tree or the user group's; no address makes
    // it unusable.
    void Profile(ZELK_IPolicy* tree, const char* name, const char* type, const char* address = "https://ca.test/")
    {
        ZELK_IPolicy* profile = nullptr;
        const std::string path = std::string(tree == m_profiles ? "profiles/" : "/Groups/User/Profiles/") + name;
        ASSERT_EQ(ZELK_PolOpen(path.c_str(), &profile), S_OK) << name;
        ASSERT_GE(profile->SetString("enrollURL0", address), 0);
        if (type != nullptr) {
            ASSERT_GE(profile->SetString("PseType", type), 0);
        }
        profile->Release();
    }

    // A monitor of the test's own, after its first load.
    ObservedMonitor* Start()
    {
        CComObject<ObservedMonitor>* monitor = nullptr;
        EXPECT_EQ(CComObject<ObservedMonitor>::CreateInstance(&monitor), S_OK);
        monitor->AddRef();
        monitor->Initialize();
        m_monitor = monitor;
        CMonitor::WaitForAllInitialized();
        return m_monitor;
    }
    void Stop()
    {
        m_monitor->Finalize();
        m_monitor->Release();
        m_monitor = nullptr;
    }

    bool Has(const std::string& uri)
    {
        CToken* token = nullptr;
        HRESULT hr = m_manager->GetTokenByName(uri.c_str(), &token);
        if (token)
            token->Release();
        return hr == S_OK;
    }
    static bool HasReader(const std::string& uri)
    {
        CReaderMgr* readers = nullptr;
        CSingletonFactoryImpl<CReaderMgr>::New(&readers);
        const bool found = readers != nullptr && readers->ReaderGet(uri.c_str(), nullptr) >= 0;
        if (readers)
            readers->Release();
        return found;
    }
    static std::vector<std::string> Created()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return s_created;
    }
    static size_t CreatedCount(const std::string& uri)
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return static_cast<size_t>(std::count(s_created.begin(), s_created.end(), uri));
    }
    // Whether the credential list shows the local-server row.
    static bool LocalServerListed()
    {
        IGUIModelContainer* rows = nullptr;
        if (FAILED(ZELK_CreateObject("zelk", "zelk.localservers", IID_IGUIModelContainer,
                                     reinterpret_cast<void**>(&rows))))
            return false;
        const bool listed = rows->GetElementCount() == 1;
        rows->Release();
        return listed;
    }

    std::string m_home;
    API_COMMON* m_test = nullptr;
    CTokenMgr* m_manager = nullptr;
    ZELK_IPolicy* m_profiles = nullptr;
    ZELK_IPolicy* m_userProfiles = nullptr;
    ObservedMonitor* m_monitor = nullptr;
};

TEST_F(KVTokenMonitor, FirstLoadGivesTokensByTypeAndTree)
{
    Profile(m_profiles, "Hub", "HearthGate");
    Profile(m_profiles, "Second", "hearthgate");
    Profile(m_profiles, "Badge", "RFIDPCSC");
    Profile(m_profiles, "Wave", "rfidwaveid");
    Profile(m_profiles, "Work", nullptr);
    Profile(m_profiles, "Blank", nullptr, "");
    Profile(m_userProfiles, "Work", "smartcard");
    Profile(m_userProfiles, "Third", "hearthgate");
    Start();

    // The first "hearthgate" profile in walking order is kept, the others are
    // named in the trace; the same name in both trees gives two tokens.
    EXPECT_TRUE(Has(std::string(kUri) + "Hub"));
    EXPECT_TRUE(Has(std::string(kUri) + "Work"));
    EXPECT_TRUE(Has(std::string(kUserUri) + "Work"));
    for (const char* absent : {"Second", "Badge", "Wave", "Blank", "user/Third"})
        EXPECT_FALSE(Has(std::string(kUri) + absent)) << absent;
    EXPECT_EQ(Created().size(), 3u);
    EXPECT_EQ(CountTrace("Only one 'hearthgate' profile allowed! Using 'Hub', ignoring 'Second'"), 1u);
    EXPECT_EQ(CountTrace("Only one 'hearthgate' profile allowed! Using 'Hub', ignoring 'Third'"), 1u);
    EXPECT_TRUE(LocalServerListed());
}

TEST_F(KVTokenMonitor, ChangesAreCoalescedAndVanishedProfilesWithdrawn)
{
    Profile(m_profiles, "Work", nullptr);
    Profile(m_profiles, "Home", nullptr);
    CKVTokenMonitor* monitor = Start();
    // The store's own change signals would add reloads of their own.
    monitor->Suspend();
    ASSERT_TRUE(Has(std::string(kUri) + "Work"));
    const int clients = Table()->ClientCount();

    // A reload that finds nothing changed sends no card event.
    monitor->Reload();
    ASSERT_TRUE(WaitFor([&] { return Table()->ClientCount() > clients; }, std::chrono::seconds(20)));
    EXPECT_EQ(Created().size(), 2u);

    // The address of "Work" goes; three signals in a row give one reload,
    // 500 ms after the last.
    Profile(m_profiles, "Work", nullptr, "");
    const int before = Table()->ClientCount();
    for (int i = 0; i < 3; ++i)
        monitor->Reload();
    ASSERT_TRUE(WaitFor([&] { return !Has(std::string(kUri) + "Work"); }, std::chrono::seconds(20)));
    // The scheduler runs by due time: a task due after the last signal's
    // delay runs after every reload the signals brought.
    CTaskManager* scheduler = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CTaskManager>::New(&scheduler), S_OK);
    s_probed = false;
    EXPECT_EQ(scheduler->AddTask("probe", &Probe, 0, 700, TIME_UNIT_MILLISECONDS, false), S_OK);
    scheduler->Release();
    ASSERT_TRUE(WaitFor([&] { return s_probed.load(); }, std::chrono::seconds(20)));
    EXPECT_EQ(Table()->ClientCount(), before + 1);
    EXPECT_FALSE(HasReader(std::string(kUri) + "Work"));
    EXPECT_TRUE(Has(std::string(kUri) + "Home"));
    EXPECT_EQ(CountTrace("Kestrin::Event:: remove toksw:mem://kestrin/Work profile."), 1u);
    // No "hearthgate" profile: no local-server row.
    EXPECT_FALSE(LocalServerListed());
}

TEST_F(KVTokenMonitor, WithoutTheEnrolmentClientNothingChangesUntilItIsThere)
{
    Profile(m_profiles, "Work", nullptr);
    Table()->SetClientPresent(false);
    ObservedMonitor* monitor = Start();
    monitor->Suspend();
    // Reloads the store's change signals started before are over.
    ASSERT_TRUE(WaitFor([&] { return monitor->Waits(); }, std::chrono::seconds(20)));
    EXPECT_EQ(CMonitor::InitializedCount(), 1);
    EXPECT_FALSE(Has(std::string(kUri) + "Work"));
    EXPECT_FALSE(LocalServerListed());
    // Still no complete reload: the next one runs at once.
    EXPECT_EQ(monitor->Reload(), 1);
    Table()->SetClientPresent(true);
    EXPECT_EQ(monitor->Reload(), 0);
    EXPECT_TRUE(Has(std::string(kUri) + "Work"));
    EXPECT_TRUE(HasReader(std::string(kUri) + "Work"));
}

// A stop while a reload task walks the profiles: the stop releases the
// monitor's tree, and the walk goes on over a reference of its own.
TEST_F(KVTokenMonitor, AStopWhileAReloadTaskWalksTheProfilesLeavesTheWalkItsTree)
{
    Profile(m_profiles, "Work", nullptr);
    CKVTokenMonitor* monitor = Start();
    // The store's own change signals would add reloads of their own.
    monitor->Suspend();
    ASSERT_TRUE(Has(std::string(kUri) + "Work"));
    {
        std::lock_guard<std::mutex> lock(s_gate.lock);
        s_gate.closed = true;
        s_gate.reached = false;
    }
    CTokenMgr::SetProfileTokenCreator(&CreateHeldProfileToken);
    Profile(m_profiles, "Home", nullptr);
    monitor->Reload();
    {
        std::unique_lock<std::mutex> lock(s_gate.lock);
        ASSERT_TRUE(s_gate.changed.wait_for(lock, std::chrono::seconds(20), [] { return s_gate.reached; }))
            << "the reload task never made the new profile's token";
    }
    Stop();
    {
        std::lock_guard<std::mutex> lock(s_gate.lock);
        s_gate.closed = false;
    }
    s_gate.changed.notify_all();
    // The task manager runs one task at a time: a probe due now runs once the
    // reload is over.
    CTaskManager* scheduler = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CTaskManager>::New(&scheduler), S_OK);
    s_probed = false;
    EXPECT_EQ(scheduler->AddTask("probe", &Probe, 0, 0, TIME_UNIT_MILLISECONDS, false), S_OK);
    scheduler->Release();
    ASSERT_TRUE(WaitFor([&] { return s_probed.load(); }, std::chrono::seconds(20))) << "the reload task never ended";
    EXPECT_EQ(CreatedCount(std::string(kUri) + "Home"), 1u);
}

// A withdrawn profile's token is logged out and gone for good: the insert
// that its logout reports for the reader, which the monitor deletes only
// after the remove event, makes no new token.
TEST_F(KVTokenMonitor, AWithdrawnProfileTokenDoesNotComeBack)
{
    CTokenMgr::SetProfileTokenCreator(&CreateRealProfileToken);
    Profile(m_profiles, "Work", nullptr);
    Profile(m_profiles, "Home", nullptr);
    Profile(m_userProfiles, "Lab", nullptr);
    CKVTokenMonitor* monitor = Start();
    // The store's own change signals would add reloads of their own.
    monitor->Suspend();
    const struct {
        const char* name;
        std::string uri;
        std::function<void()> withdraw;
    } cases[] = {
        {"address emptied", std::string(kUri) + "Work", [&] { Profile(m_profiles, "Work", nullptr, ""); }},
        {"profile deleted", std::string(kUri) + "Home", [&] { EXPECT_GE(m_profiles->DeleteSubkey("Home"), 0); }},
        {"user profile deleted", std::string(kUserUri) + "Lab",
         [&] { EXPECT_GE(m_userProfiles->DeleteSubkey("Lab"), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Has(c.uri));
        ASSERT_EQ(CreatedCount(c.uri), 1u);
        c.withdraw();
        monitor->Reload();
        // The reader goes after the remove event was handled.
        ASSERT_TRUE(WaitFor([&] { return !HasReader(c.uri); }, std::chrono::seconds(20)));
        EXPECT_FALSE(Has(c.uri));
        EXPECT_EQ(CreatedCount(c.uri), 1u);
    }
}

}  // namespace
}  // namespace kestrin::service::test

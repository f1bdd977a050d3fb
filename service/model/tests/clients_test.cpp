// Client and connection records: sessions per process, connections started
// and stopped by name, ids, the token URI's row and its automatic logout on
// the real scheduler, a client's stop while the broker still holds its
// connections, a removed active client, and a reused process id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/task_manager.h"
#include "model/model_clients.h"
#include "model/model_eom.h"
#include "model/model_tokens.h"
#include "model_fixture.h"
#include "zelk_class.h"

namespace kestrin::model::test {
namespace {

using namespace ZELK::PSESVC;

// Drives client records, their application connections and the token rows through the static calls
// of CModelClients, and checks return codes, counts and revisions after each step. ClientConnect
// opens a session for a path and process id, ClientActive makes that record the calling thread's
// active one, and StartApplication adds connections to it. StopApplication, ConnectionClosed or
// the last ClientDisconnect takes connections away again. The lists are read through containers
// created by class name, so a test sees the effect of those calls as a viewer would. The model
// outlives a single call, so tests end the sessions they open and release the pointers they were
// handed.
IUnknown* U(CModelClient* c)
{
    return static_cast<IGUIModelClient*>(c);
}
// The cast goes through a named interface, which settles which IUnknown base is meant when a class
// can reach it by more than one path.
IUnknown* U(CModelApplicationConnection* c)
{
    return static_cast<IGUIModelApplicationConnection*>(c);
}

// Atomic because the scheduler can run Logout on its own thread while the test polls the count.
std::atomic<int> s_logouts {0};
// Stands in for a real logout: it counts its runs, so the test can tell no run from exactly one.
int Logout(unsigned long)
{
    ++s_logouts;
    return 0;
}

class ClientsTest : public ModelTest {
protected:
    // The start time reader is set through a static call and would stay in place for the next
    // test. Resetting it here works even when an ASSERT left the test body early.
    void TearDown() override
    {
        CModelClients::SetStartTimeReader(nullptr);
        ModelTest::TearDown();
    }

    // The caller owns the returned reference. A gtest ASSERT needs a function returning void, so a
    // failure is recorded with EXPECT and the pointer comes back as it is, possibly null.
    static IGUIModelContainer* List(const char* name)
    {
        IGUIModelContainer* list = nullptr;
        EXPECT_EQ(CZELK_CLASS::CreateObject("zelk", name, IID_IGUIModelContainer, reinterpret_cast<void**>(&list)),
                  S_OK);
        return list;
    }
    // Expects S_OK even where no client comes out: a thread whose client was removed gets success
    // with a null pointer. A non-null result carries a reference for the caller to release.
    static CModelClient* Active()
    {
        CModelClient* client = nullptr;
        EXPECT_EQ(CModelClients::GetActiveClient(&client), S_OK);
        return client;
    }
};

TEST_F(ClientsTest, SessionsOfOneProcessShareARecordUntilTheLastEnds)
{
    CModelClient* none = reinterpret_cast<CModelClient*>(1);
    // With no session open, all three calls fail: ClientActive does not create a record of its
    // own, and StartApplication has no client to add to.
    EXPECT_EQ(CModelClients::GetActiveClient(&none), E_FAIL);
    EXPECT_EQ(CModelClients::ClientActive("/usr/bin/mail", 4100), E_FAIL);
    EXPECT_EQ(CModelClients::StartApplication("x", "eom:", nullptr, nullptr), E_FAIL);

    ASSERT_EQ(CModelClients::ClientConnect("/usr/bin/mail", 4100), S_OK);
    IGUIModelContainer* clients = List("zelk.clients");
    const int64_t revision = clients->GetRevision();
    // The same path and process id again counts a second session on the existing record, so it
    // takes two disconnects before the record goes.
    ASSERT_EQ(CModelClients::ClientConnect("/usr/bin/mail", 4100), S_OK);
    EXPECT_EQ(clients->GetRevision(), revision);  // the second session is no news
    ASSERT_EQ(clients->GetElementCount(), 1u);

    EXPECT_EQ(CModelClients::StartApplication("x", "eom:", nullptr, nullptr), E_FAIL);  // no active client yet
    ASSERT_EQ(CModelClients::ClientActive("/usr/bin/mail", 4100), S_OK);
    CModelClient* client = Active();
    ASSERT_NE(client, nullptr);
    // The name is what follows the last slash of the path, as wide text: "/usr/bin/mail" gives
    // L"mail".
    EXPECT_STREQ(client->GetProcessName(), L"mail");
    // The check ignores case and, as the next line shows, looks for the name anywhere in the text
    // rather than comparing whole entries between semicolons: "xxxMaIlxxx" matches because it
    // contains "mail".
    EXPECT_TRUE(client->IsInProcessList("firefox;MAIL;thunderbird"));
    EXPECT_TRUE(client->IsInProcessList("xxxMaIlxxx"));
    EXPECT_FALSE(client->IsInProcessList(""));

    unsigned first = 0;
    unsigned second = 0;
    CModelApplicationConnection* connection = nullptr;
    ASSERT_EQ(CModelClients::StartApplication("p:CN=host", "eom:", &first, &connection), S_OK);
    // The same name and token again make a second connection with the next id, not a second use of
    // the first one. Both out parameters are optional, as the null connection here and the null id
    // elsewhere show.
    ASSERT_EQ(CModelClients::StartApplication("p:CN=host", "eom:", &second, nullptr), S_OK);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(client->GetApplicationCount(), 2u);
    // The usage count is 1 while the connection belongs to its client and falls to 0 when it is
    // stopped, closed or loses its client. It is separate from the reference count.
    EXPECT_EQ(connection->GetUsageCount(), 1);
    IGUIModelEncryptionOnlyMode* eom = nullptr;
    // The "eom:" URI leads to the encryption-only row, so the connection can hand out that row's
    // own interface.
    EXPECT_EQ(connection->GetToken(IID_IGUIModelEncryptionOnlyMode, reinterpret_cast<void**>(&eom)), S_OK);
    ASSERT_NE(eom, nullptr);
    eom->Release();
    // The two answers mirror each other, so a client sorts before a connection whichever side is
    // asked.
    EXPECT_EQ(client->Compare(static_cast<IGUIModelApplicationConnection*>(connection)), -1);
    EXPECT_EQ(connection->Compare(static_cast<IGUIModelClient*>(client)), 1);

    // One session ends: everything stays.
    ASSERT_EQ(CModelClients::ClientDisconnect("/usr/bin/mail", 4100), S_OK);
    EXPECT_EQ(clients->GetElementCount(), 1u);
    IGUIModelContainer* connections = List("zelk.connections");
    EXPECT_EQ(connections->GetElementCount(), 2u);
    // The last one ends: the record goes and its connections with it; the
    // connection the caller holds has left its client.
    ASSERT_EQ(CModelClients::ClientDisconnect("/usr/bin/mail", 4100), S_OK);
    EXPECT_EQ(clients->GetElementCount(), 0u);
    EXPECT_EQ(connections->GetElementCount(), 0u);
    // The caller's reference keeps the object alive, but it no longer counts as in use.
    EXPECT_EQ(connection->GetUsageCount(), 0);
    // Starting from a non-null value proves that the failing GetClient writes null instead of
    // leaving the pointer alone.
    IGUIModelClient* owner = reinterpret_cast<IGUIModelClient*>(1);
    EXPECT_EQ(connection->GetClient(&owner), E_FAIL);
    EXPECT_EQ(owner, nullptr);
    // A late close and a late unregister both answer S_OK for a connection that has already gone,
    // and the unchanged revision shows that viewers are not told a second time.
    const int64_t before = connections->GetRevision();
    EXPECT_EQ(connection->ConnectionClosed(), S_OK);
    EXPECT_EQ(CModelApplicationConnections::UnregisterConnection(connection), S_OK);
    EXPECT_EQ(connections->GetRevision(), before);
    U(connection)->Release();
    U(client)->Release();
    connections->Release();
    clients->Release();
}

TEST_F(ClientsTest, StoppingByNameAndTheLastConnectionOfATokenLogsItOut)
{
    CTaskManager* tasks = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CTaskManager>::New(&tasks), S_OK);
    // The counter is shared by the whole program, so it starts from zero here.
    s_logouts = 0;
    // The task is added with kNever, so the run counted below has to come from the token. Its name
    // must equal the one given to SetAutoLogoutTask.
    ASSERT_EQ(tasks->AddTask("logout.tok:a", &Logout, 0, CTaskManager::kNever, 0, false), S_OK);
    CModelToken* token = nullptr;
    ASSERT_EQ(CModelTokens::NewTokenInfo("tok:a", &token), S_OK);
    token->SetAutoLogoutTask("logout.tok:a");
    ASSERT_EQ(CModelTokens::RegisterToken(token), S_OK);

    ASSERT_EQ(CModelClients::ClientConnect("/usr/bin/mail", 4200), S_OK);
    ASSERT_EQ(CModelClients::ClientActive("/usr/bin/mail", 4200), S_OK);
    CModelApplicationConnection* a = nullptr;
    CModelApplicationConnection* b = nullptr;
    CModelApplicationConnection* k = nullptr;
    ASSERT_EQ(CModelClients::StartApplication("host", "tok:a", nullptr, &a), S_OK);
    ASSERT_EQ(CModelClients::StartApplication("host", "tok:a", nullptr, &b), S_OK);
    ASSERT_EQ(CModelClients::StartApplication("krb", "kerberos:", nullptr, &k), S_OK);
    IGUIModelToken* row = nullptr;
    // The connection finds the row registered under its own URI, here the token made above.
    ASSERT_EQ(a->GetToken(IID_IGUIModelToken, reinterpret_cast<void**>(&row)), S_OK);
    EXPECT_STREQ(row->GetTokenName(), "tok:a");
    row->Release();

    CModelApplicationConnection* found = nullptr;
    // The lookup by id hands out a further reference to the same object, which is released
    // separately from b.
    ASSERT_EQ(CModelApplicationConnections::GetConnection(b->GetConnectionId(), &found), S_OK);
    EXPECT_EQ(found, b);
    U(found)->Release();
    EXPECT_EQ(CModelApplicationConnections::GetConnection(0xFFFFFFF, &found), E_FAIL);

    // The first of two is stopped; its URI is still used: no logout.
    ASSERT_EQ(CModelClients::StopApplication("host", "tok:a"), S_OK);
    // Both connections have the same name and token, yet one stop ends just one of them, the one
    // started earlier.
    EXPECT_EQ(a->GetUsageCount(), 0);
    EXPECT_EQ(b->GetUsageCount(), 1);
    // The id stops resolving at once, although the test's reference keeps the object alive.
    EXPECT_EQ(CModelApplicationConnections::GetConnection(a->GetConnectionId(), &found), E_FAIL);
    // NULL stands for "kerberos:".
    ASSERT_EQ(CModelClients::StopApplication("krb", nullptr), S_OK);
    EXPECT_EQ(k->GetUsageCount(), 0);
    // A logout runs later than the call that starts it, so an immediate check would prove nothing.
    // The pause gives a wrongly started one time to be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s_logouts, 0);
    // The broker's close of the last one starts the token's logout.
    EXPECT_EQ(b->ConnectionClosed(), S_OK);
    // The logout is asynchronous, so the test polls until the count reaches one.
    EXPECT_TRUE(kestrin::service::test::WaitFor([] { return s_logouts == 1; }));
    CModelClient* client = Active();
    // Closing through the connection also takes it off its client: two were stopped by name, one
    // was closed, and none is left.
    EXPECT_EQ(client->GetApplicationCount(), 0u);
    U(client)->Release();
    for (auto* c : {a, b, k})
        U(c)->Release();
    static_cast<IGUIModelToken*>(token)->Release();
    tasks->Release();
    EXPECT_EQ(CModelClients::ClientDisconnect("/usr/bin/mail", 4200), S_OK);
}

// Two connections of one process that come and go at once, as two pages of
// a browser do: while a connection is open its thread's active client stays
// listed, so a request always finds the record it gave its dialog to.
TEST_F(ClientsTest, AConnectBesideTheLastDisconnectKeepsItsRecord)
{
    // Both threads use one process id and so share one record, whose session count moves between 0
    // and 2.
    constexpr unsigned kPid = 4600;
    std::atomic<int> lost {0};
    std::vector<std::thread> pages;
    for (int p = 0; p < 2; ++p)
        pages.emplace_back([&lost] {
            // Many rounds make it likely that one thread's connect meets the other's last
            // disconnect.
            for (int round = 0; round < 20000; ++round) {
                CModelClients::ClientConnect("/usr/bin/browser", kPid);
                CModelClients::ClientActive("/usr/bin/browser", kPid);
                CModelClient* client = nullptr;
                // Success with a null client counts as lost too, since that is the answer for a
                // removed record.
                if (CModelClients::GetActiveClient(&client) != S_OK || client == nullptr)
                    ++lost;
                else
                    U(client)->Release();
                CModelClients::ClientDisconnect("/usr/bin/browser", kPid);
            }
        });
    for (std::thread& page : pages)
        page.join();
    EXPECT_EQ(lost, 0);
    IGUIModelContainer* clients = List("zelk.clients");
    // Each thread pairs its connects with disconnects, so after the join no session may remain,
    // and with none the record must be gone.
    EXPECT_EQ(clients->GetElementCount(), 0u);
    clients->Release();
}

TEST_F(ClientsTest, ARemovedClientIsNoThreadsActiveClient)
{
    ASSERT_EQ(CModelClients::ClientConnect("/usr/bin/mail", 4300), S_OK);
    ASSERT_EQ(CModelClients::ClientActive("/usr/bin/mail", 4300), S_OK);
    CModelClient* client = Active();
    ASSERT_NE(client, nullptr);
    // The URL marks the record, so its content can be checked after it has left the list.
    client->SetURL("https://one.example/");
    // Another thread's disconnect ends the process's last session.
    std::thread([] { CModelClients::ClientDisconnect("/usr/bin/mail", 4300); }).join();
    EXPECT_EQ(Active(), nullptr);
    // The thread did call ClientActive earlier, but that no longer helps: the removed record takes
    // no new connections.
    EXPECT_EQ(CModelClients::StartApplication("x", "eom:", nullptr, nullptr), E_FAIL);
    EXPECT_STREQ(client->GetURL(), "https://one.example/");  // the caller's reference still holds it
    U(client)->Release();
}

TEST_F(ClientsTest, ConcurrentSessionsClosesAndStopsKeepTheBooksStraight)
{
    // Each thread is a process that starts connections, closes some through
    // the broker's way and ends its session while a reader walks both lists.
    ASSERT_EQ(CModelClients::ClientConnect("/usr/bin/first", 1), S_OK);
    // The first session stays open until the end, so the reader always has a record to walk and
    // the final count is one, not zero.
    IGUIModelContainer* clients = List("zelk.clients");
    std::atomic<bool> done {false};
    std::thread reader([&] {
        while (!done) {
            // Count and element are read by separate calls, so a record can go in between. A
            // failing GetElement is therefore expected and skipped.
            for (unsigned long i = 0; i < clients->GetElementCount(); ++i) {
                IGUIModelClient* client = nullptr;
                if (clients->GetElement(i, IID_IGUIModelClient, reinterpret_cast<void**>(&client)) == S_OK) {
                    for (unsigned long j = 0; j < client->GetApplicationCount(); ++j)
                        client->GetApplication(j);
                    client->Release();
                }
            }
        }
    });
    std::vector<std::thread> processes;
    for (unsigned p = 0; p < 8; ++p) {
        processes.emplace_back([p] {
            // Ids 5000 to 5007 give each thread a record of its own.
            const unsigned pid = 5000 + p;
            for (int round = 0; round < 20; ++round) {
                CModelClients::ClientConnect("/usr/bin/app", pid);
                CModelClients::ClientActive("/usr/bin/app", pid);
                CModelApplicationConnection* held = nullptr;
                for (int i = 0; i < 4; ++i) {
                    CModelApplicationConnection* c = nullptr;
                    // Rounds 0 and 2 use "tok:x", 1 and 3 use "eom:". The first connection is kept
                    // in held, and the other three are closed at once.
                    CModelClients::StartApplication("host", i % 2 ? "eom:" : "tok:x", nullptr, &c);
                    if (held == nullptr) {
                        held = c;
                    } else if (c != nullptr) {
                        // The close comes from a thread that has no active client, as a broker's
                        // would. It is joined before the release, so c lives through the call.
                        std::thread([c] { c->ConnectionClosed(); }).join();
                        U(c)->Release();
                    }
                }
                CModelClients::StopApplication("host", "eom:");
                CModelClients::ClientDisconnect("/usr/bin/app", pid);
                // The broker closes what it still holds after the process went.
                if (held != nullptr) {
                    // The disconnect already took this connection from its client, so the close
                    // must cope with an owner that is gone.
                    held->ConnectionClosed();
                    U(held)->Release();
                }
            }
        });
    }
    for (auto& t : processes)
        t.join();
    // Set only after all the changing threads have ended, so the reader overlaps their whole run.
    done = true;
    reader.join();
    EXPECT_EQ(clients->GetElementCount(), 1u);
    IGUIModelContainer* connections = List("zelk.connections");
    EXPECT_EQ(connections->GetElementCount(), 0u);
    connections->Release();
    clients->Release();
    EXPECT_EQ(CModelClients::ClientDisconnect("/usr/bin/first", 1), S_OK);
}

// Start time reported for every process id. Changing it lets the test play two processes that had
// the same id.
uint64_t s_started = 1;
uint64_t StartTime(unsigned)
{
    return s_started;
}

TEST_F(ClientsTest, AReusedProcessIdGetsAFreshRecord)
{
    CModelClients::SetStartTimeReader(&StartTime);
    s_started = 1000;
    ASSERT_EQ(CModelClients::ClientConnect("/usr/bin/old", 4400), S_OK);
    ASSERT_EQ(CModelClients::ClientActive("/usr/bin/old", 4400), S_OK);
    CModelClient* old = Active();
    old->SetURL("https://old.example/");
    old->SetCredUi(nullptr);
    ASSERT_EQ(CModelClients::StartApplication("host", "eom:", nullptr, nullptr), S_OK);

    // The old process died without a disconnect; a new one got its id.
    s_started = 2000;
    // The id is known but its start time is now 2000 instead of 1000, so this must replace the
    // record rather than count a second session on it.
    ASSERT_EQ(CModelClients::ClientConnect("/usr/bin/new", 4400), S_OK);
    ASSERT_EQ(CModelClients::ClientActive("/usr/bin/new", 4400), S_OK);
    CModelClient* fresh = Active();
    // The test still holds the old record, so its address cannot have been reused and comparing
    // pointers is meaningful.
    ASSERT_NE(fresh, old);
    EXPECT_STREQ(fresh->GetProcessName(), L"new");
    EXPECT_STREQ(fresh->GetURL(), "");
    // Replacing the record drops the dead process's connection as well, though nobody stopped it.
    EXPECT_EQ(old->GetApplicationCount(), 0u);
    IGUIModelContainer* clients = List("zelk.clients");
    EXPECT_EQ(clients->GetElementCount(), 1u);
    clients->Release();
    U(fresh)->Release();
    U(old)->Release();
    EXPECT_EQ(CModelClients::ClientDisconnect("/usr/bin/new", 4400), S_OK);
}

TEST_F(ClientsTest, ARealProcessHasAStartTimeAndOddPathsGiveNames)
{
    // This process's own record reads its start time from /proc.
    CModelClient* self = nullptr;
    ASSERT_EQ(CModelClient::New(&self, static_cast<unsigned>(getpid()), "/proc/self/exe"), S_OK);
    EXPECT_NE(self->GetStartTime(), 0u);
    U(self)->Release();
    // A null or empty path and a lone slash give an empty name, and a path without a slash is the
    // name itself. The bytes C3 A9 decode as UTF-8 to one character, while FF and FE are invalid
    // and become one replacement character each.
    const struct {
        unsigned pid;
        const char* path;
        const wchar_t* name;
    } cases[] = {{0, nullptr, L""},
                 {0, "", L""},
                 {1, "/", L""},
                 {2, "plain", L"plain"},
                 {3, "/a/b/\xC3\xA9t\xC3\xA9", L"\u00e9t\u00e9"},
                 {4, "/x/\xFF\xFE", L"\uFFFD\uFFFD"}};
    for (const auto& c : cases) {
        CModelClient* client = nullptr;
        ASSERT_EQ(CModelClient::New(&client, c.pid, c.path), S_OK);
        EXPECT_STREQ(client->GetProcessName(), c.name) << c.pid;
        U(client)->Release();
    }
    // Longer than 65535, so a length kept in 16 bits would show: 70000 would come out as 4464.
    std::string longPath(70000, 'a');
    CModelClient* client = nullptr;
    ASSERT_EQ(CModelClient::New(&client, 5, ("/" + longPath).c_str()), S_OK);
    EXPECT_EQ(std::wstring(client->GetProcessName()).size(), longPath.size());
    U(client)->Release();
}

}  // namespace
}  // namespace kestrin::model::test

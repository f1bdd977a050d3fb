// The local-server row and its one-element container: the texts, icons and
// verb states for each state of the server; showing, hiding and showing
// again the same item; the container's refusals before the row exists; two
// callers listing the row once; the update verb inside the token's gate.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_dialog.h"
#include "model/model_localserver.h"
#include "qev_values.h"
#include "service_fixture.h"
#include "test_process.h"
#include "tokens/token_kv_persistent.h"
#include "zelk_alloc.h"
#include "zelk_class.h"

namespace kestrin::model::test {
namespace {

using namespace ZELK::PSESVC;
using kestrin::service::test::Dialogs;
using kestrin::service::test::ParkedIn;
using kestrin::service::test::ThreadId;
using kestrin::service::test::WaitFor;
using kestrin::testsupport::MakeLocalhostIdentity;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;

// A local-server token whose update only counts and waits for the test.
class UpdatingToken : public CToken_LocalServer {
public:
    // Records how many calls are inside at once, then blocks until the test sets release. The
    // credential dialog is ignored, so the verb can be run with a null one.
    HRESULT Update(ICredUI*) override
    {
        int now = ++running;
        int seen = most.load();
        // Raises most to the highest count seen. With most at 1 and now at 2 the exchange stores
        // 2; if another thread changed most first, the failed exchange reloads seen and the loop
        // compares again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting gives up the mutex, so a second call could enter and be counted in running. The
        // limit of 30 seconds keeps a failed test from hanging.
        released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        --running;
        ++updates;
        return S_OK;
    }
    // Decides which verb the row offers as its default: showing the certificate when true, as the
    // gate test checks.
    bool HaveCerts() override { return certs; }

    std::atomic<int> running {0};
    std::atomic<int> most {0};
    std::atomic<int> updates {0};
    std::mutex mutex;
    std::condition_variable released;
    // Open by default, so an update returns at once unless a test closes it first.
    bool release = true;
    bool certs = false;
};

class LocalServerModel : public kestrin::service::test::ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The dialog log is shared by the whole process; the row test compares its size before and
        // after a verb.
        Dialogs::Reset();
    }

    static std::string Row(IGUIModelItem* item, IGUIItem_Icon* icon)
    {
        char* text = nullptr;
        EXPECT_EQ(item->GetItemInfo(icon, &text), S_OK);
        std::string row = text != nullptr ? text : "";
        sec_free(text);
        return row;
    }

    // Hands the caller a reference to release. After a failed creation the expectation is recorded
    // and null returned, so callers assert on the result.
    static IGUIModelContainer* Container()
    {
        IGUIModelContainer* container = nullptr;
        EXPECT_EQ(CZELK_CLASS::CreateObject("zelk", "zelk.localservers", IID_IGUIModelContainer,
                                            reinterpret_cast<void**>(&container)),
                  S_OK);
        return container;
    }

    // The result code is not checked here: null stands for "no row", and the caller asserts on the
    // pointer. A row that is returned carries a reference for the caller to release.
    static IGUIModelLocalServer* Row(IGUIModelContainer* container)
    {
        IGUIModelLocalServer* row = nullptr;
        container->GetElement(0, IID_IGUIModelLocalServer, reinterpret_cast<void**>(&row));
        return row;
    }

    // Finds a verb by name and returns it with a reference for the caller, or null if no name
    // matches.
    static IGUIVerb* Verb(IGUIModelLocalServer* row, const char* name)
    {
        IGUIVerbs* verbs = nullptr;
        EXPECT_EQ(row->QueryInterface(IID_IGUIVerbs, reinterpret_cast<void**>(&verbs)), S_OK);
        IGUIVerb* found = nullptr;
        for (unsigned long i = 0; verbs != nullptr && i < verbs->GetVerbCount(); ++i) {
            IGUIVerb* verb = nullptr;
            // The first match keeps the reference from GetVerb. Other verbs, including a later one
            // of the same name, are released here, so the loop leaves exactly one reference open.
            if (verbs->GetVerb(i, &verb) == S_OK && std::string(verb->GetVerbName()) == name && found == nullptr)
                found = verb;
            else if (verb != nullptr)
                verb->Release();
        }
        if (verbs != nullptr)
            verbs->Release();
        return found;
    }

    // Makes a localhost identity, has openssl turn its PEM certificate into DER, and decodes that
    // with the crypto library. Returns null if a program fails; otherwise the caller owns the
    // certificate.
    static Certificate* MakeCert(const std::string& folder)
    {
        if (!MakeLocalhostIdentity(folder)
            || RunProgram(
                   {"openssl", "x509", "-in", folder + "/cert.pem", "-outform", "DER", "-out", folder + "/c.der"}, {})
                   != 0)
            return nullptr;
        std::ifstream f(folder + "/c.der", std::ios::binary);
        std::vector<unsigned char> der {std::istreambuf_iterator<char>(f), {}};
        // The octet string points into the vector and does not copy it, so the vector has to live
        // until decode returns.
        OctetString octets {der.size(), der.data()};
        void* out = nullptr;
        SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate)->decode(&octets, &out);
        return static_cast<Certificate*>(out);
    }
};

TEST_F(LocalServerModel, RowFollowsTheServerAndComesBackWithItsState)
{
    // Before the row exists, a message has nowhere to go and nothing is made.
    EXPECT_EQ(CModelLocalServers::SetMessage(L"early", false), E_FAIL);
    EXPECT_EQ(CModelLocalServers::StopLocalServer(), S_OK);

    IGUIModelContainer* container = Container();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->GetElementCount(), 0u);
    // The starting point for the revision checks: two enables in a row must end at empty + 1.
    const int64_t empty = container->GetRevision();
    ASSERT_EQ(CModelLocalServers::EnableLocalServer(), S_OK);
    ASSERT_EQ(CModelLocalServers::EnableLocalServer(), S_OK);
    EXPECT_EQ(container->GetElementCount(), 1u);
    EXPECT_EQ(container->GetRevision(), empty + 1) << "a second enable changes nothing";

    IGUIModelLocalServer* row = Row(container);
    ASSERT_NE(row, nullptr);
    IGUIItem_Icon icon = ICON_NONE;
    // The title is read from the row and not spelled out. It has to be a single line, because
    // later checks append to it, as in title + "\nRunning\nPort: 44300".
    std::string title = Row(row, &icon);
    EXPECT_EQ(icon, ICON_LOCALSERVER);
    EXPECT_EQ(title.find('\n'), std::string::npos) << title;
    EXPECT_STREQ(row->ItemGetKey(), "900/Hearthgate");
    // Both verbs are fetched once and kept, so later states are read from the same objects and not
    // from newly fetched ones.
    IGUIVerb* show = Verb(row, "verb.show.cert");
    IGUIVerb* update = Verb(row, "verb.update");
    ASSERT_NE(show, nullptr);
    ASSERT_NE(update, nullptr);
    // Without a token: update is the default, the certificate is hidden.
    EXPECT_EQ(show->GetState(), IGUIVerb_State_Hidden);
    EXPECT_EQ(update->GetState(), IGUIVerb_State_Default);

    // Showing the certificate while stopped asks no dialog at all.
    ICredUI* dialog = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
    // Counted after the dialog is created, so that anything logged by its creation does not hide a
    // call made by the verb.
    const size_t quiet = Dialogs::Log().size();
    EXPECT_EQ(show->DoVerb(dialog), 0);
    EXPECT_EQ(Dialogs::Log().size(), quiet);

    TempFolder folder("localserver-model");
    Certificate* cert = MakeCert(folder.path());
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(CModelLocalServers::StartLocalServer(cert, 44300), S_OK);
    ASSERT_EQ(CModelLocalServers::SetMessage(L"Running", false), S_OK);
    EXPECT_EQ(Row(row, &icon), title + "\nRunning\nPort: 44300");
    EXPECT_EQ(icon, ICON_LOCALSERVER_ACTIVE);
    EXPECT_EQ(row->GetPort(), 44300);
    // The same object is expected back, not an equal copy. The comparison comes before the test
    // gives up its own reference.
    EXPECT_EQ(row->GetCert(), cert);
    const int before = static_cast<int>(Dialogs::Log().size());
    EXPECT_EQ(show->DoVerb(dialog), 0);
    std::vector<std::string> log = Dialogs::Log();
    EXPECT_GT(static_cast<int>(log.size()), before) << "the certificate went to the dialog";
    // From here the row's own reference has to keep the certificate alive until StopLocalServer.
    cert->Release();

    // A warning turns the icon while the certificate is still held.
    ASSERT_EQ(CModelLocalServers::SetMessage(L"Port in use", true), S_OK);
    EXPECT_EQ(Row(row, &icon), title + "\nPort in use\nPort: 44300");
    EXPECT_EQ(icon, ICON_LOCALSERVER);
    EXPECT_TRUE(row->IsWarning());

    // Hidden and shown again: the same item with its state.
    const int64_t shown = container->GetRevision();
    ASSERT_EQ(CModelLocalServers::DisableLocalServer(), S_OK);
    EXPECT_EQ(container->GetElementCount(), 0u);
    EXPECT_EQ(container->GetRevision(), shown + 1);
    ASSERT_EQ(CModelLocalServers::DisableLocalServer(), S_OK);
    EXPECT_EQ(container->GetRevision(), shown + 1) << "an empty container stays as it is";
    // A hidden row refuses the message and must not store it: after the next enable the text is
    // still "Port in use", not "hidden".
    EXPECT_EQ(CModelLocalServers::SetMessage(L"hidden", false), E_FAIL);
    ASSERT_EQ(CModelLocalServers::EnableLocalServer(), S_OK);
    IGUIModelLocalServer* again = Row(container);
    EXPECT_EQ(again, row);
    EXPECT_EQ(again->GetPort(), 44300);
    EXPECT_STREQ(again->GetMessage(), L"Port in use");
    again->Release();

    ASSERT_EQ(CModelLocalServers::StopLocalServer(), S_OK);
    // Stopping clears port and certificate but keeps the message, so the text loses its "Port:"
    // line and nothing else.
    EXPECT_EQ(row->GetPort(), 0);
    EXPECT_EQ(row->GetCert(), nullptr);
    EXPECT_EQ(Row(row, &icon), title + "\nPort in use");

    show->Release();
    update->Release();
    dialog->Release();
    row->Release();
    container->Release();
}

TEST_F(LocalServerModel, UpdatesRunOneAtATimeThroughTheTokensGate)
{
    CComObject<UpdatingToken>* token = nullptr;
    ASSERT_EQ(CComObject<UpdatingToken>::CreateInstance(&token), S_OK);
    // The test's own reference keeps the token usable for its counters after SetToken(nullptr)
    // near the end.
    static_cast<CToken*>(token)->AddRef();
    token->certs = true;
    // Closed before any thread starts, so the first update stays inside until the test has seen
    // where the other thread is.
    token->release = false;
    // This test does not call EnableLocalServer. The row asserted below has to be listed by
    // SetToken.
    ASSERT_EQ(CModelLocalServers::SetToken(token), S_OK);
    IGUIModelContainer* container = Container();
    ASSERT_NE(container, nullptr);
    IGUIModelLocalServer* row = Row(container);
    ASSERT_NE(row, nullptr);
    IGUIVerb* show = Verb(row, "verb.show.cert");
    IGUIVerb* update = Verb(row, "verb.update");
    ASSERT_NE(update, nullptr);
    // A token with its certificate: showing it is the default.
    EXPECT_EQ(show->GetState(), IGUIVerb_State_Default);
    EXPECT_EQ(update->GetState(), 0u);

    // The gate polls with a sleep: a run asleep there found the other inside.
    std::atomic<pid_t> tids[2] = {{0}, {0}};
    // A thread id of 0 means that the thread has not started yet, so it does not count as waiting.
    auto atTheGate = [&](std::atomic<pid_t>& tid) { return tid != 0 && ParkedIn(tid, SYS_clock_nanosleep); };
    std::vector<std::thread> runs;
    for (std::atomic<pid_t>& tid : tids)
        runs.emplace_back([&] {
            // The id is stored before the verb runs; otherwise a thread held at the gate could not
            // be recognized.
            tid = ThreadId();
            update->DoVerb(nullptr);
        });
    // Waits for one of two outcomes: both threads inside, which is the failure, or one inside and
    // one asleep at the gate. Releasing earlier could let the first update finish before the
    // second thread arrives, and the test would pass without any contention.
    EXPECT_TRUE(
        WaitFor([&] { return token->most > 1 || (token->running == 1 && (atTheGate(tids[0]) || atTheGate(tids[1]))); },
                std::chrono::seconds(30)));
    {
        // The flag changes under the mutex so that a waiter cannot check it, miss the change and
        // then sleep through the notification.
        std::lock_guard<std::mutex> lock(token->mutex);
        token->release = true;
    }
    token->released.notify_all();
    for (std::thread& run : runs)
        run.join();
    EXPECT_EQ(token->updates.load(), 2);
    EXPECT_EQ(token->most.load(), 1) << "two updates ran at once";

    // A token busy with its own verb holds the row's verb back.
    ASSERT_EQ(static_cast<CToken*>(token)->DoVerbBegin(nullptr), S_OK);
    std::atomic<pid_t> heldTid {0};
    std::thread held([&] {
        heldTid = ThreadId();
        update->DoVerb(nullptr);
    });
    EXPECT_TRUE(WaitFor([&] { return token->updates > 2 || atTheGate(heldTid); }, std::chrono::seconds(30)));
    EXPECT_EQ(token->updates.load(), 2);
    // Has to come before the join, since the held thread waits for the gate to open.
    static_cast<CToken*>(token)->DoVerbEnd(nullptr);
    held.join();
    EXPECT_EQ(token->updates.load(), 3);

    // Without a token the row returns to the verb states it has in the first test: certificate
    // hidden, update as default.
    ASSERT_EQ(CModelLocalServers::SetToken(nullptr), S_OK);
    EXPECT_EQ(show->GetState(), IGUIVerb_State_Hidden);
    EXPECT_EQ(update->GetState(), IGUIVerb_State_Default);
    show->Release();
    update->Release();
    row->Release();
    container->Release();
    static_cast<CToken*>(token)->Release();
}

TEST_F(LocalServerModel, CallersAtOnceListTheRowOnce)
{
    IGUIModelContainer* container = Container();
    ASSERT_NE(container, nullptr);
    std::vector<std::thread> callers;
    // Eight threads make 50 rounds each, 400 enables in all, mixed with message changes on the
    // same row. However they interleave, one element may remain.
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([] {
            for (int j = 0; j < 50; ++j) {
                CModelLocalServers::EnableLocalServer();
                CModelLocalServers::SetMessage(L"busy", false);
            }
        });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(container->GetElementCount(), 1u);
    container->Release();
}

}  // namespace
}  // namespace kestrin::model::test

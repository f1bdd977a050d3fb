// The keychain monitor over a real key store in temporary XDG folders:
// identities made by openssl and imported through "keychain_api", the
// administrator's "Common/CAPI" filter written by Python's plistlib, changes
// of another process, and the reader manager's slots and events.
#include "keychain_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_slots.h"
#include "fakes/fake_trust_keychain.h"
#include "fakes/recording_sink.h"
#include "keychain_identities.h"
#include "reader_manager.h"
#include "runtime_test_util.h"
#include "service_fixture.h"
#include "test_process.h"
#include "zelk_keychain_client.h"
#include "zelk_policy_client.h"

namespace kestrin::service::test {
namespace {

using ZELK::PSESVC::CKeychainMonitor;
using ZELK::PSESVC::CMonitor;
using ZELK::PSESVC::CReaderMgr;

// Identities made once for the program.
class Identities {
public:
    // The identities are made at the first call, and their folder object lives until the program
    // ends, so the .p12 paths hold for every test.
    static Identities& Get()
    {
        static Identities identities;
        return identities;
    }
    // A name that could not be made gets an empty entry here, whose empty slot fails the check in
    // SetUp.
    const KeychainIdentity& operator[](const std::string& name) { return m_made[name]; }
    const std::string& folder() const { return m_folder.path(); }

private:
    Identities() : m_folder("zelkkeychainpki-")
    {
        const std::string ec = "ec -pkeyopt ec_paramgen_curve:P-256";
        // Each entry plays a part: "own" carries a friendly name the monitor must pass over,
        // "nameless" has no common name, "excluded" is the filter's target, and "late" mostly
        // arrives after the monitor has started.
        struct {
            const char* name;
            std::string key;
            const char* subject;
            const char* friendly;
        } made[] = {
            {"rsa", "rsa:2048", "/O=Kestrin Test/CN=Alice RSA", "Alice"},
            {"ec", ec, "/O=Kestrin Test/CN=Bob EC", "Bob"},
            {"own", ec, "/O=Kestrin Test/CN=Enrolled", "QEV Kestrin x"},
            {"nameless", ec, "/O=Kestrin Test/OU=Nameless", "nameless"},
            {"excluded", ec, "/O=Kestrin Test/CN=Excluded Eve", "Eve"},
            {"late", "rsa:2048", "/O=Kestrin Test/CN=Late Larry", "Larry"},
        };
        // A failure is not reported here; the name just stays out of the map.
        for (const auto& m : made) {
            KeychainIdentity identity;
            if (MakeKeychainIdentity(m_folder.path(), m.name, m.key, m.subject, m.friendly, &identity))
                m_made[m.name] = identity;
        }
    }
    testsupport::TempFolder m_folder;
    std::map<std::string, KeychainIdentity> m_made;
};

// Gives each test its own home folder and thus an empty key store, with a reader manager whose
// events go to a recording sink. The monitor is not started by SetUp, so a test can prepare the
// store and the policy first.
class KeychainMonitorTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_home.path().empty());
        for (const char* name : {"rsa", "ec", "own", "nameless", "excluded", "late"})
            ASSERT_FALSE(Identities::Get()[name].slot.empty()) << name;
        // The data home, as the service's start leaves it: an import makes
        // only the key store's own folder in it.
        ASSERT_TRUE(mkdir((m_home.path() + "/data").c_str(), 0700) == 0 || errno == EEXIST);
        // These variables decide where the default key store and the settings lie, so they are set
        // before anything opens either.
        setenv("XDG_DATA_HOME", (m_home.path() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_home.path() + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_home.path() + "/system").c_str(), 1);
        ServiceTest::SetUp();
        FakeSlots::Clear();
        FakeReaders::Enable(true);
        FakeTrustKeychain::s_dirtyMarks = 0;
        ASSERT_EQ(CSingletonFactoryImpl<CReaderMgr>::New(&m_readers), S_OK);
        CComObject<RecordingSink>::CreateInstance(&m_sink);
        m_sink->AddRef();
        // Registered before any monitor starts, so the events of its first load are recorded too.
        m_readers->RegisterEventSink(static_cast<ZELK::PSESVC::ISlotEvents*>(m_sink));
        CaptureTrace(4);
    }
    void TearDown() override
    {
        // The monitor goes first because it reports to the reader manager and the sink released
        // below. A test that has called Stop itself left the pointer null.
        if (m_monitor)
            Stop();
        m_readers->UnregisterEventSink(nullptr);
        m_readers->Release();
        m_sink->Release();
        ServiceTest::TearDown();
        FakeReaders::Enable(false);
        FakeSlots::Clear();
    }

    // A monitor of the test's own, after its first load.
    CKeychainMonitor* Start()
    {
        // CreateInstance hands out an object with a reference count of zero, so the AddRef here is
        // the one that Stop releases. Call Stop before a second Start, or the first monitor is
        // lost.
        CComObject<CKeychainMonitor>* monitor = nullptr;
        EXPECT_EQ(CComObject<CKeychainMonitor>::CreateInstance(&monitor), S_OK);
        monitor->AddRef();
        monitor->Initialize();
        m_monitor = monitor;
        // Blocks until the first load is over, which is why tests read events and slots right
        // after Start without WaitFor.
        CMonitor::WaitForAllInitialized();
        return m_monitor;
    }
    void Stop()
    {
        // Finalize ends the monitor's work before the reference is given up.
        m_monitor->Finalize();
        m_monitor->Release();
        m_monitor = nullptr;
    }

    static void Import(const std::string& name)
    {
        const KeychainIdentity& identity = Identities::Get()[name];
        // OctetString takes a pointer to non-const bytes, hence the cast.
        OctetString data {identity.bytes.size(), const_cast<unsigned char*>(identity.bytes.data())};
        // A failed ASSERT leaves only this helper; the test itself goes on, already marked as
        // failed.
        ASSERT_EQ(KeyChainImportFromP12(name.c_str(), "secret", &data, false, false), S_OK) << name;
    }
    static std::string Slot(const std::string& name) { return Identities::Get()[name].slot; }
    // What remains are the 40 hex digits that the child's "delete" step parses.
    static std::string Sha1(const std::string& name) { return Slot(name).substr(std::strlen("tokkeychain:cert=")); }

    // Another process runs these steps on the store.
    static int Child(const std::vector<std::string>& steps)
    {
        // All steps of one call run in one process on one open store, in the order given.
        std::vector<std::string> args {test_program_dir() + "/zelk_keystore_child"};
        args.insert(args.end(), steps.begin(), steps.end());
        return testsupport::RunProgram(args, {});
    }

    // The administrator's settings, written whole by plistlib.
    void WriteSystemPolicy(const std::string& capi)
    {
        // The argument is the text of a Python dictionary, pasted into the script. The file is
        // written under another name and then renamed, so a reader finds the old settings or the
        // new ones, never a half-written file.
        std::string folder = m_home.path() + "/system/kestrin";
        std::string script = "import os, plistlib\nos.makedirs('" + folder
                             + "', exist_ok=True)\n"
                               "plistlib.dump({'Common': {'CAPI': "
                             + capi + "}}, open('" + folder + "/settings.new', 'wb'))\nos.rename('" + folder
                             + "/settings.new', '" + folder + "/settings.plist')\n";
        ASSERT_EQ(testsupport::RunProgram({"python3", "-c", script}, {}), 0);
    }
    static std::string PolicyText(const char* name)
    {
        // The policy is opened anew at each call, so polling this function notices a changed
        // settings file. A policy or value that cannot be read gives the empty string.
        ZELK_IPolicy* policy = nullptr;
        if (ZELK_PolOpen("Common/CAPI", &policy) != S_OK || policy == nullptr)
            return "";
        char* value = nullptr;
        std::string text;
        if (policy->GetString(name, &value) == S_OK && value)
            text = value;
        sec_free(value);
        policy->Release();
        return text;
    }

    std::vector<std::string> Events() { return m_sink->Events(); }
    size_t CountEvents(const std::string& event)
    {
        // Compares whole texts, so the caller passes code and slot together, as in kInserted +
        // Slot("ec").
        std::vector<std::string> events = Events();
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }
    bool HasSlot(const std::string& name) { return m_readers->ReaderGet(name.c_str(), nullptr) >= 0; }
    static std::vector<std::string> ReaderDels()
    {
        std::vector<std::string> dels;
        // Keeps the order of the calls and cuts the prefix: "del X" gives "X".
        for (const std::string& call : FakeReaders::Calls())
            if (call.rfind("del ", 0) == 0)
                dels.push_back(call.substr(4));
        return dels;
    }

    testsupport::TempFolder m_home {"zelkkeychain-"};
    CReaderMgr* m_readers = nullptr;
    CComObject<RecordingSink>* m_sink = nullptr;
    CKeychainMonitor* m_monitor = nullptr;
};

// A recorded event is one of these codes followed by the slot name, so cutting the code's length
// leaves the slot.
const std::string kInserted = "200 ";
const std::string kRemoved = "100 ";

TEST_F(KeychainMonitorTest, MatchingIdentitiesBecomeSlotsAndTheSystemsOwnNever)
{
    // The filter is in lower case while the subject says "Excluded Eve": the match must ignore
    // case and accept a part of the subject.
    WriteSystemPolicy("{'CAPIFilterExcludeSubjectDN': 'excluded eve'}");
    for (const char* name : {"rsa", "ec", "own", "nameless", "excluded"})
        Import(name);
    Start();

    // A set, as the order of the insertions does not matter; the count of 3 below then rules out
    // duplicates.
    std::set<std::string> inserted;
    for (const std::string& event : Events()) {
        ASSERT_EQ(event.rfind(kInserted, 0), 0u) << event;
        inserted.insert(event.substr(kInserted.size()));
    }
    EXPECT_EQ(inserted, (std::set<std::string> {Slot("rsa"), Slot("ec"), Slot("nameless")}));
    EXPECT_EQ(Events().size(), 3u);
    for (const char* name : {"rsa", "ec", "nameless"})
        EXPECT_TRUE(HasSlot(Slot(name))) << name;
    for (const char* name : {"own", "excluded"})
        EXPECT_FALSE(HasSlot(Slot(name))) << name;

    // The system's own identity is not even traced; the others are, a
    // certificate without common name as "<unknown>", without closing parenthesis.
    const std::string traced = "Add keychain identity with certificate (common name \"";
    EXPECT_EQ(CountTrace(traced + "Alice RSA\""), 1u);
    EXPECT_EQ(CountTrace(traced + "<unknown>\""), 1u);
    // The excluded identity is traced although it gets no slot, so the filter acts after the
    // trace.
    EXPECT_EQ(CountTrace(traced + "Excluded Eve\""), 1u);
    EXPECT_EQ(CountTrace(traced + "Enrolled\""), 0u);
    EXPECT_EQ(CountTrace(traced + "Alice RSA\")"), 0u);
}

TEST_F(KeychainMonitorTest, AFilterChangeTakesEffectAtTheNextStoreChange)
{
    WriteSystemPolicy("{'CAPIFilterExcludeSubjectDN': 'excluded eve'}");
    for (const char* name : {"rsa", "ec", "excluded"})
        Import(name);
    Start();
    EXPECT_EQ(Events().size(), 2u);
    EXPECT_FALSE(HasSlot(Slot("excluded")));

    // The new filter turns the two round: "Alice RSA" is now shut out and "Excluded Eve" let in.
    WriteSystemPolicy("{'CAPIFilterExcludeSubjectDN': 'alice'}");
    // The import below must not come before the new value can be read, or its reload might still
    // use the old filter.
    ASSERT_TRUE(WaitFor([] { return PolicyText("CAPIFilterExcludeSubjectDN") == "alice"; }, std::chrono::seconds(60)));
    EXPECT_EQ(CountEvents(kRemoved + Slot("rsa")), 0u);  // no store change yet

    Import("late");
    // The monitor reports the removal first and deletes the slot after it.
    ASSERT_TRUE(WaitFor([&] { return CountEvents(kRemoved + Slot("rsa")) == 1 && !HasSlot(Slot("rsa")); }));
    // Read without another wait: once the removed slot is gone, the insertions of the same reload
    // must already be recorded.
    EXPECT_EQ(CountEvents(kInserted + Slot("excluded")), 1u);
    EXPECT_EQ(CountEvents(kInserted + Slot("late")), 1u);
    // One from the first load and one from the reload.
    EXPECT_EQ(CountEvents(kInserted + Slot("ec")), 2u);  // every reload reports what still matches
    // Identities that still match are reported again but not deleted in between.
    EXPECT_EQ(ReaderDels(), std::vector<std::string> {Slot("rsa")});
    EXPECT_EQ(CountTrace("KEYCHAIN::Event:: remove identity " + Slot("rsa") + "."), 1u);
}

TEST_F(KeychainMonitorTest, AnotherProcessAddsAndDeletesIdentities)
{
    Start();
    EXPECT_TRUE(Events().empty());
    // "own" is imported before "late", so once the slot of "late" appears the monitor has had its
    // chance to report "own" as well. That gives the check for its absence below its weight.
    ASSERT_EQ(Child({"import", Identities::Get()["rsa"].p12, "import", Identities::Get()["ec"].p12, "import",
                     Identities::Get()["own"].p12, "import", Identities::Get()["late"].p12}),
              0);
    ASSERT_TRUE(WaitFor([&] {
        return CountEvents(kInserted + Slot("rsa")) && CountEvents(kInserted + Slot("ec"))
               && CountEvents(kInserted + Slot("late"));
    }));
    // A lower bound only, since the number of notifications for four imports is not fixed.
    EXPECT_GE(FakeTrustKeychain::s_dirtyMarks, 1);

    ASSERT_EQ(Child({"delete", Sha1("ec")}), 0);
    ASSERT_TRUE(WaitFor([&] { return CountEvents(kRemoved + Slot("ec")) == 1; }));
    EXPECT_FALSE(HasSlot(Slot("ec")));
    EXPECT_TRUE(HasSlot(Slot("rsa")));
    EXPECT_TRUE(HasSlot(Slot("late")));
    EXPECT_EQ(ReaderDels(), std::vector<std::string> {Slot("ec")});
    // The system's own identity must be missing from every event, and the deleted one must be the
    // only removal.
    for (const std::string& event : Events()) {
        EXPECT_EQ(event.find(Slot("own")), std::string::npos);
        if (event.rfind(kRemoved, 0) == 0) {
            EXPECT_EQ(event, kRemoved + Slot("ec"));
        }
    }
}

TEST_F(KeychainMonitorTest, EveryChangeOfAnotherProcessIsSeenWhateverItsTiming)
{
    Start();
    // Twenty changes, each by a process of its own, some in quick
    // succession and so during a reload, while this process opens stores of
    // its own beside the monitor's as the service's token layer does.
    const char* changes[][2] = {
        {"import", "rsa"}, {"import", "ec"},  {"delete", "rsa"},  {"import", "nameless"}, {"import", "late"},
        {"delete", "ec"},  {"import", "rsa"}, {"delete", "late"}, {"import", "excluded"}, {"delete", "nameless"},
        {"import", "ec"},  {"delete", "rsa"}, {"import", "late"}, {"delete", "excluded"}, {"import", "nameless"},
        {"delete", "ec"},  {"import", "rsa"}, {"delete", "late"}, {"import", "ec"},       {"import", "excluded"},
    };
    // Milliseconds after each change, used in rotation: change 0 has no pause, change 4 has 40,
    // and change 6 starts again at 0.
    const int pauses[] = {0, 2, 15, 0, 40, 5};
    std::atomic<bool> done = false;
    // A plain int is enough: only the thread writes it, and it is read after the join.
    int failed = 0;
    std::thread child([&] {
        for (size_t i = 0; i < std::size(changes); ++i) {
            const std::string name = changes[i][1];
            const bool import = changes[i][0] == std::string("import");
            // An import names the .p12 file, a deletion the certificate's SHA-1.
            if (Child({changes[i][0], import ? Identities::Get()[name].p12 : Sha1(name)}) != 0)
                ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauses[i % std::size(pauses)]));
        }
        done = true;
    });
    // Opens, lists and closes a store again and again until the child thread is done. The results
    // are ignored, since only the activity beside the monitor matters here.
    while (!done) {
        std::unique_ptr<kestrin::keystore::KeyStore> store;
        std::vector<kestrin::keystore::Identity> identities;
        if (kestrin::keystore::KeyStore::Open(kestrin::keystore::Options {}, &store) == S_OK)
            store->ListIdentities(&identities);
    }
    // The join precedes the assertion, because leaving the test with a joinable thread would end
    // the program.
    child.join();
    ASSERT_EQ(failed, 0);

    // The expected slots come from the store itself, matched by certificate bytes, and not from
    // the table of changes.
    std::unique_ptr<kestrin::keystore::KeyStore> store;
    ASSERT_EQ(kestrin::keystore::KeyStore::Open(kestrin::keystore::Options {}, &store), S_OK);
    std::vector<kestrin::keystore::Identity> identities;
    ASSERT_EQ(store->ListIdentities(&identities), S_OK);
    std::set<std::string> listed;
    for (const char* name : {"rsa", "ec", "nameless", "late", "excluded"}) {
        for (const auto& identity : identities) {
            if (Identities::Get()[name].certificate == identity.certificate)
                listed.insert(Slot(name));
        }
    }
    // Worked through, the table leaves rsa, ec, nameless and excluded; the last deletion of "late"
    // is never followed by another import. No filter is set in this test, so "excluded" counts
    // like the others.
    EXPECT_EQ(listed.size(), 4u);
    auto slots = [&] {
        std::set<std::string> present;
        for (const char* name : {"rsa", "ec", "nameless", "late", "excluded"}) {
            if (HasSlot(Slot(name)))
                present.insert(Slot(name));
        }
        return present;
    };
    // Compares the final state and not the events, whose number depends on how many reloads the
    // changes cause. A change that was missed would leave the two sets different until the time
    // runs out.
    EXPECT_TRUE(WaitFor([&] { return slots() == listed; })) << slots().size() << " slots";
}

TEST_F(KeychainMonitorTest, ATrustChangeOnlyMarksTheTrustList)
{
    // Imported before the start, so the first load covers it and the reload count begins at
    // exactly 1.
    Import("rsa");
    Start();
    ASSERT_EQ(CountTrace("{ CKeychainMonitor::Reload"), 1u);
    const int marks = FakeTrustKeychain::s_dirtyMarks;

    std::unique_ptr<kestrin::keystore::KeyStore> other;
    ASSERT_EQ(kestrin::keystore::KeyStore::Open(kestrin::keystore::Options {}, &other), S_OK);
    // This certificate was never imported, so trusting it changes the trust settings but not the
    // list of identities.
    const std::vector<uint8_t>& der = Identities::Get()["late"].certificate;
    ASSERT_EQ(
        other->SetTrustSetting(kestrin::keystore::TrustDomain::User, der, kestrin::keystore::TrustSetting::Trusted),
        S_OK);
    ASSERT_TRUE(WaitFor([&] { return FakeTrustKeychain::s_dirtyMarks > marks; }));
    // The mark came with no reload; the next identity change brings one.
    EXPECT_FALSE(WaitFor([&] { return CountTrace("{ CKeychainMonitor::Reload") > 1; }, std::chrono::milliseconds(300)));
    Import("ec");
    ASSERT_TRUE(WaitFor([&] { return CountEvents(kInserted + Slot("ec")) == 1; }));
    // Exactly 2: the trust change has not left a late reload behind that would be counted here.
    EXPECT_EQ(CountTrace("{ CKeychainMonitor::Reload"), 2u);
}

TEST_F(KeychainMonitorTest, StoppingDuringABurstOfOutsideChangesLeavesNoCallbackBehind)
{
    testsupport::ChildProcess burst;
    Start();
    // Forty rounds of import and deletion, 80 changes, which go on while the test proceeds.
    ASSERT_TRUE(
        burst.Start({test_program_dir() + "/zelk_keystore_child", "burst", Identities::Get()["rsa"].p12, "40"}, {}));
    // Waits for the first notification, so that the stop falls into the running burst and not
    // before it.
    ASSERT_TRUE(WaitFor([&] { return FakeTrustKeychain::s_dirtyMarks > 0; }));
    Stop();
    // Taken after Stop has returned; from here on the number must not move.
    const int marks = FakeTrustKeychain::s_dirtyMarks;
    std::string line;
    // The loop has no body: it only waits for the child's output to end, so that the burst has run
    // on after the stop.
    while (burst.ReadLine(line, 30)) {
    }
    burst.Stop();
    // The store went on changing; nothing reached the stopped monitor.
    Import("ec");
    // Covers the rest of the burst as well as the import just made by this process.
    EXPECT_EQ(FakeTrustKeychain::s_dirtyMarks, marks);
    EXPECT_EQ(CMonitor::InitializedCount(), 0);
}

TEST_F(KeychainMonitorTest, AFileThatIsNoKeyStoreIsTracedAndLeftAlone)
{
    std::string folder = m_home.path() + "/data/kestrin";
    // SetUp makes only the data home, so the store's own folder has to be created here.
    ASSERT_EQ(testsupport::RunProgram({"mkdir", "-p", folder}, {}), 0);
    const std::string garbage = "not a key store, just text\n";
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before the monitor looks at it.
    std::ofstream(folder + "/keystore.db") << garbage;
    Start();
    EXPECT_EQ(CountTrace("1:Key store not available: "), 1u);
    // A store that does not open must not lead to a reload, and so to no events either.
    EXPECT_EQ(CountTrace("{ CKeychainMonitor::Reload"), 0u);
    EXPECT_TRUE(Events().empty());
    // Read back whole, to show that the monitor has not replaced the file with a fresh store.
    std::ifstream in(folder + "/keystore.db");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), garbage);
}

// A store that cannot be opened or is refused while the monitor runs is
// traced with the store's message, which names the user's folders: whatever
// their names hold reaches the trace (and a terminal it goes to) escaped, as
// a refused start's line is.
TEST_F(KeychainMonitorTest, TheStoresMessageIsTracedEscaped)
{
    // The folder name holds an escape sequence that clears a terminal, the direction override
    // U+202E, the control character U+009B and a lone byte that is not valid UTF-8.
    const std::string data = m_home.path() + "/d\x1b[2Ja\xe2\x80\xae\xc2\x9b\xff";
    const std::string shown = m_home.path() + "/d\\x1B[2Ja\\u202E\\u009B\\xFF";
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    // Replaces the data home from SetUp, before the monitor opens its store there.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    Start();
    // Put a link in place of the store's folder: refused at the next look.
    ASSERT_EQ(rename((data + "/kestrin").c_str(), (data + "/real").c_str()), 0);
    // The link leads to the very folder that was accepted before, so the refusal is due to the
    // link alone.
    ASSERT_EQ(symlink((data + "/real").c_str(), (data + "/kestrin").c_str()), 0);
    const std::string line = "1:Key store not available: Key store \"" + shown + "/kestrin/keystore.db\": its folder \""
                             + shown + "/kestrin\" is not a private folder of this user";
    const std::string refused = "1:Key store not available: ";
    // Waits for the short prefix only, so a wrongly escaped message fails at the next check with
    // its own error and not as a timeout.
    EXPECT_TRUE(WaitFor([&] { return CountTrace(refused) > 0; }, std::chrono::minutes(5)));
    EXPECT_GT(CountTrace(line), 0u);
    // With the monitor stopped, the counts below grow only by what this test does itself.
    Stop();
    // The table's import opens a store of its own; a monitor started now, too.
    const size_t before = CountTrace(line);
    const KeychainIdentity& identity = Identities::Get()["rsa"];
    OctetString bytes {identity.bytes.size(), const_cast<unsigned char*>(identity.bytes.data())};
    // Called directly because the Import helper asserts success, and here the refusal is wanted.
    EXPECT_NE(KeyChainImportFromP12("rsa", "secret", &bytes, false, false), S_OK);
    EXPECT_EQ(CountTrace(line), before + 1);
    Start();
    // The import and the new monitor each add exactly one line.
    EXPECT_EQ(CountTrace(line), before + 2);
    for (const std::string& traced : TraceLines()) {
        if (traced.find("Key store not available") == std::string::npos)
            continue;
        // Searches for single bytes: the raw form of U+009B ends in 0x9B, so it would be found as
        // well. U+202E is searched as a whole sequence, since its bytes can also belong to other
        // characters.
        EXPECT_EQ(traced.find_first_of("\x1b\x9b\xff"), std::string::npos) << traced;
        EXPECT_EQ(traced.find("\xe2\x80\xae"), std::string::npos) << traced;
    }
}

}  // namespace
}  // namespace kestrin::service::test

// The policy-server settings model over the user's configuration in
// temporary folders, against the test enrolment server: the group list and
// its failures as the transport reports them, the values Apply writes as
// plistlib reads them, and the policy-group monitor downloading the chosen
// group's path through the real downloader module.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enrol_server.h"
#include "keystore.h"
#include "model/model_cfg_policy.h"
#include "policy_groups_monitor.h"
#include "pse_factory.h"
#include "qev_attributes.h"
#include "qev_pse.h"
#include "qev_ssl.h"
#include "service_fixture.h"
#include "test_process.h"
#include "zelk_resloader.h"

namespace ZELK::PSESVC {
namespace {

// Stays null until s_loadAsc, which is given its address, has filled it in. GetASC therefore
// checks the cast table before it creates a context.
API_COMMON* s_ascTable = nullptr;
CLoadAPI s_loadAsc(nullptr, "SEC_ASC_1", &s_ascTable);

}  // namespace

// The service's shared context: one without a provider, which trusts what the
// key store trusts; the same one while the runtime runs.
HRESULT CPSEFactory::GetASC(ASC** out)
{
    // This reference is never released, so one context lasts for the whole process. As long as it
    // is null, a later call tries to create it again.
    static ASC* shared = nullptr;
    const auto* table = ZELK_ApiCast<SEC_ASC_TABLE>(s_ascTable);
    if (shared == nullptr && table != nullptr) {
        // The braces zero the members that are not set here, so the table reads no stray values
        // from the attribute.
        SECAttribute noProvider {};
        noProvider.id = SEC_ATTR_NO_PROVIDER;
        table->create_ASC(&shared, &noProvider);
    }
    *out = shared;
    // The caller's pointer has been written by now, so on failure it holds null and not an old
    // value. On success the caller gets a reference of its own and must release it, as the tests
    // do.
    if (shared == nullptr)
        return E_FAIL;
    shared->AddRef();
    return S_OK;
}

}  // namespace ZELK::PSESVC

namespace kestrin::service::test {
namespace {

using kestrin::testsupport::EnrolServer;
using kestrin::testsupport::QueuedReply;
using ZELK::PSESVC::CModelCfgPolicy;
using ZELK::PSESVC::CPolicyGroupsMonitor;
using namespace ZELK::PSESVC;

EnrolServer* s_server = nullptr;

// Splits a list in which each name ends in a null and an empty name ends the whole:
// "zeta\0alpha\0\0" gives two names. A null pointer, which the model returns for an empty list and
// for a failure, gives an empty vector.
std::vector<std::string> Names(const char* multi)
{
    std::vector<std::string> out;
    // The step of the length plus one jumps over the terminator, to the next name or to the empty
    // one that ends the loop.
    for (const char* p = multi; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// Looks up the text of a resource key so that a test need not repeat its wording. If the resource
// manager cannot be had the result is empty, which is why tests also check that a looked-up text
// is not empty.
std::string Text(const char* key)
{
    IResourceManager* resources = nullptr;
    std::string text;
    if (GetResourceManager(L"kvlogsvc", &resources) == S_OK && resources != nullptr) {
        text = StringT<char>(resources->GetW(key), 0);
        resources->Release();
    }
    return text;
}

// One server serves the whole suite, while each test gets its own folders. The model and the
// monitor are held as counted references, created only by the tests that need them and given back
// in TearDown.
class CfgPolicy : public ServiceTest {
protected:
    static void SetUpTestSuite()
    {
        s_server = new EnrolServer();
        std::string error;
        if (!s_server->Start(error))
            GTEST_FAIL() << error;
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // server and the folder unchecked.
        ASSERT_NE(s_server, nullptr);
        m_home = kestrin::testsupport::NewRunFolder("cfgpolicy-");
        ASSERT_FALSE(m_home.empty());
        std::filesystem::create_directories(m_home + "/user/kestrin");
        std::filesystem::create_directories(m_home + "/system/kestrin");
        // The variables must be in place before the key store is opened and before
        // ServiceTest::SetUp runs, so that code which takes its folders from them finds this
        // test's tree. The last argument replaces the values left by the test before.
        setenv("XDG_CONFIG_HOME", (m_home + "/user").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_home + "/system").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
        TrustTestRoot();
        // The server outlives each test, while the tests compare whole request counts, such as
        // five and then six, and so must start from a server that has been reset.
        s_server->Reset();
        ServiceTest::SetUp();
    }

    // The monitor goes first, because its thread reports into the model's status. Both are
    // released before the base class shuts down and before the folders they work on are removed.
    // Either may be null, as not every test creates them.
    void TearDown() override
    {
        if (m_monitor != nullptr) {
            m_monitor->Stop();
            m_monitor->Release();
        }
        if (m_model != nullptr)
            m_model->Release();
        ServiceTest::TearDown();
        std::error_code ec;
        // With an error code argument the removal does not throw, so a folder that cannot be
        // deleted does not fail the test.
        std::filesystem::remove_all(m_home, ec);
    }

    // Puts the server's root certificate into the user's trust settings. GetASC's context trusts
    // what the key store trusts, so without this step even the "good" port would fail its
    // certificate check.
    void TrustTestRoot()
    {
        std::unique_ptr<kestrin::keystore::KeyStore> store;
        ASSERT_EQ(kestrin::keystore::KeyStore::Open({}, &store), S_OK);
        std::string body;
        // The root comes as PEM text. Lines that start with five dashes are its frame and are
        // dropped; the rest is joined and decoded into the binary form that the key store is
        // given.
        std::istringstream in(s_server->ReadFile("root"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("-----", 0) != 0)
                body += line;
        const std::string root = kestrin::testsupport::Base64Decode(body);
        ASSERT_EQ(
            store->SetTrustSetting(kestrin::keystore::TrustDomain::User,
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(root.data()), root.size()),
                                   kestrin::keystore::TrustSetting::Trusted),
            S_OK);
    }

    // Writes a preference file with plistlib from a dictionary literal.
    void WritePlist(bool system, const std::string& dict)
    {
        // The system file lies under XDG_CONFIG_DIRS, and its values come out as locked in the
        // model. The dictionary is pasted into the script as Python source, while the path goes in
        // as an argument and needs no quoting. Each call replaces the whole file.
        const std::string file = m_home + (system ? "/system" : "/user") + "/kestrin/settings.plist";
        const std::string script = "import plistlib, sys\nplistlib.dump(" + dict + ", open(sys.argv[1], 'wb'))\n";
        ASSERT_EQ(kestrin::testsupport::RunProgram({"python3", "-c", script, file}, {}, nullptr), 0);
    }

    // "groups/user" of the user's preference file as plistlib reads it.
    nlohmann::json Stored()
    {
        // Missing "groups" or "user" entries give an empty object. A failing script, for example
        // when the file does not exist, gives a null value instead.
        const std::string script = "import json, plistlib, sys\n"
                                   "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                   "print(json.dumps(d.get('groups', {}).get('user', {})))\n";
        std::string out;
        if (kestrin::testsupport::RunProgram({"python3", "-c", script, m_home + "/user/kestrin/settings.plist"}, {},
                                             &out)
            != 0)
            return nlohmann::json();
        // The last argument turns exceptions off: output that does not parse gives a discarded
        // value, which then fails the test's comparisons.
        return nlohmann::json::parse(out, nullptr, false);
    }

    // Creates the model on first use, so a test can write its preference files before the model
    // reads them. The reference stays in m_model until TearDown, so callers must not release the
    // result.
    CModelCfgPolicy* Model()
    {
        if (m_model == nullptr) {
            EXPECT_EQ(CSingletonFactoryImpl<CModelCfgPolicy>::New(&m_model), S_OK);
        }
        return m_model;
    }

    // Queues a reply for the group list's path alone. Tests queue one for each request they expect
    // to be answered, before the call that sends it.
    void QueueGroups(int status, const std::string& reason, const std::string& body)
    {
        QueuedReply reply;
        reply.status = status;
        reply.reason = reason;
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = body;
        ASSERT_TRUE(s_server->Queue(CFGPOLICY_GROUPS_PATH, reply));
    }

    // Counts by target, so a download of a group's own path by the monitor does not disturb the
    // number.
    size_t GroupRequests()
    {
        size_t count = 0;
        for (const auto& request : s_server->Requests())
            if (request["target"] == CFGPOLICY_GROUPS_PATH)
                ++count;
        return count;
    }

    std::string Good() const { return "localhost:" + std::to_string(s_server->Port("good")); }

    std::string m_home;
    CModelCfgPolicy* m_model = nullptr;
    CPolicyGroupsMonitor* m_monitor = nullptr;
};

TEST_F(CfgPolicy, TimeToLiveIsReadAsTheNextStep)
{
    // A value goes up to the next of 0, 1, 5, 10, 60 and 1440, and one that is already a step
    // stays. So 10 stays 10, 11 becomes 60 and 61 becomes 1440, which is also the ceiling for
    // larger values such as 5000.
    const struct {
        unsigned in, out;
    } cases[] = {{0, 0},   {1, 1},   {2, 5},   {3, 5},   {5, 5},     {6, 10},      {7, 10},
                 {10, 10}, {11, 60}, {45, 60}, {60, 60}, {61, 1440}, {5000, 1440}, {0xFFFFFFFF, 1440}};
    for (const auto& c : cases)
        EXPECT_EQ(CModelCfgPolicy::RoundTTL(c.in), c.out) << c.in;

    WritePlist(false, "{'groups': {'user': {'PolicyTTL': 7, 'PolicyHost': 'https://a', 'useWindowsHttpProxy': 1}}}");
    // The file holds 7, which is read as the step 10.
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_TTL), 10u);
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_HOST), "https://a");
    EXPECT_TRUE(Model()->GetBool(CFGPOLICY_USE_SYSTEM_PROXY));
    // Before any request the code is 0 and the text is null. After a successful request the code
    // is also 0 but the text is "OK", so only the text tells the two apart.
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), 0u);
    EXPECT_EQ(Model()->GetString(CFGPOLICY_STATUS), nullptr);

    // An outside change is read again on the policy thread. The revision
    // moves after the value does (a reader that sees it move reads again),
    // so the two are waited for together.
    const int64_t revision = Model()->GetRevision();
    // Only the time to live differs. It turns from 10 into 60 (45 rounded up), so the wait cannot
    // be met by the value read before.
    WritePlist(false, "{'groups': {'user': {'PolicyTTL': 45, 'PolicyHost': 'https://a', 'useWindowsHttpProxy': 1}}}");
    EXPECT_TRUE(WaitFor([&] { return Model()->GetDWORD(CFGPOLICY_TTL) == 60 && Model()->GetRevision() > revision; },
                        std::chrono::seconds(30)))
        << "TTL " << Model()->GetDWORD(CFGPOLICY_TTL) << ", revision " << Model()->GetRevision() << " from "
        << revision;
}

TEST_F(CfgPolicy, GroupsComeInReplyOrderAndChoosingOneSetsItsPath)
{
    Model()->SetString(CFGPOLICY_HOST, Good().c_str());
    // The names are out of alphabetical order, so a parser that sorts its keys would fail here.
    // "number" has no text as its value and yet is listed as a group.
    QueueGroups(200, "OK", R"({"zeta": "/groups/zeta.xml", "alpha": "/groups/alpha.xml", "number": 5})");
    // Taken after the host is set, so the rise checked below is not that edit's doing.
    const int64_t revision = Model()->GetRevision();
    // The pointer is kept because a later check compares it by address: the second call must hand
    // out the very same text, not an equal copy.
    const char* names = Model()->GetString(CFGPOLICY_GROUPS);
    EXPECT_EQ(Names(names), (std::vector<std::string> {"zeta", "alpha", "number"}));
    EXPECT_EQ(Names(Model()->GetString(CFGPOLICY_GROUP_NAMES)), Names(names));
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_HOST), ("https://" + Good()).c_str());
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), 0u);
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_STATUS), "OK");
    EXPECT_GT(Model()->GetRevision(), revision);

    auto requests = s_server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], CFGPOLICY_GROUPS_PATH);
    EXPECT_EQ(requests[0]["version"], "HTTP/1.0");
    EXPECT_EQ(EnrolServer::HeaderValues(requests[0], "Accept"),
              std::vector<std::string> {"text/xml, application/json"});

    // The held list answers without another request.
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), names);
    EXPECT_EQ(GroupRequests(), 1u);

    EXPECT_EQ(Model()->SetString(CFGPOLICY_GROUP, "alpha"), S_OK);
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_GROUP), "alpha");
    Model()->SetDWORD(CFGPOLICY_TTL, 60);
    Model()->SetBool(CFGPOLICY_USE_SYSTEM_PROXY, true);
    Model()->SetString(CFGPOLICY_PROXY_URL, "http://proxy.invalid:3128");
    // Edits stay in the model until Apply writes them to the preference file.
    Model()->Apply();
    nlohmann::json stored = Stored();
    EXPECT_EQ(stored["PolicyHost"], "https://" + Good());
    EXPECT_EQ(stored["PolicyName"], "alpha");
    // No test code sets the path. It is looked up in the held reply when the group is chosen:
    // "alpha" gives "/groups/alpha.xml".
    EXPECT_EQ(stored["PolicyPath"], "/groups/alpha.xml");
    EXPECT_EQ(stored["PolicyTTL"], 60);
    // The flag is written as an integer. A plist boolean would come back as true, which the JSON
    // library does not hold equal to 1.
    EXPECT_EQ(stored["useWindowsHttpProxy"], 1);
    EXPECT_EQ(stored["HTTPProxyURL"], "http://proxy.invalid:3128");

    // A member that is no text, or none at all, leaves no path behind.
    for (const char* group : {"number", "missing"}) {
        // Choosing "alpha" first gives the model a path that the next choice has to clear. Without
        // it the second round would find the path already empty and prove nothing.
        Model()->SetString(CFGPOLICY_GROUP, "alpha");
        Model()->SetString(CFGPOLICY_GROUP, group);
        Model()->Apply();
        stored = Stored();
        EXPECT_EQ(stored["PolicyName"], group);
        // The default makes a missing key and an empty string count alike, since both mean that
        // there is no path.
        EXPECT_TRUE(stored.value("PolicyPath", std::string()).empty()) << group;
    }

    // Another host forgets the group with its path.
    Model()->SetString(CFGPOLICY_GROUP, "alpha");
    Model()->SetString(CFGPOLICY_HOST, "https://other.invalid");
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUP), nullptr);
    Model()->Apply();
    stored = Stored();
    EXPECT_TRUE(stored.value("PolicyName", std::string()).empty());
    EXPECT_TRUE(stored.value("PolicyPath", std::string()).empty());
}

TEST_F(CfgPolicy, HostsAreRewrittenToSchemeHostAndPort)
{
    const std::string port = std::to_string(s_server->Port("good"));
    // A bare host, a path with a query, and a user name must all end as scheme, host and port. The
    // scheme is added where it is missing, and the rest is cut off.
    for (const std::string& host :
         {"localhost:" + port, "https://localhost:" + port + "/ignored/path?q=1", "https://user@localhost:" + port}) {
        QueueGroups(200, "OK", R"({"g": "/g"})");
        Model()->SetString(CFGPOLICY_HOST, host.c_str());
        EXPECT_EQ(Names(Model()->GetString(CFGPOLICY_GROUPS)), std::vector<std::string> {"g"}) << host;
        EXPECT_STREQ(Model()->GetString(CFGPOLICY_HOST), ("https://localhost:" + port).c_str());
    }
    // All three spellings come down to the same address, yet each one led to a request: setting
    // the host drops the held list even if the result is the same.
    EXPECT_EQ(GroupRequests(), 3u);
    Model()->Apply();
    EXPECT_EQ(Stored()["PolicyHost"], "https://localhost:" + port);

    // Without a port none is added.
    Model()->SetString(CFGPOLICY_HOST, "no-such-host.invalid");
    // The name cannot be resolved, so there is no list, but the rewritten host can still be read:
    // the rewriting does not depend on an answer.
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), nullptr);
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_HOST), "https://no-such-host.invalid");
}

TEST_F(CfgPolicy, AnErrorStatusKeepsTheHeldReplyAndItsLine)
{
    // Each Apply has the monitor download the applied group's path on its
    // own thread, which reports into the same status: stopped, it leaves the
    // status to the group list this test reads.
    ASSERT_EQ(CSingletonFactoryImpl<CPolicyGroupsMonitor>::New(&m_monitor), S_OK);
    // TearDown stops the monitor once more, so Stop has to bear a second call.
    m_monitor->Stop();
    Model()->SetString(CFGPOLICY_HOST, Good().c_str());
    QueueGroups(200, "OK", R"({"alpha": "/groups/alpha.xml"})");
    ASSERT_NE(Model()->GetString(CFGPOLICY_GROUPS), nullptr);

    // Setting the same host again makes the next read ask the server and not answer from the held
    // list.
    Model()->SetString(CFGPOLICY_HOST, Good().c_str());
    QueueGroups(404, "Not Found", "{\"beta\": \"/b\"}");
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), nullptr);
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), 0xA2500202u);
    // For an error status the text is the server's own status line. The broken bodies further down
    // give the same code but a text from the resources.
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_STATUS), "404 Not Found");
    // Reading the names sends no request after the failure; the count of five below leaves no room
    // for one.
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUP_NAMES), nullptr);
    Model()->SetString(CFGPOLICY_GROUP, "alpha");
    Model()->Apply();
    // "alpha" was not chosen before the 404, so its path can only come from the first reply. The
    // body of the 404, which names "beta", did not replace that reply.
    EXPECT_EQ(Stored()["PolicyPath"], "/groups/alpha.xml");

    // A 200 whose body is no JSON object is the server's error, not an empty
    // list: the next call asks again.
    for (const char* body : {"<html>busy</html>", "[\"alpha\"]", ""}) {
        QueueGroups(200, "OK", body);
        EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), nullptr) << body;
        EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), 0xA2500202u) << body;
        EXPECT_EQ(Model()->GetString(CFGPOLICY_STATUS), Text("ERR_SERVER_ERR")) << body;
    }
    // One good reply, one 404 and three broken bodies make five: none of the failures was held as
    // an answer.
    EXPECT_EQ(GroupRequests(), 5u);
    Model()->SetString(CFGPOLICY_GROUP, "alpha");
    Model()->Apply();
    EXPECT_EQ(Stored()["PolicyPath"], "/groups/alpha.xml");

    // An empty object is a valid, empty list.
    QueueGroups(200, "OK", "{}");
    // An empty list reads as null, just as a failure does. Callers have to look at the status,
    // which is 0 here, to tell them apart.
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), nullptr);
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), 0u);
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_STATUS), "OK");
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), nullptr);
    // The second read of the empty list returned null without a request, so an empty list is held
    // like a full one.
    EXPECT_EQ(GroupRequests(), 6u);
}

TEST_F(CfgPolicy, EachTransportFailureHasItsCodeAndText)
{
    // Written before the first Model() call. The silent port's case ends only by timing out, so a
    // small timeout keeps the test short.
    WritePlist(false, "{'groups': {'user': {'networkTimeout': 2, 'sslHostExtensionCheck': 1}}}");
    const std::string silent = "https://localhost:" + std::to_string(s_server->Port("silent"));
    // The code is what GetDWORD must give and the key names the text that GetString must give. Two
    // codes can share a text, as "unknownca" and "expired" do. The last two rows mark the length
    // limit: a host of exactly SEC_URL_MAX_LENGTH characters is still tried and fails as a
    // connection, and one character more is refused with another code.
    const struct {
        std::string host;
        uint32_t code;
        const char* key;
    } cases[] = {
        {"localhost:" + std::to_string(s_server->Port("wrongname")), 0xA250020A, "ERR_SSL_CERT_NAME"},
        {"localhost:" + std::to_string(s_server->Port("unknownca")), 0xA0600203, "ERR_SSL_ROOT_CERT"},
        {"localhost:" + std::to_string(s_server->Port("expired")), 0xA250020D, "ERR_SSL_ROOT_CERT"},
        {"localhost:" + std::to_string(s_server->Port("noserverauth")), 0xA250020C, "ERR_SSL_CERT_EXT"},
        {"no-such-host.invalid", 0xA2500214, "ERR_UNKNOWN_HOST"},
        {silent, 0xA2500204, "ERR_CONNECTION_TIMEOUT"},
        {"http://localhost:" + std::to_string(s_server->Port("admin")), 0xA2500200, "ERR_TLS_ERROR"},
        {std::string(SEC_URL_MAX_LENGTH, 'h'), 0xA2500200, "ERR_TLS_ERROR"},
        {std::string(SEC_URL_MAX_LENGTH + 1, 'h'), 0x80000003, "ERR_UNKNOWN_CONNECTION_ERR"},
    };
    for (const auto& c : cases) {
        // Each new host starts a new request, so the status read below belongs to this row and not
        // to the one before.
        Model()->SetString(CFGPOLICY_HOST, c.host.c_str());
        EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), nullptr) << c.key;
        EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), c.code) << c.host.substr(0, 60);
        EXPECT_EQ(Model()->GetString(CFGPOLICY_STATUS), Text(c.key)) << c.key;
        // Keeps the comparison above from passing on two empty texts when a key has no resource.
        EXPECT_FALSE(Text(c.key).empty()) << c.key;
    }
    // A closed port (bound, read and closed again) has the code of a failed
    // secure connection, and its text says only that the server cannot be
    // reached.
    const int closed = kestrin::testsupport::FreeLoopbackPort();
    ASSERT_GT(closed, 0);
    Model()->SetString(CFGPOLICY_HOST, ("localhost:" + std::to_string(closed)).c_str());
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), nullptr);
    // The same code stood for "ERR_TLS_ERROR" in the table, so the text shown is not chosen by the
    // code alone.
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), 0xA2500200u);
    EXPECT_EQ(Model()->GetString(CFGPOLICY_STATUS), Text("ERR_SERVER_NOT_REACHED"));
    EXPECT_FALSE(Text("ERR_SERVER_NOT_REACHED").empty());

    // The proxy of the settings carries the request.
    Model()->SetString(CFGPOLICY_HOST, Good().c_str());
    // The blanks around the address must do no harm. The host itself can be reached, so the
    // unknown-host code checked below comes from the proxy's name.
    Model()->SetString(CFGPOLICY_PROXY_URL, "  http://no-such-proxy.invalid:3128 ");
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUPS), nullptr);
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), 0xA2500214u);
    Model()->SetString(CFGPOLICY_PROXY_URL, ("http://localhost:" + std::to_string(s_server->Port("proxy"))).c_str());
    QueueGroups(200, "OK", R"({"viaproxy": "/p"})");
    EXPECT_EQ(Names(Model()->GetString(CFGPOLICY_GROUPS)), std::vector<std::string> {"viaproxy"});
    // Shows that the request really went through the proxy and not straight to the host, which
    // would have brought the same list.
    ASSERT_EQ(s_server->ProxyTargets().size(), 1u);

    // Codes the table does not name.
    EXPECT_STREQ(CModelCfgPolicy::StatusTextKey(static_cast<HRESULT>(0x80002000)), "ERR_TLS_ERROR");
    EXPECT_STREQ(CModelCfgPolicy::StatusTextKey(static_cast<HRESULT>(0x80000040)), "ERR_TLS_ERROR");
    EXPECT_STREQ(CModelCfgPolicy::StatusTextKey(static_cast<HRESULT>(0x80000004)), "ERR_UNKNOWN_CONNECTION_ERR");
    EXPECT_STREQ(CModelCfgPolicy::StatusTextKey(static_cast<HRESULT>(0xA2500215)), "ERR_SSL_ROOT_CERT");
    EXPECT_STREQ(CModelCfgPolicy::StatusTextKey(static_cast<HRESULT>(0xA250001B)), "ERR_CONNECTION_TIMEOUT");
    // Success has no key, because its text is not taken from the resources.
    EXPECT_EQ(CModelCfgPolicy::StatusTextKey(S_OK), nullptr);
}

TEST_F(CfgPolicy, TheDownloadMarksTheSharedTlsContext)
{
    Model()->SetString(CFGPOLICY_HOST, Good().c_str());
    QueueGroups(200, "OK", "{}");
    // The result does not matter here: the call is made for the download it starts, which works on
    // the shared TLS context.
    Model()->GetString(CFGPOLICY_GROUPS);
    ASC* asc = nullptr;
    ASSERT_EQ(CPSEFactory::GetASC(&asc), S_OK);
    ssl_context* tls = nullptr;
    ASSERT_EQ(asc->getSSLContext(&tls), S_OK);
    unsigned long options = 0;
    EXPECT_EQ(tls->GetOptions(&options), S_OK);
    // The mask looks at this one bit alone, so other options may be set as well.
    EXPECT_EQ(options & 0x8, 0x8u);
    tls->Release();
    asc->Release();
}

TEST_F(CfgPolicy, LockedValuesAndReadOnlyParamsRefuseWrites)
{
    // What the system file sets is locked: the host and the time to live refuse edits, while the
    // proxy address, which it does not mention, can still be changed.
    WritePlist(true, "{'groups': {'user': {'PolicyHost': 'https://fixed.example', 'PolicyTTL': 5}}}");
    EXPECT_FALSE(Model()->IsChangeable(CFGPOLICY_HOST));
    EXPECT_FALSE(Model()->IsChangeable(CFGPOLICY_TTL));
    EXPECT_TRUE(Model()->IsChangeable(CFGPOLICY_PROXY_URL));
    EXPECT_FALSE(Model()->IsChangeable(CFGPOLICY_STATUS));
    EXPECT_FALSE(Model()->IsChangeable(CFGPOLICY_GROUPS));
    EXPECT_EQ(Model()->SetString(CFGPOLICY_HOST, "https://mine"), ZELK_RC(0x80070005));
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_HOST), "https://fixed.example");
    EXPECT_EQ(Model()->SetDWORD(CFGPOLICY_TTL, 60), ZELK_RC(0x80070005));
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_TTL), 5u);

    // Read-only parameters answer with 0x80070005, the code that locked values give too, and a
    // setter of the wrong type with 0x80000003. The read-only check comes first: SetDWORD on the
    // group list is wrong on both counts and gives 0x80070005.
    EXPECT_EQ(Model()->SetString(CFGPOLICY_GROUP_DISPLAY_NAME, "x"), ZELK_RC(0x80070005));
    EXPECT_EQ(Model()->SetDWORD(CFGPOLICY_GROUPS, 1), ZELK_RC(0x80070005));
    EXPECT_EQ(Model()->SetString(CFGPOLICY_GROUP_NAMES, "x"), ZELK_RC(0x80070005));
    EXPECT_EQ(Model()->SetDWORD(CFGPOLICY_PROXY_URL, 1), ZELK_RC(0x80000003));
    EXPECT_EQ(Model()->SetBool(CFGPOLICY_GROUP, true), ZELK_RC(0x80000003));
    EXPECT_EQ(Model()->SetString(CFGPOLICY_USE_SYSTEM_PROXY, "1"), ZELK_RC(0x80000003));
    EXPECT_EQ(Model()->SetBool(CFGPOLICY_USE_SYSTEM_PROXY, true), S_OK);
    EXPECT_EQ(Model()->GetString(CFGPOLICY_GROUP_DISPLAY_NAME), nullptr);
    // Reading with a getter of the wrong type is no error: it gives null, 0 or false, the same as
    // an unset value.
    EXPECT_EQ(Model()->GetString(CFGPOLICY_TTL), nullptr);
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_HOST), 0u);
    EXPECT_FALSE(Model()->GetBool(CFGPOLICY_HOST));

    // Only the settings interface is offered.
    void* other = nullptr;
    EXPECT_EQ(Model()->QueryInterface(IID_IGUIModel, &other), ZELK_RC(0x80000004));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(Model()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();
}

TEST_F(CfgPolicy, StatusChangesAdvanceTheRevisionOnce)
{
    const int64_t start = Model()->GetRevision();
    // The status accepts this write although IsChangeable reports false for it.
    EXPECT_EQ(Model()->SetDWORD(CFGPOLICY_STATUS, 0xA2500214), S_OK);
    EXPECT_EQ(Model()->GetString(CFGPOLICY_STATUS), Text("ERR_UNKNOWN_HOST"));
    const int64_t after = Model()->GetRevision();
    EXPECT_GT(after, start);
    // Writing the code it already has leaves the revision alone, so readers that watch the
    // revision do not read again for nothing.
    Model()->SetDWORD(CFGPOLICY_STATUS, 0xA2500214);
    EXPECT_EQ(Model()->GetRevision(), after);
    Model()->SetDWORD(CFGPOLICY_STATUS, 0);
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_STATUS), "OK");
    EXPECT_EQ(Model()->GetDWORD(CFGPOLICY_STATUS), 0u);
    // Text can also be set directly, and then stands in place of the one derived from the code.
    Model()->SetString(CFGPOLICY_STATUS, "custom");
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_STATUS), "custom");
}

// A text handed out stays readable while another thread replaces it.
TEST_F(CfgPolicy, TextsHandedOutStayValidWhileOthersChangeThem)
{
    // Fetched once before the thread starts, because Model() creates the object on first use
    // without a lock.
    CModelCfgPolicy* model = Model();
    std::atomic<bool> done {false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string text = "https://host-" + std::to_string(i) + ".invalid";
            model->SetString(CFGPOLICY_HOST, text.c_str());
            model->SetString(CFGPOLICY_PROXY_URL, text.c_str());
            model->SetString(CFGPOLICY_STATUS, text.c_str());
        }
        done = true;
    });
    size_t wrong = 0;
    while (!done)
        for (IGUIModelCfgPolicy_Param param : {CFGPOLICY_HOST, CFGPOLICY_PROXY_URL, CFGPOLICY_STATUS})
            if (const char* text = model->GetString(param))
                wrong += std::strncmp(text, "https://host-", 13) != 0 ? 1 : 0;
    writer.join();
    EXPECT_EQ(wrong, 0u);
    // The last round has i at 1999, and the thread has been joined, so no later write can follow.
    EXPECT_STREQ(model->GetString(CFGPOLICY_HOST), "https://host-1999.invalid");
}

TEST_F(CfgPolicy, ApplyWithoutHostDropsTheGroupPolicy)
{
    WritePlist(false, "{'groups': {'user': {'PolicyHost': 'https://h', 'PolicyName': 'g', 'PolicyPath': '/g', "
                      "'applications': {'a': {'x': 1}}, 'profiles': {'p': {'y': 'z'}}, 'other': {'k': 2}}}}");
    EXPECT_STREQ(Model()->GetString(CFGPOLICY_GROUP), "g");
    Model()->SetString(CFGPOLICY_HOST, "");
    Model()->SetDWORD(CFGPOLICY_TTL, 10);
    // With an empty host Apply clears the group and its path and removes "applications" and
    // "profiles". Other entries, such as "other", stay, and the time to live is still written.
    EXPECT_EQ(Model()->Apply(), S_OK);
    const nlohmann::json stored = Stored();
    EXPECT_TRUE(stored.value("PolicyHost", std::string()).empty());
    EXPECT_TRUE(stored.value("PolicyName", std::string()).empty());
    EXPECT_TRUE(stored.value("PolicyPath", std::string()).empty());
    EXPECT_EQ(stored["PolicyTTL"], 10);
    EXPECT_FALSE(stored.contains("applications"));
    EXPECT_FALSE(stored.contains("profiles"));
    EXPECT_TRUE(stored.contains("other"));

    // Cancel drops edits that were not applied.
    Model()->SetString(CFGPOLICY_HOST, "https://edited");
    Model()->Cancel();
    EXPECT_EQ(Model()->GetString(CFGPOLICY_HOST), nullptr);
}

TEST_F(CfgPolicy, TheMonitorDownloadsTheAppliedGroupsPath)
{
    ASSERT_EQ(CSingletonFactoryImpl<CPolicyGroupsMonitor>::New(&m_monitor), S_OK);
    // The monitor watches the store once its first load is done; an Apply
    // before that would go unseen.
    CMonitor::WaitForAllInitialized();
    Model()->SetString(CFGPOLICY_HOST, Good().c_str());
    QueueGroups(200, "OK", R"({"alpha": "/groups/alpha.xml", "beta": "/groups/beta.xml"})");
    ASSERT_NE(Model()->GetString(CFGPOLICY_GROUPS), nullptr);
    Model()->SetString(CFGPOLICY_GROUP, "beta");
    // The download is made to fail so that it leaves a trace: the group list has just set the
    // status to 0, and a failed policy download turns it into something else.
    QueuedReply policy;
    policy.status = 404;
    policy.reason = "Not Found";
    // Queued before Apply, since the monitor may ask for the path from its own thread as soon as
    // the values are written.
    ASSERT_TRUE(s_server->Queue("/groups/beta.xml", policy));
    Model()->Apply();
    auto fetched = [] {
        for (const auto& request : s_server->Requests())
            if (request["target"] == "/groups/beta.xml")
                return true;
        return false;
    };
    // Fatal if it fails, because waiting for the reported status makes sense only once the request
    // has arrived.
    ASSERT_TRUE(WaitFor(fetched, std::chrono::seconds(50)));
    // The monitor reports its failed download into the status.
    EXPECT_TRUE(WaitFor([&] { return Model()->GetDWORD(CFGPOLICY_STATUS) != 0; }, std::chrono::seconds(50)));
}

}  // namespace
}  // namespace kestrin::service::test

// The connection broker through the service PSE, driven as the crypto
// library's connection layer drives it: connection start and "GssConfig" per
// mode, the credential order, cancels and the encryption-only fallback, the
// user's choice among candidates, session keys, unknown connection numbers,
// many connections at once, and the last connection of a profile starting
// its auto-logout. Policies live in real plist files (written
// by plistlib); tokens hold keys made by openssl and every signature is
// checked against the certificate the service chose.
#include "gss_connections.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_broker_tokens.h"
#include "fakes/fake_kerberos.h"
#include "fakes/fake_selection.h"
#include "gss_driver.h"
#include "model/model_clients.h"
#include "model/model_eom.h"
#include "model/model_tempkeys.h"
#include "model/model_tokens.h"
#include "qev_doubles.h"
#include "qev_results.h"
#include "service_fixture.h"
#include "task_manager.h"
#include "test_process.h"
#include "zelk_policy_client.h"
#include "zelkpse.h"

namespace kestrin::service::test {
namespace {

using ZELK::PSESVC::CGssConnections;
using ZELK::PSESVC::CModelApplicationConnection;
using ZELK::PSESVC::CModelApplicationConnections;
using ZELK::PSESVC::CModelApplicationTempKey;
using ZELK::PSESVC::CModelClients;
using ZELK::PSESVC::CModelEncryptionOnlyMode;
using ZELK::PSESVC::IGUIModelEncryptionOnlyMode;
using ZELK::PSESVC::ZELKPSE;

constexpr HRESULT kDialogCancel = ZELK_RC(0xA0100019);
// What signing and decrypting answer for a connection number the broker does not know.
constexpr HRESULT kNoCredential = ZELK_RC(0xA010001F);
constexpr unsigned kPid = 4242;
// The last part, "browser", is what the process lists of SessionKeyExitFlagsFromProcessLists are
// matched against.
constexpr const char* kProcess = "/usr/bin/browser";

// Shared by all tests of the suite, so each identity is generated by openssl only once.
std::string s_keys;  // folder of the openssl certificates and keys

// The tests compare the result with 0, which means the shell ran and its last command succeeded.
int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

ServerOffer Target(const std::string& target)
{
    ServerOffer offer;
    offer.target = target;
    return offer;
}

// Gives every process the same start time, so kPid need not belong to a running process.
uint64_t FixedStart(unsigned)
{
    return 1;
}

// Starts the service runtime over policy folders of its own for each test, registers one active
// client and opens a service PSE for it. Only the key folder outlives a test. Tests write their
// policies before the first connection, or call Restart to run over different ones.
class GssTest : public ServiceTest {
protected:
    static void SetUpTestSuite() { s_keys = kestrin::testsupport::NewRunFolder("zelkgsskeys-"); }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove_all(s_keys, ec);
    }

    void SetUp() override
    {
        m_dir = kestrin::testsupport::NewRunFolder("zelkgss-");
        std::filesystem::create_directories(m_dir + "/home/kestrin");
        std::filesystem::create_directories(m_dir + "/etc/kestrin");
        // Both folders are set before ServiceTest::SetUp starts the runtime, so it finds this
        // test's policy files and not those of the machine.
        setenv("XDG_CONFIG_HOME", (m_dir + "/home").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_dir + "/etc").c_str(), 1);
        FakeKerberos::Reset();
        SelectionScript::Reset();
        ServiceTest::SetUp();
        // Installed before the client connects, so the reader is in place when kPid is first
        // registered.
        CModelClients::SetStartTimeReader(&FixedStart);
        ASSERT_EQ(CModelClients::ClientConnect(kProcess, kPid), S_OK);
        ASSERT_EQ(CModelClients::ClientActive(kProcess, kPid), S_OK);
        m_asc = new kestrin::qevtest::FakeASC(nullptr, nullptr);
        ASSERT_EQ(ZELKPSE::New(m_asc, &m_pse), S_OK);
    }
    // The service PSE goes before the ASC it was made with, and both go before the runtime is torn
    // down. The NULL checks matter when an assertion ended SetUp early.
    void TearDown() override
    {
        if (m_pse)
            m_pse->Release();
        if (m_asc)
            m_asc->Release();
        CModelClients::ClientDisconnect(kProcess, kPid);
        BrokerTokens::Clear();
        ServiceTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // The system file holds "Common/GVX" (a Python dictionary literal of its
    // values); the user file one application policy per entry of `targets`
    // ("app<i>" for "CN=server<i>"). Before the first connection. Both in one
    // run of plistlib.
    void Policies(const std::string& gvx, const std::string& user = "{}")
    {
        // Both arguments are pasted into a shell string in double quotes, so they have to be
        // Python literals with single quotes and must contain no double quote, dollar sign or
        // backtick. sort_keys=False keeps the entries in the order written here.
        ASSERT_EQ(Shell("python3 -c \"import plistlib; plistlib.dump({'Common': {'GVX': " + gvx + "}}, open('" + m_dir
                        + "/etc/kestrin/settings.plist', 'wb'), sort_keys=False); plistlib.dump(" + user + ", open('"
                        + m_dir + "/home/kestrin/settings.plist', 'wb'), sort_keys=False)\""),
                  0);
    }
    // The EC P-256 identity "User i", its own issuer, made by openssl when a
    // test of this process first asks for it.
    static void User(int i, const std::string& uri)
    {
        const std::string n = std::to_string(i);
        // The DER file is written last, so its presence means key and certificate are complete.
        // Self-signing makes the issuer equal the subject, for example "CN=User 1", which
        // CandidatesWithoutDialog uses in its issuer list.
        if (!std::filesystem::exists(s_keys + "/c" + n + ".der")) {
            ASSERT_EQ(Shell("cd " + s_keys
                            + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 5 "
                              "-subj \"/CN=User "
                            + n + "\" -keyout k" + n + ".pem -out c" + n + ".pem 2>/dev/null && openssl x509 -in c" + n
                            + ".pem -outform DER -out c" + n + ".der"),
                      0);
        }
        ASSERT_TRUE(BrokerTokens::Add(uri, s_keys + "/c" + n + ".der", s_keys + "/k" + n + ".pem"));
    }

    // Binds the driver to the current m_pse, so after Restart a new driver is needed.
    GssDriver Driver(ServerOffer offer = {}) { return GssDriver(m_pse, std::move(offer)); }

    // A new start of the runtime over another "Common/GVX": what the old one
    // made (the service PSE, the tokens' values, the client) goes first.
    void Restart(const std::string& gvx)
    {
        // Follows the order of TearDown but keeps m_asc and the folders, which the new runtime
        // reads again. Policies is called without a user argument, so application policies written
        // earlier are replaced by an empty file. Tokens and fallback URIs have to be set again
        // afterwards.
        m_pse->Release();
        m_pse = nullptr;
        BrokerTokens::Clear();
        CModelClients::ClientDisconnect(kProcess, kPid);
        ServiceTest::TearDown();
        Policies(gvx);
        ServiceTest::SetUp();
        ASSERT_EQ(CModelClients::ClientConnect(kProcess, kPid), S_OK);
        ASSERT_EQ(CModelClients::ClientActive(kProcess, kPid), S_OK);
        ASSERT_EQ(ZELKPSE::New(m_asc, &m_pse), S_OK);
    }

    // The record of a connection number, with one reference, or NULL.
    static CModelApplicationConnection* Record(unsigned number)
    {
        // Stays NULL if the broker has no record of that number.
        CModelApplicationConnection* record = nullptr;
        CModelApplicationConnections::GetConnection(number, &record);
        return record;
    }
    static std::string RecordTokenURI(unsigned number)
    {
        CModelApplicationConnection* record = Record(number);
        if (record == nullptr)
            return "<none>";
        std::string uri = record->GetTokenURI();
        // The cast names the interface whose Release is meant. The URI was copied into a string
        // before, so it stays valid.
        static_cast<ZELK::PSESVC::IGUIModelApplicationConnection*>(record)->Release();
        return uri;
    }

    std::string m_dir;
    kestrin::qevtest::FakeASC* m_asc = nullptr;
    PSE* m_pse = nullptr;
};

// One policy with the URIs it allows, and what the connection should report right after its start.
struct StartCase {
    const char* name;
    std::string gvx;
    std::vector<std::string> uris;
    std::string config;
    std::string initialURI;
};

// Checks what the start alone decides, before any credential is asked for. In smart mode a single
// URI is taken at once, so "tok:a" is already in the record; with "eom:" as a second URI nothing
// is chosen yet. Mode 2 puts "eom:" in the record although the fallback URIs do not list it.
TEST_F(GssTest, ConnectionStartConfigurationPerMode)
{
    const StartCase cases[] = {
        {"compatibility", "{}", {"kerberos:", "tok:a", "eom:"}, "sr-ecdhe:kerberos:cl-rsa:1993", ""},
        {"smart", "{'GVXMode': 1}", {"tok:a"}, "sr-ecdhe:cl-rsa", "tok:a"},
        {"smart with eom", "{'GVXMode': 1}", {"tok:a", "eom:"}, "sr-ecdhe:cl-rsa", ""},
        {"encryption only", "{'GVXMode': 2}", {"kerberos:", "tok:a"}, "sr-ecdhe", "eom:"},
        {"nothing allowed", "{}", {}, "cl-rsa", ""},
    };
    Policies("{'GVXMode': 0}");
    int n = 0;
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a configuration of its own: the system file is read again.
        Restart(c.gvx);
        BrokerTokens::SetFallbackURIs(c.uris);
        // Each case gets its own server, "CN=case0" to "CN=case4", so nothing remembered for one
        // target can affect the next.
        GssDriver driver = Driver(Target("CN=case" + std::to_string(n++)));
        EXPECT_EQ(driver.Start(), S_OK);
        ASSERT_NE(driver.Number(), 0u);
        EXPECT_EQ(driver.Config(), c.config);
        EXPECT_EQ(RecordTokenURI(driver.Number()), c.initialURI);
        EXPECT_EQ(driver.Action("ConnectionClosed"), S_OK);
        // Closing the connection removes its record, so the number is unknown afterwards.
        EXPECT_EQ(Record(driver.Number()), nullptr);
    }
}

// Reaches encryption-only mode in two ways, first through the runtime switch and then through a
// failing policy result. The policy itself says smart mode both times.
TEST_F(GssTest, EncryptionOnlyFromTheSwitchOrAnInvalidPolicy)
{
    Policies("{'GVXMode': 1, 'ServerSessionKeyMode': 1}");
    BrokerTokens::SetFallbackURIs({"kerberos:", "tok:a"});
    CModelEncryptionOnlyMode* eom = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelEncryptionOnlyMode>::New(&eom), S_OK);
    eom->SetEncryptionOnlyMode(true);
    GssDriver forced = Driver();
    ASSERT_EQ(forced.Start(), S_OK);
    EXPECT_EQ(forced.Config(), "sr-ecdhe");
    EXPECT_EQ(RecordTokenURI(forced.Number()), "eom:");
    // The switch sits in a singleton shared with the broker. It is turned off so the second half
    // can reach the mode only through the failing policy.
    eom->SetEncryptionOnlyMode(false);
    static_cast<IGUIModelEncryptionOnlyMode*>(eom)->Release();
    // The stored configuration keeps its mode.
    ZELK_IPolicy* gvx = nullptr;
    ASSERT_EQ(ZELK_PolOpen("Common/GVX", &gvx), S_OK);
    // Still 1: the switch overrides the mode for connections without writing to the policy.
    EXPECT_EQ(gvx->GetDWORD("GVXMode"), 1u);
    gvx->Release();

    // From here on the policy check fails, and the broker answers with encryption-only instead of
    // refusing the connection.
    BrokerTokens::SetPolicyResult(E_FAIL);
    GssDriver invalid = Driver();
    ASSERT_EQ(invalid.Start(), S_OK);
    EXPECT_EQ(invalid.Config(), "sr-ecdhe");
}

// With GVXModeSmartTryKerberosFirst the start itself fetches a ticket, and its outcome decides the
// configuration. The target "CN=host.example.com:443" becomes the service name
// "QEV/host.example.com", without the prefix and the port.
TEST_F(GssTest, SmartModeProbesKerberosAtTheStart)
{
    Policies("{'GVXMode': 1, 'GVXModeSmartTryKerberosFirst': 1}");
    BrokerTokens::SetFallbackURIs({"kerberos:", "tok:a"});
    GssDriver works = Driver(Target("CN=host.example.com:443"));
    ASSERT_EQ(works.Start(), S_OK);
    EXPECT_EQ(works.Config(), "sr-ecdhe:kerberos");
    EXPECT_TRUE(works.GotTicket());
    EXPECT_EQ(RecordTokenURI(works.Number()), "kerberos:");
    EXPECT_EQ(FakeKerberos::Count("ticket QEV/host.example.com"), 1u);

    // After a failed ticket the Kerberos URI is taken out of the record, so later steps do not try
    // it again, and the configuration offers client certificates instead.
    FakeKerberos::TicketResult(ZELK_RC(0xA2600202));
    GssDriver fails = Driver();
    ASSERT_EQ(fails.Start(), S_OK);
    EXPECT_EQ(fails.Config(), "sr-ecdhe:cl-rsa");
    CModelApplicationConnection* record = Record(fails.Number());
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->HasTokenURIStartingWith("kerberos"));
    EXPECT_TRUE(record->HasTokenURIStartingWith("tok:"));
    static_cast<ZELK::PSESVC::IGUIModelApplicationConnection*>(record)->Release();
}

// The lists are split at commas, blanks are ignored and case does not count. For "CN=both", "mail,
// BROWSER" matches the client "browser" and sets both flags. "CN=exit" is named only in the second
// list and gets the exit flag alone. "CN=none" lists just "mail" and gets neither.
TEST_F(GssTest, SessionKeyExitFlagsFromProcessLists)
{
    // The lists come with each application's policy, chained before "Common/GVX".
    Policies("{'GVXMode': 1, 'ServerSessionKeyMode': 1}",
             "{'groups': {'user': {'applications': {"
             "'both': {'GssTargetName': 'CN=both', 'ServerSessionKeyReAuthAndInvalidateOnExit': 'mail, BROWSER',"
             " 'ServerSessionKeyInvalidateOnExit': 'browser'},"
             "'exit': {'GssTargetName': 'CN=exit', 'ServerSessionKeyInvalidateOnExit': 'Browser'},"
             "'none': {'GssTargetName': 'CN=none', 'ServerSessionKeyReAuthAndInvalidateOnExit': 'mail'}}}}}");
    BrokerTokens::SetFallbackURIs({"tok:a"});
    const struct {
        const char* target;
        bool reauthenticate;
        bool invalidate;
    } cases[] = {{"CN=both", true, true}, {"CN=exit", false, true}, {"CN=none", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        GssDriver driver = Driver(Target(c.target));
        ASSERT_EQ(driver.Start(), S_OK);
        CModelApplicationConnection* record = Record(driver.Number());
        ASSERT_NE(record, nullptr);
        // The mode is set only in "Common/GVX", so this also shows that values missing in the
        // application's policy are looked up there.
        EXPECT_TRUE(record->m_sessionKeyMode.load());
        EXPECT_EQ(record->m_reauthenticate.load(), c.reauthenticate);
        EXPECT_EQ(record->m_invalidateOnExit.load(), c.invalidate);
        static_cast<ZELK::PSESVC::IGUIModelApplicationConnection*>(record)->Release();
    }
}

// kerberosWins tells which credential should be found first. It is not consulted for mode 2, whose
// branch ends the round earlier.
struct OrderCase {
    const char* name;
    std::string gvx;
    bool kerberosWins;
};

TEST_F(GssTest, CredentialOrderPerMode)
{
    const OrderCase cases[] = {
        {"compatibility tries Kerberos first", "{'GVXMode': 0}", true},
        {"smart tries X.509 first", "{'GVXMode': 1}", false},
        {"encryption-only mode tries Kerberos first", "{'GVXMode': 2}", true},
    };
    Policies("{}");
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restart(c.gvx);
        // Restart cleared the tokens, so the identity is added in each round; its key files are
        // reused.
        User(0, "tok:user0");
        BrokerTokens::SetFallbackURIs({"kerberos:", "tok:user0"});
        GssDriver driver = Driver();
        ASSERT_EQ(driver.Start(), S_OK);
        // Encryption-only mode leaves only "eom:" to the client.
        if (c.gvx == "{'GVXMode': 2}") {
            // Neither a ticket nor a certificate is used here, and the call still succeeds.
            EXPECT_EQ(driver.GetCredentials(), S_OK);
            EXPECT_FALSE(driver.GotTicket());
            EXPECT_EQ(driver.CredentialURI(), "");
            continue;
        }
        EXPECT_EQ(driver.GetCredentials(), S_OK);
        // Only one of the two is set: with a ticket the certificate URI stays empty, and with a
        // certificate there is no ticket.
        EXPECT_EQ(driver.GotTicket(), c.kerberosWins);
        EXPECT_EQ(driver.CredentialURI(), c.kerberosWins ? "" : "tok:user0");
        // Only a certificate has a key to sign with; a Kerberos ticket leaves nothing to verify.
        if (!c.kerberosWins) {
            bool verified = false;
            EXPECT_EQ(driver.Sign("handshake digest", false, verified), S_OK);
            EXPECT_TRUE(verified);
        }
        EXPECT_EQ(driver.Action("ConnectionOpened"), S_OK);
        EXPECT_EQ(driver.Action("ConnectionClosed"), S_OK);
    }
}

// Two certificates are candidates, so every case goes through the dialog. After a cancel the
// broker tries Kerberos if the server offers it, then encryption-only if the server allows it, and
// reports E_PSE_CANCELLED only when neither is left. Confirming without an element is no cancel:
// it succeeds without a credential, or goes on to Kerberos.
TEST_F(GssTest, CancelsAndFallbacks)
{
    Policies("{'GVXMode': 1}");
    User(0, "tok:user0");
    User(1, "tok:user1");
    BrokerTokens::SetFallbackURIs({"kerberos:", "tok:user0", "tok:user1"});
    // Of the encryptionOnly values used here, 0 lets the fallback happen, 1 is a server that
    // refuses it, and with -1 it does not happen either.
    struct Case {
        const char* name;
        HRESULT cancel;  // 0: the dialog confirms without an element
        bool serverKerberos;
        int encryptionOnly;
        HRESULT result;
        bool ticket;
        std::string tokenURI;  // the record's afterwards
    } cases[] = {
        {"dialog cancel", kDialogCancel, false, -1, E_PSE_CANCELLED, false, ""},
        {"abort", E_ABORT, false, -1, E_PSE_CANCELLED, false, ""},
        {"credential dialog cancel code", ZELK_RC(0xA7F00019), false, -1, E_PSE_CANCELLED, false, ""},
        {"cancel, then Kerberos", kDialogCancel, true, -1, S_OK, true, "kerberos:"},
        {"cancel, then encryption-only", kDialogCancel, false, 0, S_OK, false, "eom:"},
        {"server refuses encryption-only", kDialogCancel, false, 1, E_PSE_CANCELLED, false, ""},
        {"confirmed without an element", S_OK, false, -1, S_OK, false, ""},
        {"confirmed without an element, then Kerberos", S_OK, true, -1, S_OK, true, "kerberos:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cancel == S_OK)
            SelectionScript::ConfirmNothing();
        else
            SelectionScript::Cancel(c.cancel);
        ServerOffer offer;
        offer.kerberos = c.serverKerberos;
        offer.encryptionOnly = c.encryptionOnly;
        GssDriver driver = Driver(offer);
        ASSERT_EQ(driver.Start(), S_OK);
        EXPECT_EQ(driver.GetCredentials(), c.result);
        EXPECT_EQ(driver.GotTicket(), c.ticket);
        // Empty in all cases, since neither a ticket nor encryption-only brings a client
        // certificate.
        EXPECT_EQ(driver.CredentialURI(), "");
        EXPECT_EQ(RecordTokenURI(driver.Number()), c.tokenURI);
        EXPECT_EQ(driver.Action("ConnectionClosed"), S_OK);
    }
    // One dialog for each of the eight cases: a cancel is not remembered for the next connection.
    EXPECT_EQ(SelectionScript::Shown(), 8);
    // No token was touched, because nothing was chosen in any of the dialogs.
    EXPECT_TRUE(BrokerTokens::Calls().empty());
}

// Two candidates would need a dialog, and none can be shown. The call succeeds with no credential
// and no token in the record, where a cancelled dialog would give E_PSE_CANCELLED.
TEST_F(GssTest, HeadlessSeveralCandidatesFailWithoutACancel)
{
    Policies("{'GVXMode': 1}");
    User(0, "tok:user0");
    User(1, "tok:user1");
    BrokerTokens::SetFallbackURIs({"tok:user0", "tok:user1"});
    SelectionScript::Headless();
    GssDriver driver = Driver();
    ASSERT_EQ(driver.Start(), S_OK);
    EXPECT_EQ(driver.GetCredentials(), S_OK);
    EXPECT_EQ(driver.CredentialURI(), "");
    EXPECT_EQ(RecordTokenURI(driver.Number()), "");
}

TEST_F(GssTest, TheUsersChoiceIsTheCredential)
{
    Policies("{'GVXMode': 1}");
    // One token with two certificates: the user picks the second.
    User(0, "tok:shared");
    User(1, "tok:shared");
    User(2, "tok:other");
    BrokerTokens::SetFallbackURIs({"tok:shared", "tok:other"});
    // The index counts from zero over all candidates: 0 and 1 are the certificates of
    // "tok:shared", 2 is that of "tok:other".
    SelectionScript::Pick(1);
    GssDriver driver = Driver();
    ASSERT_EQ(driver.Start(), S_OK);
    ASSERT_EQ(driver.GetCredentials(), S_OK);
    EXPECT_EQ(SelectionScript::Shown(), 1);
    // Three candidates from two tokens: the dialog lists certificates, not tokens.
    EXPECT_EQ(SelectionScript::LastCount(), 3u);
    CModelApplicationConnection* record = Record(driver.Number());
    ASSERT_NE(record, nullptr);
    PersonalCertificateInfo* selected = nullptr;
    record->GetSelectedPCI(&selected);
    static_cast<ZELK::PSESVC::IGUIModelApplicationConnection*>(record)->Release();
    ASSERT_NE(selected, nullptr);
    // Both certificates have the same token URI, so only the key id shows that the second one was
    // taken.
    EXPECT_STREQ(selected->keyId, "key1");
    // GetSelectedPCI gave the test a reference of its own; free drops it.
    SEC_TypeTable(fptr__common_types, SEC_TYPE_PersonalCertificateInfo)->free(selected);
    // The entry is the URI followed by the reason, so the chosen token was asked once with reason
    // 0.
    EXPECT_EQ(BrokerTokens::Count("tok:shared 0"), 1u);
    // The signature comes from the chosen certificate's key.
    bool verified = false;
    EXPECT_EQ(driver.Sign("handshake", false, verified), S_OK);
    EXPECT_TRUE(verified);
    std::string own;
    EXPECT_EQ(driver.OwnCertificate(own), S_OK);
    EXPECT_EQ(own, "tok:shared");
    EXPECT_EQ(driver.Decrypt(false), E_TOKEN_NOTFOUND);
    EXPECT_EQ(driver.Action("ConnectionOpened"), S_OK);
    // Once the connection is open, the broker ends its use of the token, exactly once.
    EXPECT_EQ(BrokerTokens::Count("done tok:shared"), 1u);
}

// The issuers named by the server filter the candidates. "CN=Nobody" leaves none, so the ticket is
// used; "CN=User 1" leaves one, which is taken without asking. Both ways avoid the dialog although
// two certificates exist.
TEST_F(GssTest, CandidatesWithoutDialog)
{
    Policies("{'GVXMode': 1}");
    User(0, "tok:user0");
    User(1, "tok:user1");
    // The server names none of the issuers: no candidate, Kerberos follows.
    BrokerTokens::SetFallbackURIs({"kerberos:", "tok:user0", "tok:user1"});
    ServerOffer nobody;
    nobody.issuers = {"CN=Nobody"};
    GssDriver none = Driver(nobody);
    ASSERT_EQ(none.Start(), S_OK);
    EXPECT_EQ(none.GetCredentials(), S_OK);
    EXPECT_TRUE(none.GotTicket());
    // The server names one issuer: one candidate, no dialog.
    ServerOffer one;
    // Kerberos is switched off, so the certificate is the only credential this server can get.
    one.kerberos = false;
    one.issuers = {"CN=User 1"};
    GssDriver single = Driver(one);
    ASSERT_EQ(single.Start(), S_OK);
    EXPECT_EQ(single.GetCredentials(), S_OK);
    EXPECT_EQ(single.CredentialURI(), "tok:user1");
    EXPECT_EQ(SelectionScript::Shown(), 0);
}

// The application policy asks for reauthentication. On the certificate path that is done by the
// first GetCredentials of a connection and not repeated by the second, while on the Kerberos path
// each call does it.
TEST_F(GssTest, ReauthenticationOncePerConnectionOnTheX509Path)
{
    Policies("{'GVXMode': 1}", "{'groups': {'user': {'applications': {'app': {'GssTargetName': 'CN=server', "
                               "'ReAuthentication': 1}}}}}");
    User(0, "tok:user0");
    BrokerTokens::SetFallbackURIs({"tok:user0"});
    GssDriver driver = Driver();
    ASSERT_EQ(driver.Start(), S_OK);
    // One token URI: the token is known from the start, no container, no dialog.
    EXPECT_EQ(RecordTokenURI(driver.Number()), "tok:user0");
    EXPECT_EQ(driver.GetCredentials(), S_OK);
    EXPECT_EQ(driver.CredentialURI(), "tok:user0");
    // Reason 3 is the reauthentication. The count is still 1 after the second GetCredentials, so
    // the first call used up the request.
    EXPECT_EQ(BrokerTokens::Count("tok:user0 3"), 1u);
    EXPECT_EQ(driver.GetCredentials(), S_OK);
    EXPECT_EQ(BrokerTokens::Count("tok:user0 3"), 1u);
    // Reauthentication takes the place of the ordinary login, so reason 0 is not seen at all.
    EXPECT_EQ(BrokerTokens::Count("tok:user0 0"), 0u);

    // The Kerberos path keeps the flag: every attempt logs in again.
    BrokerTokens::SetFallbackURIs({"kerberos:"});
    GssDriver kerberos = Driver();
    ASSERT_EQ(kerberos.Start(), S_OK);
    EXPECT_EQ(kerberos.GetCredentials(), S_OK);
    EXPECT_EQ(kerberos.GetCredentials(), S_OK);
    EXPECT_EQ(FakeKerberos::Count("verb.reauth"), 2u);
    FakeKerberos::ReauthResult(E_ABORT);
    // An aborted reauthentication is reported in the same way as a cancelled certificate dialog.
    EXPECT_EQ(kerberos.GetCredentials(), E_PSE_CANCELLED);
}

// The connection layer may ask about a connection that was never started or is already gone.
// Queries then succeed and deliver nothing, while signing and decrypting, which cannot do without
// a credential, fail with kNoCredential.
TEST_F(GssTest, UnknownConnectionNumbersAndLateActions)
{
    Policies("{'GVXMode': 1}");
    User(0, "tok:user0");
    BrokerTokens::SetFallbackURIs({"tok:user0"});
    GssDriver unknown = Driver();
    // A number no connection in this test has been given; the driver is never started.
    unknown.SetNumber(987654);
    EXPECT_EQ(unknown.GetCredentials(), S_OK);
    EXPECT_EQ(unknown.CredentialURI(), "");
    EXPECT_EQ(unknown.TempKeyFlag(), -1);
    EXPECT_EQ(unknown.GetTempKey(), S_OK);
    EXPECT_FALSE(unknown.GotTempKey());
    bool verified = false;
    EXPECT_EQ(unknown.Sign("x", false, verified), kNoCredential);
    EXPECT_EQ(unknown.Decrypt(true), kNoCredential);
    // Starts at 0, so the -1 checked below must come from the call. The known connection then
    // turns it back to 0.
    int trusted = 0;
    EXPECT_EQ(unknown.ManualServerTrust(trusted), S_OK);
    EXPECT_EQ(trusted, -1);

    GssDriver driver = Driver();
    ASSERT_EQ(driver.Start(), S_OK);
    // A name differing only in case is no action.
    EXPECT_EQ(driver.Action("connectionclosed"), S_OK);
    // The record is still there, so the misspelt action was accepted without closing anything.
    ASSERT_NE(RecordTokenURI(driver.Number()), "<none>");
    EXPECT_EQ(driver.ManualServerTrust(trusted), S_OK);
    EXPECT_EQ(trusted, 0);
    // A failed handshake removes the record just as a close does, and the close that follows is
    // harmless.
    EXPECT_EQ(driver.Action("ConnectionHandshakeError"), S_OK);
    EXPECT_EQ(RecordTokenURI(driver.Number()), "<none>");
    EXPECT_EQ(driver.Action("ConnectionClosed"), S_OK);
    EXPECT_EQ(driver.GetCredentials(), S_OK);
    EXPECT_EQ(driver.CredentialURI(), "");
}

// The first connection goes through the dialog, the login and a real signature. The second, to the
// same server, must get the same certificate and the same signature without showing a dialog or
// touching the token again.
TEST_F(GssTest, SessionKeysReuseTheCertificateAndCachedSignatures)
{
    Policies("{'GVXMode': 1, 'ServerSessionKeyMode': 1}");
    User(0, "tok:user0");
    User(1, "tok:user1");
    BrokerTokens::SetFallbackURIs({"tok:user0", "tok:user1"});
    SelectionScript::Pick(1);
    GssDriver first = Driver();
    ASSERT_EQ(first.Start(), S_OK);
    ASSERT_EQ(first.GetCredentials(), S_OK);
    EXPECT_EQ(first.CredentialURI(), "tok:user1");
    // In session key mode a known connection answers 1; the unknown one in the test before gives
    // -1.
    EXPECT_EQ(first.TempKeyFlag(), 1);
    ASSERT_EQ(first.GetTempKey(), S_OK);
    ASSERT_TRUE(first.GotTempKey());
    bool verified = false;
    // Puts the signature over "session key" into the cache. The second connection has to sign the
    // same text to find it.
    ASSERT_EQ(first.Sign("session key", false, verified), S_OK);
    EXPECT_TRUE(verified);
    // The flag selects the temporary key, so this signature is checked against that key and not
    // the certificate.
    ASSERT_EQ(first.Sign("temporary", true, verified), S_OK);
    EXPECT_TRUE(verified);
    EXPECT_EQ(first.Action("ConnectionOpened"), S_OK);

    // A later connection to the same server: no dialog, no login, no token.
    GssDriver second = Driver();
    ASSERT_EQ(second.Start(), S_OK);
    ASSERT_EQ(second.GetCredentials(), S_OK);
    EXPECT_EQ(second.CredentialURI(), "tok:user1");
    // Still the one dialog of the first connection, and one login in the next line.
    EXPECT_EQ(SelectionScript::Shown(), 1);
    EXPECT_EQ(BrokerTokens::Count("tok:user1 0"), 1u);
    // Tracing starts only here, so the count below covers the second connection's signatures
    // alone.
    CaptureTrace(3);
    unsigned long needed = 0;
    // Offers a buffer of 8 bytes. The cached signature is longer, so the call fails, reports the
    // size needed and leaves the cache entry in place for the next call.
    EXPECT_EQ(second.Sign("session key", false, verified, 8, &needed), E_COMMON_BUFFERTOOSMALL);
    EXPECT_GT(needed, 8u);
    EXPECT_EQ(second.Sign("session key", false, verified), S_OK);
    EXPECT_TRUE(verified);
    // Three signatures over "session key" were asked for, but the token made only the first.
    EXPECT_EQ(BrokerTokens::Count("sign tok:user1"), 1u);
    EXPECT_EQ(CountTrace("using a cached signature"), 1u);
    std::string own;
    EXPECT_EQ(second.OwnCertificate(own), S_OK);
    EXPECT_EQ(own, "tok:user1");
    first.Action("ConnectionClosed");
    second.Action("ConnectionClosed");
}

// One policy and one request for a temporary key, with the lifetime in seconds that should result.
// A requested value of -1 means the caller names none.
struct LifetimeCase {
    const char* name;
    std::string gvx;
    int64_t requested;
    bool eom;
    uint64_t lifetime;  // 0: never expires
    bool front;         // the lifetime goes to the key in front of the caller's list
};

// The policy counts in minutes, the key in seconds. 595 minutes become 35700 seconds, while 10
// minutes would be 600 and are raised to 900, which is also the value when nothing is set. A
// lifetime requested by the caller goes before the policy, and encryption-only ignores both and
// gives 0.
TEST_F(GssTest, TemporaryKeyLifetimes)
{
    const LifetimeCase cases[] = {
        {"unset", "{'ServerSessionKeyMode': 1, 'GVXMode': 1}", -1, false, 900, true},
        {"ten minutes are raised", "{'ServerSessionKeyMode': 1, 'GVXMode': 1, 'ServerSessionKeyTTL': 10}", -1, false,
         900, true},
        {"595 minutes", "{'ServerSessionKeyMode': 1, 'GVXMode': 1, 'ServerSessionKeyTTL': 595}", -1, false, 35700,
         true},
        {"requested", "{'ServerSessionKeyMode': 1, 'GVXMode': 1, 'ServerSessionKeyTTL': 595}", 1200, false, 1200,
         false},
        {"encryption-only", "{'ServerSessionKeyMode': 1, 'GVXMode': 1}", 1200, true, 0, true},
        {"encryption-only unset", "{'ServerSessionKeyMode': 1, 'GVXMode': 1}", -1, true, 0, false},
    };
    Policies("{}");
    int n = 0;
    for (const LifetimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restart(c.gvx);
        User(0, "tok:user0");
        BrokerTokens::SetFallbackURIs({c.eom ? "eom:" : "tok:user0"});
        ServerOffer offer;
        offer.target = "CN=lifetime" + std::to_string(n++);
        offer.lifetime = c.requested;
        offer.encryptionOnly = 0;
        GssDriver driver = Driver(offer);
        ASSERT_EQ(driver.Start(), S_OK);
        ASSERT_EQ(driver.GetCredentials(), S_OK);
        // The clock is read before and after the key is made, which brackets the expiry checked
        // further down.
        const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
        ASSERT_EQ(driver.GetTempKey(), S_OK);
        const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
        CModelApplicationConnection* record = Record(driver.Number());
        ASSERT_NE(record, nullptr);
        {
            int32_t requested = static_cast<int32_t>(c.requested);
            SECAttribute in {};
            in.id = SEC_ATTR_TEMP_KEY_LIFETIME;
            in.value = &requested;
            in.type = SEC_TypeTable(fptr__common_types, SEC_TYPE_int);
            // Without a request the caller's attribute list is empty, so the result is either the
            // front element alone or NULL.
            SECAttribute* caller = c.requested >= 0 ? &in : nullptr;
            SECAttribute front {};
            // Starts at 1, so an expected 0 has to be written by the call.
            uint32_t lifetime = 1;
            SECAttribute* seen = CGssConnections::TempKeyAttributes(record, caller, front, lifetime);
            EXPECT_EQ(lifetime, c.lifetime);
            // The front element is used when the caller's list lacks the right lifetime. For
            // "requested" the list already says 1200 and is passed on as it is. For
            // "encryption-only" it says 1200 where 0 is meant, so an element with 0 goes before
            // it. For "encryption-only unset" no element is needed.
            if (c.front) {
                ASSERT_EQ(seen, &front);
                EXPECT_EQ(front.id, SEC_ATTR_TEMP_KEY_LIFETIME);
                EXPECT_EQ(front.type, SEC_TypeTable(fptr__common_types, SEC_TYPE_int));
                // The element points at the lifetime variable and does not own it, so the variable
                // has to live as long as the list is used.
                EXPECT_EQ(front.value, &lifetime);
                EXPECT_EQ(front.owned, 0);
                EXPECT_EQ(front.next, caller);
            } else {
                EXPECT_EQ(seen, caller);
            }
        }
        CModelApplicationTempKey* key = nullptr;
        record->GetTempKey(&key);
        static_cast<ZELK::PSESVC::IGUIModelApplicationConnection*>(record)->Release();
        ASSERT_NE(key, nullptr);
        bool verified = false;
        EXPECT_EQ(driver.Sign("x", true, verified), S_OK);
        // Names the key by the one the driver received, so the lookup must find that very pair and
        // not another one.
        SECAttribute named {};
        named.id = SEC_ATTR_TEMP_KEY;
        named.value = driver.TempKey();
        named.type = SEC_TypeTable(fptr__common_types, SEC_TYPE_KeyInfo);
        auto pair = key->GetTempKeyInfo(&named, c.eom);
        key->Release();
        ASSERT_NE(pair, nullptr);
        // An expiry of 0 means the key does not expire; it is not a time to compare with the
        // clock.
        if (c.lifetime == 0) {
            EXPECT_EQ(pair->expiry, 0u);
        } else {
            EXPECT_GE(pair->expiry, before + c.lifetime);
            // Allows two seconds beyond the second clock reading. With a lifetime of 900 the
            // expiry lies from before + 900 to after + 902.
            EXPECT_LE(pair->expiry, after + c.lifetime + 2);
        }
        driver.Action("ConnectionClosed");
    }
}

// All threads share one PSE and one client process, and only the server name differs. Connection 7
// goes to "CN=server7", which selects policy "app7" and through it "tok:user7". A mix-up between
// connections would show as a wrong URI or a signature that does not verify.
TEST_F(GssTest, ConcurrentConnectionsEachGetTheirOwnCredential)
{
    constexpr int kConnections = 32;
    std::string apps;
    for (int i = 0; i < kConnections; ++i)
        apps += (i ? ", " : "") + std::string("'app") + std::to_string(i) + "': {'GssTargetName': 'CN=server"
                + std::to_string(i) + "'}";
    Policies("{'GVXMode': 1}", "{'groups': {'user': {'applications': {" + apps + "}}}}");
    for (int i = 0; i < kConnections; ++i) {
        // Keys and tokens are made before any thread starts, because User runs openssl on shared
        // files and holds assertions.
        User(i, "tok:user" + std::to_string(i));
        BrokerTokens::SetURIs("groups/user/applications/app" + std::to_string(i), {"tok:user" + std::to_string(i)});
    }
    std::vector<std::string> got(kConnections);
    // Not std::vector<bool>: that packs several elements into one byte, so threads writing
    // neighbouring results would race.
    std::vector<int> verified(kConnections, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            CModelClients::ClientActive(kProcess, kPid);
            ServerOffer offer;
            offer.target = "CN=server" + std::to_string(i);
            offer.kerberos = false;
            GssDriver driver(m_pse, offer);
            // A thread that fails here leaves its URI empty and its flag 0, which the checks after
            // the join report with its index.
            if (FAILED(driver.Start()) || FAILED(driver.GetCredentials()))
                return;
            got[i] = driver.CredentialURI();
            bool ok = false;
            driver.Sign("digest " + std::to_string(i), false, ok);
            verified[i] = ok ? 1 : 0;
            driver.Action("ConnectionOpened");
            driver.Action("ConnectionClosed");
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_EQ(got[i], "tok:user" + std::to_string(i)) << i;
        EXPECT_EQ(verified[i], 1) << i;
    }
    // Each policy allows a single token, so there was nothing to ask the user.
    EXPECT_EQ(SelectionScript::Shown(), 0);
}

// Atomic because the task may run on another thread than the test that reads it.
std::atomic<int> s_profileLogouts {0};

int ProfileLogout(unsigned long)
{
    ++s_profileLogouts;
    return 0;
}

// Two connections share one profile. Closing the first must not log it out, because the second
// still uses it; closing the second starts the task named in the profile's row, and a repeated
// close does not start it again.
TEST_F(GssTest, TheLastConnectionOfAProfileStartsItsAutoLogout)
{
    using ZELK::PSESVC::CModelToken;
    using ZELK::PSESVC::CModelTokens;
    using ZELK::PSESVC::CTaskManager;
    const std::string profile = "toksw:mem://kestrin/Work";
    const std::string task = "CToken_KV::LogoutTask(Work)";
    Policies("{'GVXMode': 1}");
    User(0, profile);
    BrokerTokens::SetFallbackURIs({profile});
    // The profile's row names its logout task, which runs only by name.
    CTaskManager* tasks = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CTaskManager>::New(&tasks), S_OK);
    s_profileLogouts = 0;
    // Registered with kNever, so no timer can raise the count and only a start by name does.
    ASSERT_EQ(tasks->AddTask(task.c_str(), &ProfileLogout, 0, CTaskManager::kNever, 0, false), S_OK);
    CModelToken* row = nullptr;
    ASSERT_EQ(CModelTokens::NewTokenInfo(profile.c_str(), &row), S_OK);
    // The task name is set before the row is registered, so the broker cannot find the profile
    // without it.
    row->SetAutoLogoutTask(task.c_str());
    ASSERT_EQ(CModelTokens::RegisterToken(row), S_OK);

    GssDriver first = Driver(Target("CN=mail0"));
    GssDriver second = Driver(Target("CN=mail1"));
    for (GssDriver* driver : {&first, &second}) {
        ASSERT_EQ(driver->Start(), S_OK);
        ASSERT_EQ(driver->GetCredentials(), S_OK);
        // Both connections must have chosen the profile's certificate, otherwise closing them
        // would say nothing about the profile.
        ASSERT_EQ(driver->CredentialURI(), profile);
        EXPECT_EQ(driver->Action("ConnectionOpened"), S_OK);
    }
    EXPECT_EQ(first.Action("ConnectionClosed"), S_OK);
    EXPECT_EQ(s_profileLogouts.load(), 0);
    EXPECT_EQ(second.Action("ConnectionClosed"), S_OK);
    // The close only starts the task, so the test waits for the count instead of reading it at
    // once.
    EXPECT_TRUE(WaitFor([] { return s_profileLogouts == 1; }));
    // A close the broker sees again unregisters nothing and logs out nobody.
    EXPECT_EQ(second.Action("ConnectionClosed"), S_OK);
    // Watches for 300 milliseconds that the count stays at 1, since a wrong second start would
    // also arrive late.
    EXPECT_FALSE(WaitFor([] { return s_profileLogouts > 1; }, std::chrono::milliseconds(300)));
    // Gives back the test's own references to the row and to the task manager.
    static_cast<ZELK::PSESVC::IGUIModelToken*>(row)->Release();
    tasks->Release();
}

}  // namespace
}  // namespace kestrin::service::test

// The Kerberos token over a real KDC: one token per process, made only where
// the crypto library offers Kerberos; the Kerberos row with its names and the
// re-authentication verb; application objects "Kerberos-"; the interactive
// fallback of "SSOMode" 5 and the name refresh after a handshake.
#include "tokens/token_kerberos.h"

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/fake_dialog.h"
#include "kdc_fixture.h"
#include "model/model_kerberos.h"
#include "qev_kerberos.h"
#include "tokens/kerberos_api.h"
#include "tokens/token.h"
#include "tokens_fixture.h"
#include "zelk_alloc.h"
#include "zelk_class.h"

namespace kestrin::service::test {
namespace {

using kestrin::testsupport::KdcFixture;
using ZELK::PSESVC::CKerberosAPI;
using ZELK::PSESVC::CModelKerberos;
using ZELK::PSESVC::CToken;
using ZELK::PSESVC::CToken_Kerberos;
using ZELK::PSESVC::IGUIModelKerberos;

// Gives a blob back through the library's own type table, the counterpart of the decoder types
// that made it. A null blob is skipped, so a test can call this after a request that failed.
void FreeOctets(OctetString* s)
{
    const SEC_TYPE_TABLE* type = SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString);
    if (s && type)
        type->free(s);
}

// The target name a ticket blob carries.
std::string BlobTarget(const OctetString* blob)
{
    uint32_t n = 0;
    if (blob == nullptr || blob->length < 4)
        return "<none>";
    // The blob starts with a four-byte count in the machine's byte order, and the name follows it
    // without a terminator. "HTTP/localhost" gives n = 14 and fills bytes 4 to 17. The copy
    // through memcpy avoids reading a uint32_t from data that may not be aligned.
    std::memcpy(&n, blob->data, 4);
    return std::string(reinterpret_cast<const char*>(blob->data) + 4, n);
}

// Holds copies of the row's strings, so a test can compare them after the model's reference is
// gone.
struct RowState {
    std::string upn;
    std::string dname;
    std::vector<std::string> verbs;  // "name state"
};

// Takes a snapshot of the Kerberos row. The tests rely on New handing out the row that the token
// writes to, so a call made after a refresh sees the refreshed names. A null name becomes "",
// which is what an emptied row is compared with.
RowState Row()
{
    RowState state;
    CModelKerberos* row = nullptr;
    EXPECT_EQ(CModelKerberos::New<CModelKerberos>(&row), S_OK);
    if (row == nullptr)
        return state;
    state.upn = row->GetUPN() ? row->GetUPN() : "";
    state.dname = row->GetDName() ? row->GetDName() : "";
    for (uint64_t i = 0; i < row->GetVerbCount(); ++i) {
        ZELK::PSESVC::IGUIVerb* verb = nullptr;
        if (SUCCEEDED(row->GetVerb(i, &verb)) && verb) {
            // The state is appended as a decimal number, giving entries such as "verb.reauth 16".
            state.verbs.push_back(std::string(verb->GetVerbName()) + " " + std::to_string(verb->GetState()));
            verb->Release();
        }
    }
    static_cast<IGUIModelKerberos*>(row)->Release();
    return state;
}

// Counts exact matches in the dialog log. Tests that compare absolute numbers need Dialogs::Reset
// first, as SetUp and the rounds of the mode five test do.
size_t VerbRuns()
{
    size_t runs = 0;
    for (const std::string& line : Dialogs::Log())
        runs += line == "verb verb.reauth" ? 1 : 0;
    return runs;
}

// Shares one KDC across the suite, while each test starts with a new ticket for alice and makes
// its own token on demand.
class TokenKerberosTest : public TokensTest {
protected:
    static void SetUpTestSuite()
    {
        s_kdc = new KdcFixture();
        std::string error;
        if (!s_kdc->Start(error)) {
            // A KDC that did not start leaves s_kdc null, and the assertion in SetUp then stops
            // each test before it talks to a missing server.
            ADD_FAILURE() << error;
            delete s_kdc;
            s_kdc = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_kdc;
        s_kdc = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(s_kdc, nullptr);
        TokensTest::SetUp();
        Dialogs::Reset();
        // An earlier test may have left KRB5CCNAME on a missing file, or the cache empty or with
        // another principal. Exporting first and then requesting alice's ticket puts both right.
        s_kdc->ExportToProcess();
        ASSERT_TRUE(s_kdc->Kinit("alice", s_kdc->Keytab("alice")));
    }
    void TearDown() override
    {
        // The token goes before the service environment it was made in is torn down.
        if (m_token != nullptr)
            m_token->Release();
        TokensTest::TearDown();
        // Clears the remembered answer about the Kerberos table. Without this the forced "not
        // available" of the first test would carry over to the tests after it.
        CKerberosAPI::s_bChecked = false;
        CKerberosAPI::s_bIsAPIAvailable = false;
    }
    // Makes the token at the first call, so a test can set policy or flags beforehand. The fixture
    // keeps the reference and TearDown drops it; callers must not release the result.
    CToken_Kerberos* Token()
    {
        if (m_token == nullptr) {
            EXPECT_EQ(CToken_Kerberos::New(&m_token), S_OK);
        }
        return m_token;
    }
    // Points the process at a cache file that the tests do not create. The ticket itself stays in
    // the KDC's cache, and ExportToProcess brings it back.
    void NoCache() { setenv("KRB5CCNAME", ("FILE:" + m_dir + "/no-cache").c_str(), 1); }

    CToken_Kerberos* m_token = nullptr;
    static inline KdcFixture* s_kdc = nullptr;
};

TEST_F(TokenKerberosTest, WithoutTheKerberosTableThereIsNoToken)
{
    // With s_bChecked set, the availability flag is taken as the final answer, so the test needs
    // no library that really lacks Kerberos.
    CKerberosAPI::s_bChecked = true;
    CKerberosAPI::s_bIsAPIAvailable = false;
    EXPECT_FALSE(CToken_Kerberos::IsAvailable());
    // Starts from a non-null value to prove that New writes null on failure and does not leave the
    // variable untouched.
    CToken_Kerberos* token = reinterpret_cast<CToken_Kerberos*>(1);
    EXPECT_EQ(CToken_Kerberos::New(&token), E_NOTIMPL);
    EXPECT_EQ(token, nullptr);
    IUnknown* object = nullptr;
    EXPECT_EQ(CZELK_CLASS::CreateObject("zelk", "zelk.kerberos", IID_IUnknown, reinterpret_cast<void**>(&object)),
              E_NOTIMPL);
    OctetString* blob = nullptr;
    EXPECT_EQ(CToken_Kerberos::readApplObject("Kerberos-HTTP/localhost", &blob), E_NOTIMPL);
    EXPECT_EQ(CToken_Kerberos::FinishedPrivateKeyOperation(), E_NOTIMPL);
    EXPECT_EQ(blob, nullptr);
}

TEST_F(TokenKerberosTest, OneTokenFillsTheKerberosRow)
{
    IUnknown* byName = nullptr;
    ASSERT_EQ(CZELK_CLASS::CreateObject("zelk", "zelk.kerberos", IID_IUnknown, reinterpret_cast<void**>(&byName)),
              S_OK);
    // Both pointers are compared as IUnknown, so equal addresses mean one object. The factory's
    // reference is held across the comparison, which makes Token() meet the existing token.
    EXPECT_EQ(byName, static_cast<IUnknown*>(Token()));
    byName->Release();

    RowState row = Row();
    EXPECT_EQ(row.upn, "ALICE@KESTRIN.TEST");
    EXPECT_EQ(row.dname, "CN=ALICE@KESTRIN.TEST");
    ASSERT_EQ(row.verbs.size(), 2u);
    EXPECT_EQ(row.verbs[1], "verb.reauth 16");

    // Without a ticket cache the refresh empties the row.
    NoCache();
    // A missing cache is not an error for Refresh: it succeeds and leaves empty names.
    EXPECT_EQ(Token()->Refresh(), S_OK);
    row = Row();
    EXPECT_EQ(row.upn, "");
    EXPECT_EQ(row.dname, "");

    // The verb runs in the application and is not offered: the names are
    // read again, 0x80000001.
    s_kdc->ExportToProcess();
    EXPECT_EQ(CToken::DoVerbByName(Token(), "verb.reauth"), E_NOTIMPL);
    EXPECT_EQ(VerbRuns(), 1u);
    EXPECT_EQ(Row().upn, "ALICE@KESTRIN.TEST");
}

// The row follows the credential cache by itself: kdestroy empties it and a
// ticket of another principal shows, each within the policy's interval.
TEST_F(TokenKerberosTest, RowFollowsTheCredentialCache)
{
    // The short interval is in place before the token is made, so the changes below show up well
    // within the time limit.
    Plist("{'Common': {'Kerberos': {'RefreshInterval': 1}}}");
    ASSERT_NE(Token(), nullptr);
    EXPECT_EQ(Row().upn, "ALICE@KESTRIN.TEST");
    // Polls every 50 ms for at most 30 seconds and returns at the first match. A slow machine gets
    // time, and a fast one does not wait for a fixed delay.
    auto shows = [](const std::string& upn) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Row().upn != upn) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    // Shell yields the command's output here, so an empty string means that kdestroy had nothing
    // to complain about.
    ASSERT_EQ(Shell("kdestroy"), "");
    EXPECT_TRUE(shows(""));
    EXPECT_EQ(Row().dname, "");
    ASSERT_TRUE(s_kdc->Kinit("HTTP/localhost", s_kdc->Keytab("HTTP")));
    EXPECT_TRUE(shows("HTTP@KESTRIN.TEST"));
}

TEST_F(TokenKerberosTest, ApplicationObjectsNameTheirPrincipalAfterThePrefix)
{
    struct Case {
        const char* name;
        HRESULT expected;
        const char* target;  // carried in the blob
    } cases[] = {
        {"Kerberos-HTTP/localhost", S_OK, "HTTP/localhost"},
        {"Kerberos-QEV/localhost", S_OK, "QEV/localhost"},
        // No parsing: a distinguished name is asked for as it stands.
        {"Kerberos-CN=localhost", E_FAIL, nullptr},
        {"kerberos-HTTP/localhost", E_INVALIDARG, nullptr},
        {"HTTP/localhost", E_INVALIDARG, nullptr},
        {nullptr, E_INVALIDARG, nullptr},
    };
    // The prefix is matched with its case, and a name without it is refused as an argument. What
    // follows the prefix becomes the target, so a well-formed name that the KDC cannot serve ends
    // in E_FAIL instead. Both failures must leave the blob null.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        OctetString* blob = nullptr;
        EXPECT_EQ(CToken_Kerberos::readApplObject(c.name, &blob), c.expected);
        if (c.target != nullptr)
            EXPECT_EQ(BlobTarget(blob), c.target);
        else
            EXPECT_EQ(blob, nullptr);
        FreeOctets(blob);
    }
}

// Logs the user in as the application's dialog would: a new ticket, then 0.
class LoggingIn : public CToken_Kerberos {
public:
    HRESULT Reauth(ZELK::PSESVC::ICredUI*) override
    {
        // Counted before the login is tried, so a failed attempt shows up in the number too.
        ++logins;
        if (s_kdc == nullptr || !s_kdc->Kinit("alice", s_kdc->Keytab("alice")))
            return E_FAIL;
        // The test has moved the process to a missing cache; the new ticket is found once the
        // KDC's cache is exported again.
        s_kdc->ExportToProcess();
        return S_OK;
    }
    // Static because CreateInstance builds the object without arguments.
    static inline KdcFixture* s_kdc = nullptr;
    int logins = 0;
};

TEST_F(TokenKerberosTest, WithoutCredentialsModeFiveAsksTheUserOnce)
{
    struct Case {
        const char* dict;
        HRESULT expected;
        size_t verbs;
    } cases[] = {
        {"{}", SEC_E_KERBEROS_NO_CREDENTIALS, 0},
        {"{'Common': {'Kerberos': {'SSOMode': 5}}}", SEC_E_KERBEROS_NO_CREDENTIALS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        // Restarts just the service part around the new preferences, so each round begins with its
        // own policy while the KDC keeps running.
        ServiceTest::TearDown();
        Plist(c.dict);
        ServiceTest::SetUp();
        Dialogs::Reset();
        NoCache();
        CaptureTrace(1);
        OctetString* ticket = nullptr;
        OctetString* key = nullptr;
        CToken_Kerberos* token = nullptr;
        ASSERT_EQ(CToken_Kerberos::New(&token), S_OK);
        EXPECT_EQ(token->CreateTicket("HTTP/localhost", &ticket, &key, nullptr), c.expected);
        EXPECT_EQ(ticket, nullptr);
        // In mode 5 the verb runs once but brings no ticket, so the request still ends without
        // credentials. The default mode does not ask at all.
        EXPECT_EQ(VerbRuns(), c.verbs);
        EXPECT_EQ(CountTrace("SSO_MODE=5 forces an interactive login now"), c.verbs);
        // The blob of an application object asks the user once too.
        OctetString* blob = nullptr;
        EXPECT_EQ(CToken_Kerberos::readApplObject("Kerberos-HTTP/localhost", &blob), c.expected);
        EXPECT_EQ(blob, nullptr);
        // The count is cumulative within a round: in mode 5 one run for CreateTicket and one for
        // readApplObject make 2, otherwise it stays 0.
        EXPECT_EQ(VerbRuns(), 2 * c.verbs);
        // Released inside the loop so that the next round makes a new token under its own policy.
        token->Release();
    }

    // A login in the dialog brings a ticket: the request runs once more.
    LoggingIn::s_kdc = s_kdc;
    // Created directly, not through New, so that the overridden Reauth is the one called. Mode 5
    // and the missing cache of the last round are still in force here.
    CComObject<LoggingIn>* token = nullptr;
    ASSERT_EQ(CComObject<LoggingIn>::CreateInstance(&token), S_OK);
    // CreateInstance returns an object with a reference count of zero; this reference is the one
    // released at the end.
    token->AddRef();
    OctetString* blob = nullptr;
    EXPECT_EQ(token->CreateTicket("HTTP/localhost", &blob), S_OK);
    // One login is enough: the repeated request finds the ticket and does not ask again.
    EXPECT_EQ(token->logins, 1);
    EXPECT_EQ(BlobTarget(blob), "HTTP/localhost");
    FreeOctets(blob);
    token->Release();
}

TEST_F(TokenKerberosTest, AHandshakeRereadsTheNamesInModesTwoAndFour)
{
    struct Case {
        const char* dict;
        bool reread;
    } cases[] = {
        {"{}", false},
        {"{'Common': {'Kerberos': {'SSOMode': 2}}}", true},
        {"{'Common': {'Kerberos': {'SSOMode': 4}}}", true},
        {"{'Common': {'Kerberos': {'SSOMode': 9}}}", true},
        {"{'Common': {'Kerberos': {'SSOMode': 3}}}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        ServiceTest::TearDown();
        Plist(c.dict);
        ServiceTest::SetUp();
        // Undoes the NoCache of the round before, so the new token can read alice's names.
        s_kdc->ExportToProcess();
        CToken_Kerberos* token = nullptr;
        ASSERT_EQ(CToken_Kerberos::New(&token), S_OK);
        EXPECT_EQ(Row().upn, "ALICE@KESTRIN.TEST");
        // The cache disappears after the names were read. An empty row afterwards therefore proves
        // a second read, and an unchanged one proves that none took place.
        NoCache();
        EXPECT_EQ(CToken_Kerberos::FinishedPrivateKeyOperation(), S_OK);
        EXPECT_EQ(Row().upn, c.reread ? "" : "ALICE@KESTRIN.TEST");
        token->Release();
    }
}

}  // namespace
}  // namespace kestrin::service::test

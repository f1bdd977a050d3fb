// The token base over token doubles: which certificates are own
// certificates, the PIN dialogs, signing and decrypting checked by openssl,
// verbs by reason and the inactivity logout.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../core/task_manager.h"
#include "../../model/model_text.h"
#include "qev_results.h"
#include "token_fixture.h"
#include "tokens/token_common.h"
#include "tokens/token_keychain.h"
#include "zelk_class.h"
#include "zelk_object.h"

namespace kestrin::tokens::test {
namespace {

using service::test::Dialogs;
using ZELK::PSESVC::CToken;
using ZELK::PSESVC::CToken_Keychain;
using ZELK::PSESVC::CTokenCommon;

// Holds a token object made by the factory of its kind.
struct TokenHolder {
    CToken* token = nullptr;
    // Runs after the fixture's TearDown, which releases the token and clears the field; the null
    // check then prevents a second release.
    ~TokenHolder()
    {
        if (token != nullptr)
            token->Release();
    }
    CToken* operator->() const { return token; }
};

// Copies the name before freeing the library's text; a certificate without a common name gives an
// empty string.
std::string Subject(const PersonalCertificateInfo* info)
{
    char* cn = nullptr;
    info->certificate->getSubjectCommonName(&cn);
    std::string text = cn ? cn : "";
    sec_free(cn);
    return text;
}

// The common names and key identifiers of the token's records, in order.
std::vector<std::string> Records(CToken* token)
{
    // Must start as null, because GetPCI appends to the list it is given.
    SET_OF_PersonalCertificateInfo* list = nullptr;
    EXPECT_EQ(token->GetPCI(&list), S_OK);
    std::vector<std::string> out;
    for (auto* node = list; node != nullptr; node = node->next)
        out.push_back(Subject(node->element) + "/" + node->element->keyId);
    SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(list);
    return out;
}

class TokenBaseTest : public TokenTest {
protected:
    // A keychain token over a new token double.
    void Make(const std::vector<FixtureObject>& objects, const std::string& pinName = "PIN")
    {
        // Overwrites both members without releasing them, so a test that calls Make in a loop
        // releases and clears them at the end of each round.
        m_double = NewToken("tokkeychain:cert=aa", objects, pinName);
        ASSERT_EQ(CToken_Keychain::New(&m_token.token), S_OK);
        // Init gets the same name as the double; the records and IsInReader are later compared
        // with it.
        ASSERT_EQ(m_token->Init(m_double, nullptr, "tokkeychain:cert=aa"), S_OK);
    }
    // The token goes before the double it works on, and both go before the runtime. Clearing the
    // field keeps the holder's destructor from releasing the token again.
    void TearDown() override
    {
        if (m_token.token != nullptr)
            m_token.token->Release();
        m_token.token = nullptr;
        if (m_double != nullptr)
            m_double->Release();
        TokenTest::TearDown();
    }

    TokenHolder m_token;
    // Holds the reference that NewToken returned. It stays null in the test without a token
    // object.
    qevtest::FakeToken* m_double = nullptr;
};

TEST_F(TokenBaseTest, OwnCertificatesLeaveAuthoritiesAndIssuersOut)
{
    // The first field names the row in failure messages; the last is the expected list in the form
    // that Records() gives.
    struct Case {
        const char* what;
        std::vector<FixtureObject> objects;
        std::vector<std::string> records;
    };
    // An authority is left out beside an end entity, whatever their order, but kept when it stands
    // alone. A certificate without a key identifier gives no record, yet still keeps its CA out,
    // so that row ends empty. Records come in reverse object order: user/k1 and user2/k5 are
    // listed as user2/k5, user/k1.
    const Case cases[] = {
        {"user with its CA", {{"user", "k1"}, {"ca", "k2"}}, {"user/k1"}},
        {"CA first", {{"ca", "k2"}, {"user", "k1"}}, {"user/k1"}},
        {"lone self-signed", {{"self", "k3"}}, {"self/k3"}},
        {"lone authority", {{"ca", "k2"}}, {"ca authority/k2"}},
        {"authority beside an end entity it did not issue", {{"self", "k3"}, {"other", "k4"}}, {"self/k3"}},
        {"no key identifier", {{"user", ""}, {"ca", "k2"}}, {}},
        {"reverse object order", {{"user", "k1"}, {"user2", "k5"}}, {"user2/k5", "user/k1"}},
        {"undecodable certificate skipped", {{"", "k6"}, {"user", "k1"}}, {"user/k1"}},
    };
    for (const Case& c : cases) {
        Make(c.objects);
        EXPECT_EQ(Records(m_token.token), c.records) << c.what;
        // HaveCerts has to agree with the list: it is false only for the row without a key
        // identifier.
        EXPECT_EQ(m_token->HaveCerts(), !c.records.empty()) << c.what;
        // The next round's Make would overwrite these pointers, so both references are given up
        // here.
        m_token.token->Release();
        m_token.token = nullptr;
        m_double->Release();
        m_double = nullptr;
    }
}

TEST_F(TokenBaseTest, RecordsCarryTheTokenAndAppendToAList)
{
    Make({{"user", "k1"}});
    SET_OF_PersonalCertificateInfo* list = nullptr;
    ASSERT_EQ(m_token->GetPCI(&list), S_OK);
    // The second call adds to the list instead of replacing it: one certificate read twice gives
    // two nodes, and the second has no successor.
    ASSERT_EQ(m_token->GetPCI(&list), S_OK);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_STREQ(list->element->tokenName, "tokkeychain:cert=aa");
    EXPECT_STREQ(list->element->label, "label of tokkeychain:cert=aa");
    EXPECT_STREQ(list->element->serialNumber, "serial-1");
    EXPECT_EQ(list->flag, 1);
    SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(list);

    Certificate* cert = nullptr;
    // The certificate comes with a reference for the caller, released below. A null out pointer is
    // refused with E_INVALIDARG.
    EXPECT_EQ(m_token->GetOwnCert(&cert), S_OK);
    ASSERT_NE(cert, nullptr);
    cert->Release();
    EXPECT_EQ(m_token->GetOwnCert(nullptr), E_INVALIDARG);
    EXPECT_TRUE(m_token->IsInReader("tokkeychain:cert=aa"));
    // Reader names are compared with regard to case.
    EXPECT_FALSE(m_token->IsInReader("TOKKEYCHAIN:cert=aa"));
}

TEST_F(TokenBaseTest, AFailedObjectQueryKeepsTheRecords)
{
    Make({{"user", "k1"}});
    // Set only after Make, so Init has already worked with a good query. The failed refresh must
    // pass the error on and leave the list as it was.
    m_double->SetResult("getObjects", E_TOKEN_NOCARD);
    EXPECT_EQ(m_token->RefreshPCI(), E_TOKEN_NOCARD);
    EXPECT_EQ(Records(m_token.token), std::vector<std::string> {"user/k1"});
}

TEST_F(TokenBaseTest, SignAndDecryptAreCheckedByOpenssl)
{
    Make({{"user", "k1", true}});
    const TokenPki& pki = TokenPki::Get();
    // Stands for a finished hash of 32 bytes. With a null algorithm the token signs these bytes as
    // they are, and pkeyutl -verify likewise takes its input without hashing it.
    const std::string digest(32, '\x5a');
    unsigned char signature[512];
    unsigned long length = sizeof signature;
    ASSERT_EQ(m_token->Sign("k1", nullptr, false, reinterpret_cast<const unsigned char*>(digest.data()), digest.size(),
                            signature, &length, nullptr),
              S_OK);
    WriteFile(pki.Path("digest.bin"), digest);
    WriteFile(pki.Path("sig.bin"), std::string(reinterpret_cast<char*>(signature), length));
    // Shell gives a number here, 0 for success, unlike the function of the same name in
    // tokens_fixture.h, which returns the output.
    EXPECT_EQ(Shell("openssl pkeyutl -verify -pubin -inkey " + pki.Path("user.pub") + " -in " + pki.Path("digest.bin")
                    + " -sigfile " + pki.Path("sig.bin")),
              0);

    WriteFile(pki.Path("plain.bin"), "secret of the token");
    ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey " + pki.Path("user.pub") + " -in " + pki.Path("plain.bin")
                    + " -out " + pki.Path("enc.bin")),
              0);
    const std::string encrypted = ReadFile(pki.Path("enc.bin"));
    unsigned char plain[512];
    // Sign left the signature's length here, so the buffer size is set again.
    length = sizeof plain;
    ASSERT_EQ(m_token->Decrypt("k1", nullptr, reinterpret_cast<const unsigned char*>(encrypted.data()),
                               encrypted.size(), plain, &length, nullptr),
              S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), length), "secret of the token");

    // An unknown key identifier fails as an operation error; for a known key, null buffers are
    // refused with E_POINTER.
    EXPECT_EQ(m_token->Sign("nokey", nullptr, false, signature, 1, signature, &length, nullptr), E_TOKEN_OPFAILED);
    EXPECT_EQ(m_token->Decrypt("k1", nullptr, nullptr, 0, nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(TokenBaseTest, WithoutTokenObjectOperationsFail)
{
    // Init accepts a missing token object. Afterwards the state queries answer with false, zero or
    // an empty verb list, while calls that need the object return E_FAIL.
    ASSERT_EQ(CTokenCommon::New(&m_token.token), S_OK);
    EXPECT_EQ(m_token->Init(nullptr, nullptr, "tokp11:x"), S_OK);
    EXPECT_FALSE(m_token->NeedLogin());
    EXPECT_FALSE(m_token->HaveCerts());
    const char* url = nullptr;
    EXPECT_EQ(m_token->GetTokenUrl(&url), E_FAIL);
    SecToken* token = nullptr;
    EXPECT_EQ(m_token->GetToken(&token), E_FAIL);
    // The out pointer is checked before the token object: null gives E_POINTER and not E_FAIL.
    EXPECT_EQ(m_token->GetToken(nullptr), E_POINTER);
    EXPECT_EQ(m_token->Logout(nullptr), E_FAIL);
    EXPECT_EQ(m_token->Sign("k", nullptr, false, nullptr, 0, nullptr, nullptr, nullptr), E_FAIL);
    // Starts at 7 so that the 0 checked below must have been written by GetVerbs.
    unsigned long count = 7;
    ZELK::PSESVC::IGUIVerb** verbs = nullptr;
    EXPECT_EQ(m_token->GetVerbs(&count, &verbs), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m_token->GetTokenType(), 0);
    EXPECT_STREQ(m_token->GetPolicyPath(), "Common");
}

// The PIN dialog's answers to refused logins: the texts it shows and
// whether it asks again (the second question is cancelled).
TEST_F(TokenBaseTest, RefusedLoginsShowTheirTextAndMayAskAgain)
{
    // The field again says whether a second question follows. The script cancels that question, so
    // such rows end with E_ABORT; the others return the code of the login itself.
    struct Case {
        HRESULT login;
        const char* key;
        bool again;
        HRESULT result;
    };
    // The text alone does not decide about asking again: E_TOKEN_NOCARD and E_FAIL both show
    // CARD_NEED, but only E_FAIL leads to another question.
    const Case cases[] = {
        {ZELK_RC(0xA1D3012C), "CARD_ENTER_PIN_AGAIN", true, E_ABORT},
        {E_TOKEN_PINWRONG, "CARD_ENTER_PIN_AGAIN", true, E_ABORT},
        {E_TOKEN_PINBLOCKED, "DLG_CRED_CARD_IS_BLOCKED", false, E_TOKEN_PINBLOCKED},
        {E_TOKEN_NOCARD, "CARD_NEED", false, E_TOKEN_NOCARD},
        {E_TOKEN_CARDNOTUSABLE, "CARD_NEED", false, E_TOKEN_CARDNOTUSABLE},
        {E_FAIL, "CARD_NEED", true, E_ABORT},
    };
    CModel::Init();
    for (const Case& c : cases) {
        Make({{"user", "k1"}});
        // The PIN double refuses with this code whatever is typed, so no PIN has to be preset.
        CardPin(m_double)->SetResult("login", c.login);
        // The log is shared between rounds; without the reset the counts below would include
        // earlier rows.
        Dialogs::Reset();
        Dialogs::Script({S_OK, E_ABORT});
        ZELK::PSESVC::ICredUI* dialog = nullptr;
        ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
        EXPECT_EQ(m_token->Login(dialog), c.result) << c.key;
        dialog->Release();
        int asks = 0;
        int errors = 0;
        std::string shown;
        for (const std::string& line : Dialogs::Log()) {
            asks += line.rfind("ask ", 0) == 0;
            if (line.rfind("update 7 ", 0) == 0) {
                ++errors;
                // Cuts off the nine characters of "update 7 " and leaves the text shown to the
                // user.
                shown = line.substr(9);
            }
        }
        EXPECT_EQ(asks, c.again ? 2 : 1) << c.key;
        // One error text even after two questions: it appears when the login is refused, and
        // cancelling adds none.
        EXPECT_EQ(errors, 1) << c.key;
        EXPECT_EQ(shown, CModel::GetText(c.key, "")) << c.key;
        m_token.token->Release();
        m_token.token = nullptr;
        m_double->Release();
        m_double = nullptr;
    }
}

// Adds dialogs that the fixture owns, for tests that open several of them in a row.
class DialogTest : public TokenBaseTest {
protected:
    ZELK::PSESVC::ICredUI* NewDialog()
    {
        ZELK::PSESVC::ICredUI* dialog = nullptr;
        EXPECT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
        m_dialogs.push_back(dialog);
        return dialog;
    }
    // The dialogs are released while the runtime is still up; the base then releases the token and
    // its double.
    void TearDown() override
    {
        for (auto* dialog : m_dialogs)
            dialog->Release();
        TokenBaseTest::TearDown();
    }
    // Compares whole lines, not prefixes. "field 8 " therefore matches only a field with an empty
    // label.
    bool Logged(const std::string& line)
    {
        for (const std::string& entry : Dialogs::Log())
            if (entry == line)
                return true;
        return false;
    }
    std::vector<ZELK::PSESVC::ICredUI*> m_dialogs;
};

TEST_F(DialogTest, PinLoginAndLogout)
{
    Make({{"user", "k1"}}, "User PIN");
    EXPECT_TRUE(m_token->NeedLogin());
    Dialogs::PresetValue(4, "1234");
    EXPECT_EQ(m_token->Login(NewDialog()), S_OK);
    EXPECT_FALSE(m_token->NeedLogin());
    EXPECT_TRUE(Logged("field 4 User PIN"));
    // The tries left on the PIN double, which starts with three.
    EXPECT_TRUE(Logged("count 3"));
    EXPECT_TRUE(Logged("ask " + std::string(CModel::GetText("DLG_CRED_LOGIN_SMARTCARD", ""))));
    EXPECT_EQ(m_token->Logout(nullptr), S_OK);
    EXPECT_TRUE(m_token->NeedLogin());
    // Without a dialog there is nobody to ask for the PIN, so the login fails at once.
    EXPECT_EQ(m_token->Login(nullptr), E_FAIL);
}

TEST_F(DialogTest, UserNameLoginTriesThePasswordWhenTheNameIsRefused)
{
    // This PIN name makes the dialog ask for a user name in field 8 and a password in field 1
    // instead of one PIN in field 4.
    Make({{"user", "k1"}}, "tokkv:profile");
    Dialogs::PresetValue(8, "alice");
    Dialogs::PresetValue(1, "1234");
    EXPECT_EQ(m_token->Login(NewDialog()), S_OK);
    EXPECT_TRUE(Logged("field 8 "));
    EXPECT_TRUE(Logged("field 1 "));
    EXPECT_TRUE(Logged("ask " + std::string(CModel::GetText("DLG_CRED_LOGIN", ""))));
    const std::vector<std::string> calls = CardPin(m_double)->Calls();
    // One question leads to two logins at the PIN double: "alice" is refused, then "1234" is
    // accepted.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "login"), 2);
}

TEST_F(DialogTest, ChangeAndUnblockThePin)
{
    Make({{"user", "k1"}}, "User PIN");
    qevtest::FakePIN* pin = CardPin(m_double);
    // Field 4 takes the present PIN and field 5 the new one.
    Dialogs::PresetValue(4, "1234");
    Dialogs::PresetValue(5, "5678");
    EXPECT_EQ(m_token->ChangePin(NewDialog()), S_OK);
    EXPECT_EQ(pin->pin, "5678");
    EXPECT_TRUE(Logged("field 4 User PIN"));
    EXPECT_TRUE(Logged("field 3 "));
    // Cancelling must leave the PIN at 5678, the value set by the change before.
    Dialogs::Script({E_ABORT});
    EXPECT_EQ(m_token->ChangePin(NewDialog()), E_ABORT);
    EXPECT_EQ(pin->pin, "5678");

    // A blocked PIN, with no tries left, and the second PIN that unblocks it. Five tries on the
    // second PIN differ from the usual three, so the log shows whose count the dialog displays.
    auto* puk = new qevtest::FakePIN("SO PIN", 2, "87654321");
    puk->tries = 5;
    pin->unblock = puk;
    pin->tries = 0;
    Dialogs::Reset();
    Dialogs::PresetValue(6, "87654321");
    Dialogs::PresetValue(5, "2468");
    EXPECT_EQ(m_token->UnblockPin(NewDialog()), S_OK);
    EXPECT_EQ(pin->pin, "2468");
    // Unblocking sets the new PIN and also raises its tries from 0 to 3.
    EXPECT_EQ(pin->tries, 3);
    EXPECT_TRUE(Logged("field 6 SO PIN"));
    EXPECT_TRUE(Logged("field 5 User PIN"));
    EXPECT_TRUE(Logged("count 5 unblock"));
    // The unblocking PIN must not stay logged in once the work is done.
    EXPECT_FALSE(puk->verified);
}

TEST_F(TokenBaseTest, VerbsByReasonFollowTheLoginState)
{
    Make({{"user", "k1"}});
    ZELK::PSESVC::IGUIVerb* verb = nullptr;
    // A keychain token has no login verb: nothing runs.
    EXPECT_EQ(m_token->GetVerbByReason(ZELK::PSESVC::IGUIVerb_Reason_Login, &verb), E_FAIL);
    EXPECT_EQ(verb, nullptr);
    EXPECT_EQ(m_token->DoVerbByReason(ZELK::PSESVC::IGUIVerb_Reason_Login), S_FALSE);
    ASSERT_EQ(m_token->GetVerbByReason(ZELK::PSESVC::IGUIVerb_Reason_Reauth, &verb), S_OK);
    EXPECT_STREQ(verb->GetVerbName(), "verb.reauth");
    verb->Release();

    // Sets the login state on the double directly, so no dialog is needed.
    CardPin(m_double)->verified = true;
    verb = nullptr;
    // When logged in, the login reason succeeds with a null verb, as there is nothing to do.
    // Before, it was E_FAIL because a login was needed but no verb offered it. DoVerbByReason
    // answers S_FALSE to both.
    EXPECT_EQ(m_token->GetVerbByReason(ZELK::PSESVC::IGUIVerb_Reason_Login, &verb), S_OK);
    EXPECT_EQ(verb, nullptr);
    EXPECT_EQ(m_token->DoVerbByReason(ZELK::PSESVC::IGUIVerb_Reason_Login), S_FALSE);
    // The keychain's re-authentication only logs out, in the application.
    EXPECT_EQ(m_token->DoVerbByReason(ZELK::PSESVC::IGUIVerb_Reason_Reauth), S_OK);
    // Shows that the logout reached the PIN double, whose state was set to verified above.
    EXPECT_TRUE(m_token->NeedLogin());
    EXPECT_EQ(m_token->DoVerbByName("verb.none"), S_FALSE);
}

// The idle seconds that IdleTime reports. The token code takes a plain function, which cannot
// capture a local variable, so the test passes its value through this static.
int64_t s_idle = 0;
int64_t IdleTime()
{
    return s_idle;
}

// The inactivity logout by the policy value: never, after every key use, or
// after the user was idle that long.
TEST_F(TokenBaseTest, InactivityLogout)
{
    CToken::SetIdleTimeSource(&IdleTime);
    CaptureTrace(4);
    // Writes the task list to the trace and reads it back. Later matches overwrite earlier ones,
    // so the result is the newest list even when older rounds left theirs in the trace.
    auto scheduled = []() {
        std::string lines;
        ZELK::PSESVC::CTaskManager::TraceScheduledTasks();
        for (const std::string& line : TraceLines())
            if (line.find("Scheduled tasks:") != std::string::npos)
                lines = line;
        return lines;
    };
    // The policy is a piece of the plist, and timeout is the number it should be read as. The
    // fields task and loggedOut are the result and the effect of running InactivityTask once by
    // hand.
    struct Case {
        const char* policy;
        uint32_t timeout;
        int64_t idle;
        HRESULT task;
        bool loggedOut;
        int again;  // seconds until the task comes back; 0 for none
    };
    // With a limit of 300, an idle time of 100 brings the task back in 300 - 100 = 200 seconds,
    // and -1 in 300 + 1 = 301. At 300 the limit is reached and the token is logged out. A missing
    // value behaves like 0, which turns the logout off.
    const Case cases[] = {
        {"", 0, 0, S_FALSE, false, 0},
        {"'inactivityTimeout': 0", 0, 0, S_FALSE, false, 0},
        {"'inactivityTimeout': 4294967295", 0xFFFFFFFF, 0, S_OK, true, 0},
        {"'inactivityTimeout': 300", 300, 100, S_OK, false, 200},
        {"'inactivityTimeout': 300", 300, -1, S_OK, false, 301},
        {"'inactivityTimeout': 300", 300, 300, S_OK, true, 0},
    };
    for (const Case& c : cases) {
        WritePlist(std::string("{'Common': {'CAPI': {") + c.policy + "}}}");
        // The running policies notice the new file in their own time; without the wait a round
        // could still use the previous row's value.
        WaitForPolicy("Common/CAPI", "inactivityTimeout", c.timeout);
        Make({{"user", "k1"}});
        CardPin(m_double)->verified = true;
        s_idle = c.idle;
        EXPECT_EQ(m_token->ConfigureScheduledTasks(), S_OK);
        // Only the value 300 sets up a timed task, so only then is there something to clear.
        // Clearing it also means that a task seen further down was scheduled by InactivityTask
        // itself.
        EXPECT_EQ(m_token->ClearScheduledTasks(),
                  std::string(c.policy).find("300") != std::string::npos ? S_OK : S_FALSE)
            << c.policy;
        EXPECT_EQ(m_token->InactivityTask(), c.task) << c.policy;
        EXPECT_EQ(m_token->NeedLogin(), c.loggedOut) << c.policy;
        if (c.again != 0) {
            // Whole seconds of the due time, rounded down while the test runs.
            const std::string lines = scheduled();
            auto due = [&](int seconds) {
                return lines.find("(in " + std::to_string(seconds) + " seconds) :CToken::InactivityTask")
                       != std::string::npos;
            };
            EXPECT_TRUE(due(c.again) || due(c.again - 1)) << lines;
        }
        ZELK::PSESVC::CTaskManager* tasks = nullptr;
        // GetExisting does not create a manager, so without one there is nothing to delete. A task
        // left pending would still refer to the token released below.
        if (ZELK::PSESVC::CTaskManager::GetExisting(&tasks) == S_OK) {
            tasks->DeleteTask(&CToken::InactivityTask, m_token.token);
            static_cast<ZELK::PSESVC::IGUIModelTaskmanager*>(tasks)->Release();
        }
        // InactivityTask may have logged out, so the login is set again before the key use is
        // tested.
        CardPin(m_double)->verified = true;
        EXPECT_EQ(m_token->FinishedPrivateKeyOperation(), S_OK) << c.policy;
        // Only 4294967295 logs out straight after a key use; with 300 or 0 the login stays.
        EXPECT_EQ(m_token->NeedLogin(), std::string(c.policy).find("4294967295") != std::string::npos);
        m_token.token->Release();
        m_token.token = nullptr;
        m_double->Release();
        m_double = nullptr;
    }
}

TEST_F(TokenBaseTest, ACommonTokenHasNoVerbToLogOutWith)
{
    // Built without Make, which would create a keychain token; TearDown releases both objects all
    // the same.
    m_double = NewToken("tokp11:x", {{"user", "k1"}});
    ASSERT_EQ(CTokenCommon::New(&m_token.token), S_OK);
    ASSERT_EQ(m_token->Init(m_double, nullptr, "tokp11:x"), S_OK);
    CardPin(m_double)->verified = true;
    // Naming the verb directly does not help, since this kind offers none. The PIN stays verified,
    // as NeedLogin shows below.
    EXPECT_EQ(m_token->DoVerbByName("verb.logout"), S_FALSE);
    EXPECT_EQ(m_token->DoVerbByReason(ZELK::PSESVC::IGUIVerb_Reason_Reauth), S_FALSE);
    EXPECT_FALSE(m_token->NeedLogin());
    EXPECT_EQ(Records(m_token.token), std::vector<std::string> {"user/k1"});
}

}  // namespace
}  // namespace kestrin::tokens::test

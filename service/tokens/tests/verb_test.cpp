// Verbs of a token: the keychain token's table, look-up by name, the hand-over
// to the token's model, the gate that runs one verb of a token at a time,
// and verbs that outlive their token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../model/model_text.h"
#include "../../model/model_tokens.h"
#include "token_fixture.h"
#include "tokens/token_keychain.h"
#include "zelk_class.h"

namespace kestrin::tokens::test {
namespace {

using service::test::Dialogs;
using service::test::WaitFor;
using ZELK::PSESVC::CToken;
using ZELK::PSESVC::ICredUI;
using ZELK::PSESVC::IGUIVerb;

class VerbTest : public TokenTest {};

// Init gets neither a crypto token nor a model here. RefreshPCI then installs an empty record list
// and returns S_OK, so the verb table can be tested without a card.
TEST_F(VerbTest, KeychainTokenTable)
{
    CToken* token = nullptr;
    ASSERT_EQ(ZELK::PSESVC::CToken_Keychain::New(&token), S_OK);
    EXPECT_EQ(token->Init(nullptr, nullptr, "tokkeychain:cert=aa"), S_OK);
    unsigned long count = 0;
    IGUIVerb** verbs = nullptr;
    ASSERT_EQ(token->GetVerbs(&count, &verbs), S_OK);
    std::vector<std::string> table;
    for (unsigned long i = 0; i < count; ++i)
        table.push_back(std::string(verbs[i]->GetVerbName()) + " " + std::to_string(verbs[i]->GetState()));
    // The order counts as well as the content, because the checks below pick verbs by index: 0 is
    // logout, 1 is show.cert, 2 is reauth.
    EXPECT_EQ(table, (std::vector<std::string> {"verb.logout 2", "verb.show.cert 1", "verb.reauth 16"}));

    IGUIVerb* verb = nullptr;
    // The look-up ignores case and yields the very object in the array. It comes with a reference
    // of its own, hence the Release, while the pointers in verbs carry none and must not be
    // released.
    ASSERT_EQ(token->GetVerbByName("VERB.Show.Cert", &verb), S_OK);
    EXPECT_EQ(verb, verbs[1]);
    verb->Release();
    // A well-formed name that this kind of token does not offer is E_FAIL; E_INVALIDARG is kept
    // for null arguments.
    EXPECT_EQ(token->GetVerbByName("verb.login", &verb), E_FAIL);
    EXPECT_EQ(token->GetVerbByName(nullptr, &verb), E_INVALIDARG);
    EXPECT_EQ(token->GetVerbByName("verb.logout", nullptr), E_INVALIDARG);
    // The display name of reauth is its plain verb name, while logout takes its display name from
    // the model's texts under MENU_LOGOUT.
    EXPECT_STREQ(verbs[2]->GetVerbDisplayName(), "verb.reauth");
    EXPECT_STREQ(verbs[0]->GetVerbDisplayName(), CModel::GetText("MENU_LOGOUT", "verb.logout"));
    EXPECT_EQ(token->GetTokenType(), ZELK::PSESVC::TOKEN_TYPE_KEYCHAIN);
    EXPECT_STREQ(token->GetPolicyPath(), "Common/CAPI");
    token->Release();
}

// The model lists the token's verbs with references of their own, so a verb can outlive its token.
// The test keeps one such verb, drops the token and runs the verb.
TEST_F(VerbTest, InitHandsTheVerbsToTheModel)
{
    ZELK::PSESVC::CModelToken* model = nullptr;
    ASSERT_EQ(ZELK::PSESVC::CModelTokens::NewTokenInfo("tokkeychain:cert=aa", &model), S_OK);
    CToken* token = nullptr;
    ASSERT_EQ(ZELK::PSESVC::CToken_Keychain::New(&token), S_OK);
    EXPECT_EQ(token->Init(nullptr, model, "tokkeychain:cert=aa"), S_OK);
    EXPECT_EQ(model->GetTokenType(), ZELK::PSESVC::TOKEN_TYPE_KEYCHAIN);
    IGUIVerb* verb = nullptr;
    std::vector<std::string> names;
    for (unsigned long i = 0; i < model->GetVerbCount(); ++i) {
        IGUIVerb* listed = nullptr;
        ASSERT_EQ(model->GetVerb(i, &listed), S_OK);
        names.push_back(listed->GetVerbName());
        // Only the first logout verb keeps its reference. A second one of that name would go to
        // the else branch and be released, so nothing leaks.
        if (names.back() == "verb.logout" && verb == nullptr)
            verb = listed;
        else
            listed->Release();
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "verb.show.cert"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "verb.reauth"), names.end());
    ASSERT_NE(verb, nullptr);
    token->Release();
    // The model still holds the verb of a token that is gone.
    EXPECT_EQ(verb->DoVerb(nullptr), E_FAIL);
    verb->Release();
    static_cast<ZELK::PSESVC::IGUIModelToken*>(model)->Release();
}

// A token whose verb "verb.slow" runs until it is released.
class GateToken : public CToken {
public:
    HRESULT InitVerbs() override
    {
        // No length is passed to CreateVerbs; the row with the null name marks the end of the
        // table and must stay last.
        static const ZELK::PSESVC::VerbTableRow<GateToken> s_aVerbs[] = {
            {"verb.slow", 0, &GateToken::Slow},
            {"verb.quick", 0, &GateToken::Quick},
            {nullptr, 0, nullptr},
        };
        return CreateVerbs(this, s_aVerbs);
    }
    using CVerbHost::InitVerbs;

    // Sets running before it spins, so a test can tell that the verb is inside the gate. The
    // result 7 differs from the 8 of Quick, so a return value shows which verb produced it.
    int Slow(ICredUI*)
    {
        running = true;
        while (!release)
            std::this_thread::yield();
        return 7;
    }
    int Quick(ICredUI*)
    {
        ++quick;
        return 8;
    }

    // Atomic because the verbs and the test body touch these from different threads.
    std::atomic<bool> running {false};
    std::atomic<bool> release {false};
    std::atomic<int> quick {0};
};

// Gives each test a fresh GateToken and a reference to both of its verbs. TearDown gives back
// exactly the three references taken in SetUp.
class GateTest : public VerbTest {
protected:
    void SetUp() override
    {
        VerbTest::SetUp();
        ASSERT_EQ(CComObject<GateToken>::CreateInstance(&m_token), S_OK);
        m_token->AddRef();
        // Init creates the verbs, so it has to run before the two look-ups by name.
        m_token->Init(nullptr, nullptr, "gate");
        ASSERT_EQ(m_token->GetVerbByName("verb.slow", &m_slow), S_OK);
        ASSERT_EQ(m_token->GetVerbByName("verb.quick", &m_quick), S_OK);
    }
    void TearDown() override
    {
        m_quick->Release();
        m_slow->Release();
        m_token->Release();
        VerbTest::TearDown();
    }
    ICredUI* NewDialog()
    {
        ICredUI* dialog = nullptr;
        EXPECT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
        return dialog;
    }
    // Counts the log lines that equal the waiting message exactly; each comparison adds 0 or 1.
    int Waits()
    {
        int n = 0;
        for (const std::string& line : Dialogs::Log())
            n += line == "update 3 Waiting for background task to be completed...";
        return n;
    }

    CComObject<GateToken>* m_token = nullptr;
    IGUIVerb* m_slow = nullptr;
    IGUIVerb* m_quick = nullptr;
};

// Runs the same pair of verbs with and without an interactive dialog. In both cases the second
// verb must wait, but only the interactive one announces it.
TEST_F(GateTest, ASecondVerbWaitsForTheFirst)
{
    for (bool interactive : {true, false}) {
        Dialogs::Reset();
        Dialogs::Interactive(interactive);
        // Both passes share one token, so the flags of the first pass must be cleared or Slow
        // would return at once in the second. The quick counter is not cleared, which is why its
        // value is saved in before.
        m_token->release = false;
        m_token->running = false;
        std::atomic<HRESULT> first {0};
        std::thread slow([&] { first = m_slow->DoVerb(nullptr); });
        // Without this wait the quick verb could reach the gate first and would have nothing to
        // wait for.
        ASSERT_TRUE(WaitFor([&] { return m_token->running.load(); }));
        ICredUI* dialog = NewDialog();
        std::atomic<HRESULT> second {-1};
        const int before = m_token->quick;
        std::thread quick([&] { second = m_quick->DoVerb(dialog); });
        if (interactive) {
            ASSERT_TRUE(WaitFor([&] { return Waits() == 1; }));
        }
        // Slow is still spinning here, so an unchanged counter means that Quick has not been let
        // in.
        EXPECT_EQ(m_token->quick, before);
        m_token->release = true;
        slow.join();
        quick.join();
        EXPECT_EQ(first, 7);
        EXPECT_EQ(second, 8);
        // The message appears once for the whole wait, not once for every time the gate is tried.
        EXPECT_EQ(Waits(), interactive ? 1 : 0);
        dialog->Release();
    }
}

// A wait that ends by abort must not run the verb, and must leave the gate usable for a later
// call.
TEST_F(GateTest, AnAbortedWaitGivesUp)
{
    std::thread slow([&] { m_slow->DoVerb(nullptr); });
    ASSERT_TRUE(WaitFor([&] { return m_token->running.load(); }));
    // Set only once Slow is running, so the abort meets the waiting verb and not the start of the
    // first one.
    Dialogs::Aborted(true);
    ICredUI* dialog = NewDialog();
    EXPECT_EQ(m_quick->DoVerb(dialog), E_ABORT);
    EXPECT_EQ(m_token->quick, 0);
    // Slow is released only after E_ABORT was seen, so the wait above cannot have ended because
    // the gate opened.
    m_token->release = true;
    slow.join();
    Dialogs::Aborted(false);
    EXPECT_EQ(m_quick->DoVerb(dialog), 8);
    dialog->Release();
}

TEST_F(VerbTest, WithoutTheApplicationNoVerbRuns)
{
    CToken* token = nullptr;
    ASSERT_EQ(ZELK::PSESVC::CToken_Keychain::New(&token), S_OK);
    token->Init(nullptr, nullptr, "tokkeychain:cert=aa");
    Dialogs::Unavailable(true);
    // A name that is not found would give S_FALSE, so E_FAIL shows that the verb was found and its
    // run failed.
    EXPECT_EQ(token->DoVerbByName("verb.logout"), E_FAIL);
    Dialogs::Unavailable(false);
    EXPECT_EQ(token->DoVerbByName("verb.logout"), E_FAIL);  // no token object to log out
    // Without a host there is nothing to look a verb up in, and the static overload reports
    // S_FALSE.
    EXPECT_EQ(CToken::DoVerbByName(nullptr, "verb.logout"), S_FALSE);
    token->Release();
}

}  // namespace
}  // namespace kestrin::tokens::test

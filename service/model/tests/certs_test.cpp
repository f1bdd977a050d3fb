// Certificate and own-certificate rows over openssl-made certificates, and
// the containers the tokens fill.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "model/model_owncerts.h"
#include "model/model_text.h"
#include "model_fixture.h"
#include "qev_doubles.h"
#include "zelk_alloc.h"

namespace kestrin::model::test {
namespace {

using namespace ZELK::PSESVC;

// Copies the row's text into a std::string and frees the original, so the tests can compare it
// without owning it. A null text reads as empty.
std::string ItemText(IGUIModelItem* item)
{
    char* text = nullptr;
    EXPECT_EQ(item->GetItemInfo(nullptr, &text), S_OK);
    std::string answer = text ? text : "";
    sec_free(text);
    return answer;
}

// The cast selects one base for Release, and null is accepted, so a test can drop a pointer that
// was not filled.
template <class T>
void Drop(T* p)
{
    if (p != nullptr)
        static_cast<IGUIModel*>(p)->Release();
}

class CertsTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its certificates.
        ASSERT_TRUE(TestCerts::Get().ok);
    }

    CModelOwnCerts* OwnCerts()
    {
        CModelOwnCerts* certs = nullptr;
        EXPECT_EQ(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs), S_OK);
        return certs;
    }
};

TEST_F(CertsTest, CertificateRowShowsSubjectAndFingerprintAsOpensslDoes)
{
    const TestCerts& pki = TestCerts::Get();
    Certificate* cert = pki.Cert("alice");
    CModelCert* item = nullptr;
    // A missing certificate or a missing result pointer is refused as an invalid argument, whereas
    // NewCertInfo below answers a null certificate with S_FALSE.
    EXPECT_EQ(CModelCert::New(nullptr, &item), E_INVALIDARG);
    EXPECT_EQ(CModelCert::New(cert, nullptr), E_INVALIDARG);
    ASSERT_EQ(CModelCert::New(cert, &item), S_OK);
    IGUIItem_Icon icon = ICON_NONE;
    char* text = nullptr;
    ASSERT_EQ(item->GetItemInfo(&icon, &text), S_OK);
    EXPECT_EQ(icon, ICON_CERT_ACTIVE);
    EXPECT_EQ(std::string(text), pki.Openssl("alice", "subject"));
    // The sort key is the shown subject behind a fixed "020/", so the expected key is built from
    // the text just read.
    EXPECT_EQ(std::string(item->ItemGetKey()), "020/" + std::string(text));
    sec_free(text);
    EXPECT_EQ(std::string(item->GetFingerprint()), pki.Openssl("alice", "fingerprint"));
    // Compares pointers, not text: the second call must return the same buffer as the first.
    EXPECT_EQ(item->GetFingerprint(), item->GetFingerprint());

    // The container keeps one item per certificate.
    CModelCert* again = nullptr;
    EXPECT_EQ(CModelCerts::NewCertInfo(nullptr, &again), S_FALSE);
    CModelCert* first = nullptr;
    ASSERT_EQ(CModelCerts::NewCertInfo(cert, &first), S_OK);
    ASSERT_EQ(CModelCerts::NewCertInfo(cert, &again), S_OK);
    EXPECT_EQ(first, again);
    // The separately made item and the container's item are different objects for one certificate,
    // and Compare treats them as equal.
    EXPECT_EQ(first->Compare(item), 0);
    CModelCerts* certs = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelCerts>::New(&certs), S_OK);
    EXPECT_EQ(certs->GetElementCount(), 1u);
    // Two calls for one certificate count as a single change, since the second finds the existing
    // item.
    EXPECT_EQ(certs->GetRevision(), 1);
    Certificate* other = pki.Cert("carol");
    CModelCert* none = nullptr;
    // A certificate that is not in the container is reported as S_FALSE. Deleting it succeeds
    // without advancing the revision, so only real changes count.
    EXPECT_EQ(certs->GetCert(other, &none), S_FALSE);
    EXPECT_EQ(certs->DelCert(other), S_OK);
    EXPECT_EQ(certs->GetRevision(), 1);
    EXPECT_EQ(certs->DelCert(cert), S_OK);
    EXPECT_EQ(certs->GetElementCount(), 0u);
    EXPECT_EQ(certs->GetRevision(), 2);
    certs->Release();
    // Both names point to the same item but stand for two references, so both are dropped, even
    // though the container has already let the item go.
    Drop(first);
    Drop(again);
    Drop(item);
    other->Release();
    cert->Release();
}

TEST_F(CertsTest, OwnCertificateRowNamesItsTokenKind)
{
    // The kind follows from how the slot name begins, and "TOKSW:" shows that case does not
    // matter. An unknown kind still gets the line break but no text, while a slot without a name
    // gets neither.
    const struct {
        const char* slot;
        const char* kindKey;  // NULL: no kind text
        bool lineBreak;
    } cases[] = {
        {"tokkeychain:cert=01", "TOKEN_TYPE_KEYCHAIN", true},
        {"TOKSW:mem://kestrin/group/profile", "TOKEN_TYPE_KESTRIN", true},
        {"secpcsc:reader", "TOKEN_TYPE_PKCS11", true},
        {"tokcapi:x", "TOKEN_TYPE_CAPI", true},
        {"file:pse.zip", nullptr, true},
        {"", nullptr, false},
    };
    const std::string subject = TestCerts::Get().Openssl("bob2020", "subject");
    for (const auto& c : cases) {
        PersonalCertificateInfo* pci = NewPci(c.slot, "bob2020");
        CModelOwnCert* item = nullptr;
        ASSERT_EQ(CModelOwnCert::New(pci, c.slot, &item), S_OK);
        std::string expected = subject;
        if (c.lineBreak)
            expected += "\n";
        if (c.kindKey)
            expected += CModel::GetText(c.kindKey, "");
        EXPECT_EQ(ItemText(item), expected) << c.slot;
        // The key uses the subject alone, so it is the same for all these slots.
        EXPECT_EQ(std::string(item->ItemGetKey()), "030/Cert/" + subject);
        EXPECT_EQ(std::string(item->GetFingerprint()), TestCerts::Get().Openssl("bob2020", "fingerprint"));
        Drop(item);
        FreePci(pci);
    }
    // Control characters of a name show as escapes, so the name keeps to its
    // own line of the row.
    PersonalCertificateInfo* jane = NewPci("tokkeychain:jane", "jane");
    CModelOwnCert* janeRow = nullptr;
    ASSERT_EQ(CModelOwnCert::New(jane, "tokkeychain:jane", &janeRow), S_OK);
    // The line feed, the escape character and the two bytes of the control character U+009B are
    // expected as visible escapes. The one real line break is the one before the kind text.
    EXPECT_EQ(ItemText(janeRow),
              "CN=Jane\\nDoe\\x1B[2J\\xC2\\x9B\n" + std::string(CModel::GetText("TOKEN_TYPE_KEYCHAIN", "")));
    Drop(janeRow);
    FreePci(jane);
    // Without a certificate: empty texts, and the PCI orders the row.
    PersonalCertificateInfo* bare = NewPci("tokkeychain:x", "", "k1");
    // The two credentials differ only in the last argument, which is all that Compare has to tell
    // them apart.
    PersonalCertificateInfo* bare2 = NewPci("tokkeychain:x", "", "k2");
    CModelOwnCert* a = nullptr;
    CModelOwnCert* b = nullptr;
    ASSERT_EQ(CModelOwnCert::New(bare, "tokkeychain:x", &a), S_OK);
    ASSERT_EQ(CModelOwnCert::New(bare2, "tokkeychain:x", &b), S_OK);
    EXPECT_EQ(ItemText(a), "\n" + std::string(CModel::GetText("TOKEN_TYPE_KEYCHAIN", "")));
    EXPECT_STREQ(a->GetFingerprint(), "");
    // Which of the two comes first is left open. The test asks only that they differ and that
    // swapping the operands reverses the sign.
    int ab = a->Compare(b);
    EXPECT_NE(ab, 0);
    EXPECT_EQ(ab > 0, b->Compare(a) < 0);
    Drop(a);
    Drop(b);
    FreePci(bare);
    FreePci(bare2);
}

TEST_F(CertsTest, OwnCertificatesOrderBySubjectThenNewerFirst)
{
    // Each pair isolates one rule, from the subject without case, through case as the tie-break,
    // to the age of certificates with the same subject. The last two rows swap one pair to check
    // both directions.
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"alice", "bob2020", -1},     // "C=DE, O=Example, CN=Alice" before "CN=Bob"
        {"bob2020", "carol", -1},     // subject without case
        {"bobsmall", "carol", -1},    // "bob" before "Carol" without case
        {"bob2020", "bobsmall", -1},  // equal without case: "B" before "b"
        {"bob2022", "bob2020", -1},   // same subject: the newer first
        {"bob2020", "bob2022", 1},
    };
    for (const auto& c : cases) {
        PersonalCertificateInfo* pa = NewPci("tokkeychain:a", c.a);
        PersonalCertificateInfo* pb = NewPci("tokkeychain:b", c.b);
        CModelOwnCert* a = nullptr;
        CModelOwnCert* b = nullptr;
        ASSERT_EQ(CModelOwnCert::New(pa, "tokkeychain:a", &a), S_OK);
        ASSERT_EQ(CModelOwnCert::New(pb, "tokkeychain:b", &b), S_OK);
        int answer = a->Compare(b);
        // Only the sign matters, so the answer is reduced to -1, 0 or 1 before it is compared.
        EXPECT_EQ(answer > 0 ? 1 : answer < 0 ? -1 : 0, c.sign) << c.a << " " << c.b;
        Drop(a);
        Drop(b);
        FreePci(pa);
        FreePci(pb);
    }
    CModelCert* cert = nullptr;
    Certificate* bob = TestCerts::Get().Cert("bob2020");
    ASSERT_EQ(CModelCert::New(bob, &cert), S_OK);
    PersonalCertificateInfo* pci = NewPci("tokkeychain:a", "bob2020");
    CModelOwnCert* own = nullptr;
    ASSERT_EQ(CModelOwnCert::New(pci, "tokkeychain:a", &own), S_OK);
    // Rows of different kinds answer 1 from both sides. That marks the other item as foreign and
    // is not an order to sort by.
    EXPECT_EQ(own->Compare(cert), 1);  // no own certificate
    EXPECT_EQ(cert->Compare(own), 1);  // no certificate item
    void* unused = nullptr;
    EXPECT_EQ(static_cast<IGUIModelOwnCert*>(own)->QueryInterface(IID_IGUIModelCert, &unused), E_NOINTERFACE);
    Drop(own);
    Drop(cert);
    FreePci(pci);
    bob->Release();
}

TEST_F(CertsTest, OwnCertificatesKeepOneRowPerCredentialAndDisabledApart)
{
    CModelOwnCerts* certs = OwnCerts();
    // The token is registered first, so that the row made by AddCert can take over its verbs.
    CComObject<TestToken>* token = TestTokens::Add("tokkeychain:id");
    token->AddVerb("verb.login");
    token->AddVerb("verb.logout");
    PersonalCertificateInfo* first = NewPci("tokkeychain:id", "alice", "k1");
    PersonalCertificateInfo* second = NewPci("tokkeychain:id", "carol", "k2");
    PersonalCertificateInfo* disabled = NewPci("tokkeychain:id", "bob2020", "k3");

    CModelOwnCert* item = nullptr;
    ASSERT_EQ(certs->AddCert(first, "tokkeychain:id", &item, false), S_OK);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(certs->GetRevision(), 1);
    CModelOwnCert* same = nullptr;
    // A repeated credential returns the existing row with another reference and leaves the
    // revision at 1.
    ASSERT_EQ(certs->AddCert(first, "tokkeychain:id", &same, false), S_OK);
    EXPECT_EQ(same, item);
    EXPECT_EQ(certs->GetRevision(), 1);
    // The result pointer is optional, for callers that do not need the row.
    EXPECT_EQ(certs->AddCert(second, "tokkeychain:id", nullptr, false), S_OK);
    EXPECT_EQ(certs->AddCert(disabled, "tokkeychain:id", nullptr, true), S_OK);
    // Three credentials were added but two are counted, because the disabled one goes to a
    // container of its own. For the same reason the revision is 2 and not 3.
    EXPECT_EQ(certs->GetElementCount(), 2u);
    EXPECT_EQ(certs->GetRevision(), 2);

    // The use-for-application verb first, then the token's own verbs.
    ASSERT_EQ(item->CGUIModelVerbs::GetVerbCount(), 3u);
    IGUIVerb* verb = nullptr;
    ASSERT_EQ(item->GetVerb(0, &verb), S_OK);
    EXPECT_STREQ(verb->GetVerbName(), "verb.usefor.qev");
    verb->Release();
    ASSERT_EQ(item->GetVerb(2, &verb), S_OK);
    // The row shares the token's verb object, so a state set on the token's verb is also what the
    // row shows.
    EXPECT_EQ(verb, token->Verb("verb.logout"));
    verb->Release();

    IGUIModelOwnCert* bySlot = nullptr;
    ASSERT_EQ(certs->GetCertBySlot("tokkeychain:id", 1, &bySlot), S_OK);
    EXPECT_EQ(bySlot->GetPCI()->certificate->cmp(second->certificate), 0);
    bySlot->Release();
    // Index 2 would be the third credential, but the disabled one is not counted. The next line
    // shows that slot names, unlike the prefix that decides the kind, are compared with case.
    EXPECT_EQ(certs->GetCertBySlot("tokkeychain:id", 2, &bySlot), S_FALSE);
    EXPECT_EQ(certs->GetCertBySlot("TOKKEYCHAIN:id", 0, &bySlot), S_FALSE);
    CModelOwnCert* found = nullptr;
    EXPECT_EQ(certs->GetCert(disabled, &found), S_FALSE);

    CModelDisabledCerts* disabledCerts = nullptr;
    ASSERT_EQ(CModelDisabledCerts::Existing(&disabledCerts), S_OK);
    EXPECT_EQ(disabledCerts->GetElementCount(), 1u);
    EXPECT_EQ(certs->DelCertsBySlot("tokkeychain:other"), S_OK);
    EXPECT_EQ(certs->GetRevision(), 2);
    // One call empties the slot in both containers. The revision moves from 2 to 3, a single step
    // although two enabled rows went.
    EXPECT_EQ(certs->DelCertsBySlot("tokkeychain:id"), S_OK);
    EXPECT_EQ(certs->GetElementCount(), 0u);
    EXPECT_EQ(disabledCerts->GetElementCount(), 0u);
    EXPECT_EQ(certs->GetRevision(), 3);
    Drop(disabledCerts);
    Drop(item);
    Drop(same);
    FreePci(first);
    FreePci(second);
    FreePci(disabled);
    certs->Release();
}

TEST_F(CertsTest, RefreshSetsTheTokensVerbStatesFromItsLogin)
{
    // Short names for the verb states keep the table below readable, with one column for each
    // verb.
    const uint32_t D = IGUIVerb_State_Default, E = IGUIVerb_State_Enabled, X = IGUIVerb_State_Disabled,
                   H = IGUIVerb_State_Hidden;
    // Login is disabled while logged in and enabled once logged out with certificates. Logout is
    // the reverse, and showing a certificate is disabled only where there is none.
    const struct {
        bool loggedOut;
        bool certs;
        uint32_t login, loginAs, logout, show;
    } cases[] = {
        {true, true, E, E, X, D},
        {true, false, D, E, X, X},
        {false, true, X, X, E, D},
        {false, false, X, X, E, X},
    };
    CModelOwnCerts* certs = OwnCerts();
    for (const auto& c : cases) {
        CComObject<TestToken>* token = TestTokens::Add("secpcsc:card");
        token->AddVerb("verb.login");
        token->AddVerb("verb.login.as", H);
        // The starting state is one that no case expects, so the check proves that Refresh set it.
        token->AddVerb("verb.logout", IGUIVerb_State_Checked);
        token->AddVerb("verb.show.cert");
        token->AddVerb("verb.changepin", 0x20);
        token->m_loggedOut = c.loggedOut;
        token->m_certs = c.certs;
        const int64_t revision = certs->GetRevision();
        EXPECT_EQ(certs->Refresh("secpcsc:card"), S_OK);
        EXPECT_EQ(token->Verb("verb.login")->GetState(), c.login);
        EXPECT_EQ(token->Verb("verb.login.as")->GetState(), H);  // a hidden login verb stays
        EXPECT_EQ(token->Verb("verb.logout")->GetState(), c.logout);
        EXPECT_EQ(token->Verb("verb.show.cert")->GetState(), c.show);
        // A verb that Refresh does not manage keeps the state it was given.
        EXPECT_EQ(token->Verb("verb.changepin")->GetState(), 0x20u);
        // Changing verb states does not count as a change of the certificate list.
        EXPECT_EQ(certs->GetRevision(), revision);
    }
    // The counterpart of the hidden verb above: a visible "login as" verb is enabled.
    CComObject<TestToken>* visible = TestTokens::Add("secpcsc:card");
    visible->AddVerb("verb.login.as");
    EXPECT_EQ(certs->Refresh("secpcsc:card"), S_OK);
    EXPECT_EQ(visible->Verb("verb.login.as")->GetState(), E);
    // Refreshing a slot that has no token succeeds and does nothing the caller has to handle.
    EXPECT_EQ(certs->Refresh("secpcsc:unknown"), S_OK);
    certs->Release();
}

// "Log Out" is offered only where the token has something to log out: a
// keychain or smart-card token through its PIN object, which a key-store
// identity lacks; a profile through its own log-out.
TEST_F(CertsTest, RefreshOffersLogOutOnlyWhereTheTokenCanLogOut)
{
    const uint32_t E = IGUIVerb_State_Enabled, X = IGUIVerb_State_Disabled, H = IGUIVerb_State_Hidden;
    // The object and pin columns decide for keychain and smart-card tokens, and loggedOut matters
    // only where a PIN exists. The profile has no object at all and still offers the verb.
    const struct {
        const char* name;
        IGUIModelToken_Type type;
        bool object;
        bool pin;
        bool loggedOut;
        uint32_t logout;
    } cases[] = {
        {"key-store identity", TOKEN_TYPE_KEYCHAIN, true, false, false, H},
        {"keychain token without object", TOKEN_TYPE_KEYCHAIN, false, false, false, H},
        {"card without PIN", TOKEN_TYPE_SMARTCARD, true, false, false, H},
        {"card logged in", TOKEN_TYPE_SMARTCARD, true, true, false, E},
        {"card logged out", TOKEN_TYPE_SMARTCARD, true, true, true, X},
        {"keychain token with PIN", TOKEN_TYPE_KEYCHAIN, true, true, false, E},
        {"profile", TOKEN_TYPE_PROFILE, false, false, false, E},
    };
    CModelOwnCerts* certs = OwnCerts();
    // The row of a key-store identity never shows it, before any refresh too.
    CComObject<TestToken>* identity = TestTokens::Add("tokkeychain:identity");
    // Begins as enabled, so finding it hidden after AddCert shows that adding the certificate was
    // enough to change it.
    identity->AddVerb("verb.logout", E);
    identity->m_type = TOKEN_TYPE_KEYCHAIN;
    identity->m_object = new qevtest::FakeToken("identity", "Identity", "1");
    PersonalCertificateInfo* pci = NewPci("tokkeychain:identity", "alice");
    ASSERT_EQ(certs->AddCert(pci, "tokkeychain:identity", nullptr, false), S_OK);
    EXPECT_EQ(identity->Verb("verb.logout")->GetState(), H);
    certs->DelCertsBySlot("tokkeychain:identity");
    FreePci(pci);

    for (const auto& c : cases) {
        CComObject<TestToken>* token = TestTokens::Add("tokkeychain:identity");
        token->AddVerb("verb.logout");
        token->AddVerb("verb.show.cert");
        token->m_type = c.type;
        token->m_loggedOut = c.loggedOut;
        if (c.object) {
            auto* object = new qevtest::FakeToken("identity", "Identity", "1");
            if (c.pin) {
                auto* pin = new qevtest::FakePIN("PIN", 1, "1234");
                object->AddPIN(pin);
                // The test gives up its own reference once the PIN has been added to the token
                // object.
                pin->Release();
            }
            token->m_object = object;
        }
        EXPECT_EQ(certs->Refresh("tokkeychain:identity"), S_OK);
        EXPECT_EQ(token->Verb("verb.logout")->GetState(), c.logout) << c.name;
        // The certificate verb stays at its default in all cases, so hiding the log-out verb has
        // no side effect on it.
        EXPECT_EQ(token->Verb("verb.show.cert")->GetState(), IGUIVerb_State_Default) << c.name;
    }
    certs->Release();
}

// Threads that add the same credential at once get one row between them.
TEST_F(CertsTest, RacingAddsOfOneCredentialMakeOneRow)
{
    CModelOwnCerts* certs = OwnCerts();
    PersonalCertificateInfo* pci = NewPci("tokkeychain:race", "alice");
    // A race may not show in a single attempt, so it is repeated 20 times.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready {0};
        // Sized before the threads start, the vector does not move, and each thread writes its own
        // element, so no lock is needed.
        std::vector<CModelOwnCert*> answers(6, nullptr);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < answers.size(); ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                // Each thread waits until all six have started, so that the calls overlap as much
                // as possible.
                while (ready < static_cast<int>(answers.size()))
                    std::this_thread::yield();
                certs->AddCert(pci, "tokkeychain:race", &answers[t], false);
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(certs->GetElementCount(), 1u);
        for (CModelOwnCert* answer : answers) {
            // All six calls must return the same row, each with its own reference, which is
            // dropped here.
            EXPECT_EQ(answer, answers[0]);
            Drop(answer);
        }
        // Empties the slot so that the next round again races to insert the first row.
        certs->DelCertsBySlot("tokkeychain:race");
    }
    FreePci(pci);
    certs->Release();
}

// Counting the verbs refreshes the use-for-application verb: enabled, and
// checked only while the credential is the configured one (none here).
TEST_F(CertsTest, CountingTheVerbsEnablesTheUseForVerb)
{
    PersonalCertificateInfo* pci = NewPci("tokkeychain:id", "alice");
    CModelOwnCert* item = nullptr;
    ASSERT_EQ(CModelOwnCert::New(pci, "tokkeychain:id", &item), S_OK);
    IGUIVerbs* verbs = nullptr;
    ASSERT_EQ(static_cast<IGUIModelOwnCert*>(item)->QueryInterface(IID_IGUIVerbs, reinterpret_cast<void**>(&verbs)),
              S_OK);
    IGUIVerb* useFor = nullptr;
    ASSERT_EQ(verbs->GetVerb(0, &useFor), S_OK);
    // Sets the two bits that counting should clear, Disabled and Checked, together with two that
    // it should leave alone.
    useFor->SetState(IGUIVerb_State_Disabled | IGUIVerb_State_Checked | IGUIVerb_State_Hidden | 0x20);
    // The count is also the trigger: this call refreshes the verb, so it must come before the
    // state is read.
    EXPECT_EQ(verbs->GetVerbCount(), 1u);
    EXPECT_EQ(useFor->GetState(), IGUIVerb_State_Hidden | 0x20u);
    IGUIModelSelectedApps* apps = nullptr;
    ASSERT_EQ(static_cast<IGUIModelOwnCert*>(item)->QueryInterface(IID_IGUIModelSelectedApps,
                                                                   reinterpret_cast<void**>(&apps)),
              S_OK);
    // With no application using this credential, even the first index gives null.
    EXPECT_EQ(apps->GetSelectedApp(0), nullptr);
    EXPECT_EQ(apps->GetSelectedApp(1), nullptr);
    apps->Release();
    useFor->Release();
    verbs->Release();
    Drop(item);
    FreePci(pci);
}

// The use-for-application verb through the real application policies in the
// temporary folders: the first run makes the row's credential the root's
// favourite (checked, "/" selected, plistlib reads the type and the
// certificate's fingerprint back), the second run clears it.
TEST_F(CertsTest, UseForAppWritesTheFavouriteAndChecksTheVerb)
{
    CModelOwnCerts* certs = OwnCerts();
    PersonalCertificateInfo* pci = NewPci("tokkeychain:id", "alice");
    CModelOwnCert* item = nullptr;
    ASSERT_EQ(certs->AddCert(pci, "tokkeychain:id", &item, false), S_OK);
    ASSERT_NE(item, nullptr);
    IGUIVerbs* verbs = nullptr;
    ASSERT_EQ(static_cast<IGUIModelOwnCert*>(item)->QueryInterface(IID_IGUIVerbs, reinterpret_cast<void**>(&verbs)),
              S_OK);
    IGUIModelSelectedApps* apps = nullptr;
    ASSERT_EQ(static_cast<IGUIModelOwnCert*>(item)->QueryInterface(IID_IGUIModelSelectedApps,
                                                                   reinterpret_cast<void**>(&apps)),
              S_OK);
    IGUIVerb* useFor = nullptr;
    ASSERT_EQ(verbs->GetVerb(0, &useFor), S_OK);
    // Counting the verbs brings the checked mark up to date, so this call precedes each look at
    // the state throughout the test.
    EXPECT_EQ(verbs->GetVerbCount(), 1u);
    EXPECT_EQ(useFor->GetState() & IGUIVerb_State_Checked, 0u);
    EXPECT_EQ(apps->GetSelectedApp(0), nullptr);

    // The verb works as a switch: this run sets the favourite, and the same call further down
    // takes it back.
    ASSERT_EQ(useFor->DoVerb(nullptr), S_OK);
    EXPECT_EQ(verbs->GetVerbCount(), 1u);
    EXPECT_EQ(useFor->GetState() & IGUIVerb_State_Checked, 0x08u);
    // The selected applications end with null, so one entry means a path at index 0 and null at
    // index 1.
    EXPECT_STREQ(apps->GetSelectedApp(0), "/");
    EXPECT_EQ(apps->GetSelectedApp(1), nullptr);
    // PeerRead returns values in JSON form, which is why strings carry quotation marks and an
    // absent key reads as null.
    EXPECT_EQ(PeerRead("d['TokenType']"), "\"tokkeychain\"");
    EXPECT_EQ(PeerRead("d['CertFingerprint']"), "\"" + TestCerts::Get().Openssl("alice", "fingerprint") + "\"");
    EXPECT_EQ(PeerRead("d.get('GssTargetName')"), "null");  // the root keeps its pattern

    ASSERT_EQ(useFor->DoVerb(nullptr), S_OK);
    EXPECT_EQ(verbs->GetVerbCount(), 1u);
    EXPECT_EQ(useFor->GetState() & IGUIVerb_State_Checked, 0u);
    EXPECT_EQ(apps->GetSelectedApp(0), nullptr);
    // Clearing removes both keys from the settings, so nothing of the earlier choice stays behind.
    EXPECT_EQ(PeerRead("[d.get('TokenType'), d.get('CertFingerprint')]"), "[null, null]");

    useFor->Release();
    apps->Release();
    verbs->Release();
    Drop(item);
    FreePci(pci);
    certs->Release();
}

}  // namespace
}  // namespace kestrin::model::test

// Token rows: names parsed from token names, target names, rows per token
// kind with the profile's enrolment host, the token list and the
// auto-logout task on the real scheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/task_manager.h"
#include "model/model_owncerts.h"
#include "model/model_readers.h"
#include "model/model_text.h"
#include "model/model_tokens.h"
#include "model_fixture.h"
#include "zelk_alloc.h"
#include "zelk_policy_client.h"

namespace kestrin::model::test {
namespace {

using namespace ZELK::PSESVC;

// The implicit conversion gives the interface pointer, through which references are dropped and
// with which pointers from GetElement can be compared.
IGUIModelToken* I(CModelToken* token)
{
    return token;
}

// The caller owns the reference. The token is not in the list until RegisterToken is called with
// it.
CModelToken* NewToken(const char* name)
{
    CModelToken* token = nullptr;
    EXPECT_EQ(CModelTokens::NewTokenInfo(name, &token), S_OK);
    return token;
}

// Gives the row's text, or an empty one when none was answered. The icon may be left out, as
// GetItemInfo accepts null for it.
std::string Row(CModelToken* token, IGUIItem_Icon* icon = nullptr)
{
    char* text = nullptr;
    EXPECT_EQ(token->GetItemInfo(icon, &text), S_OK);
    std::string answer = text ? text : "";
    sec_free(text);
    return answer;
}

class TokensTest : public ModelTest {
protected:
    // Every call hands out a reference to the one list, which the test has to release itself.
    CModelTokens* Tokens()
    {
        CModelTokens* tokens = nullptr;
        EXPECT_EQ(CSingletonFactoryImpl<CModelTokens>::New(&tokens), S_OK);
        return tokens;
    }
};

TEST_F(TokensTest, TokenNamesGiveProfileAndGroup)
{
    const std::string longGroup(4096, 'g');
    // The profile is what follows the last slash and the group is everything before it: "a/b/c"
    // gives "c" and "a/b". A first part "webclient" is taken as the profile whatever comes after
    // it. The prefix is matched without case, but the parts keep theirs. Absent parts are empty
    // texts and not null.
    const struct {
        std::string name;
        const char* profile;
        std::string group;
    } cases[] = {
        {"toksw:mem://kestrin/group/profile", "profile", "group"},
        {"toksw:mem://kestrin/profile", "profile", ""},
        {"TOKSW:MEM://KESTRIN/Sales/Laptop", "Laptop", "Sales"},
        {"toksw:mem://kestrin/webclient/anything/else", "webclient", ""},
        {"toksw:mem://kestrin/a/b/c", "c", "a/b"},
        {"toksw:mem://kestrin/", "", ""},
        {"toksw:mem://kestrin/group/", "", "group"},
        {"toksw:mem://kestrin", "", ""},
        {"toksw:mem://kestrin/\xff\xfe/\x01", "\x01", "\xff\xfe"},
        {"toksw:mem://kestrin/" + longGroup + "/p", "p", longGroup},
        {"tokkeychain:cert=01", "", ""},
    };
    // One token goes through all the names, so each row must also replace what the row before
    // left; the last one has to clear both parts. The revision check after the loop relies on that
    // row being last.
    CModelToken* token = NewToken("tokkeychain:start");
    for (const auto& c : cases) {
        token->SetTokenName(c.name.c_str());
        EXPECT_EQ(std::string(token->GetTokenName()), c.name);
        EXPECT_STREQ(token->GetProfileName(), c.profile) << c.name;
        EXPECT_EQ(std::string(token->GetPolicyGroup()), c.group) << c.name;
    }
    // The same name again changes nothing; another case is another name.
    const int64_t revision = token->GetRevision();
    token->SetTokenName("tokkeychain:cert=01");
    EXPECT_EQ(token->GetRevision(), revision);
    token->SetTokenName("TOKKEYCHAIN:cert=01");
    EXPECT_EQ(token->GetRevision(), revision + 1);
    // An absent or empty name is no error, only S_FALSE with the pointer left null, so callers
    // cannot rely on FAILED to notice it.
    CModelToken* none = nullptr;
    EXPECT_EQ(CModelTokens::NewTokenInfo(nullptr, &none), S_FALSE);
    EXPECT_EQ(CModelTokens::NewTokenInfo("", &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    I(token)->Release();
}

TEST_F(TokensTest, TargetNamesAreKeptOnceWithTheirPrefix)
{
    CModelToken* token = NewToken("toksw:mem://kestrin/p");
    const int64_t start = token->GetRevision();
    // "p:" is put before a name that lacks it, so the second call brings the same text and adds
    // nothing. "P:" does not count as the prefix and gets one of its own.
    EXPECT_EQ(token->AddGVXName("host/a.example"), S_OK);
    EXPECT_EQ(token->AddGVXName("p:host/a.example"), S_OK);
    EXPECT_EQ(token->AddGVXName("P:host/a.example"), S_OK);  // the prefix compares with case
    EXPECT_EQ(token->GetGVXNameCount(), 2u);
    EXPECT_STREQ(token->GetGVXName(0), "p:host/a.example");
    EXPECT_STREQ(token->GetGVXName(1), "p:P:host/a.example");
    EXPECT_EQ(token->GetGVXName(2), nullptr);
    // Three calls, two steps: a name already present leaves the revision alone.
    EXPECT_EQ(token->GetRevision(), start + 2);
    const char* kept = token->GetGVXName(0);
    EXPECT_EQ(token->DelGVXName("host/a.example"), S_OK);
    EXPECT_STREQ(kept, "p:host/a.example");  // a removed text stays readable
    // Null removes all names in one step. The total of 4 is two additions, one removal and this
    // call; repeated on an empty list, it changes nothing.
    EXPECT_EQ(token->DelGVXName(nullptr), S_OK);
    EXPECT_EQ(token->GetGVXNameCount(), 0u);
    EXPECT_EQ(token->GetRevision(), start + 4);
    EXPECT_EQ(token->DelGVXName(nullptr), S_OK);
    EXPECT_EQ(token->GetRevision(), start + 4);
    I(token)->Release();
}

TEST_F(TokensTest, RowsShowKindCertificateAndEnrolmentHost)
{
    ASSERT_TRUE(TestCerts::Get().ok);
    // The first address has a port and a path, of which the row may show only the host. The second
    // cannot be read as an address and must give empty brackets, not an error.
    WritePlist(true, "{'profiles': {'p1': {'EnrollURL0': 'https://enrol.example.org:8443/KestrinServer/', "
                     "'UserProfileGroup': 'sales'}, 'p2': {'EnrollURL0': 'no url at all ://'}}}");
    CModelOwnCerts* certs = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs), S_OK);
    PersonalCertificateInfo* webPci = NewPci("toksw:mem://kestrin/web", "carol");
    PersonalCertificateInfo* keyPci = NewPci("tokkeychain:with", "alice");
    // The certificates are filed under token names. Rows with such a name show the certificate's
    // subject in their first line, the others the text for not being logged in, so this has to
    // happen before the rows are read.
    certs->AddCert(webPci, "toksw:mem://kestrin/web", nullptr, false);
    certs->AddCert(keyPci, "tokkeychain:with", nullptr, false);

    const std::string notIn = CModel::GetText("TOKEN_NOT_LOGGED_IN", "");
    const std::string carol = TestCerts::Get().Openssl("carol", "subject");
    const std::string alice = TestCerts::Get().Openssl("alice", "subject");
    const std::string keychain = CModel::GetText("TOKEN_TYPE_KEYCHAIN", "");
    // Each row is two lines, so the line break and the escape character in one profile name must
    // appear as written-out escapes, or the name would add a line of its own. A null policy means
    // none is set. The keychain kind has a different second line with and without a certificate.
    const struct {
        const char* name;
        IGUIModelToken_Type type;
        const char* policy;
        std::string row;
        IGUIItem_Icon icon;
    } cases[] = {
        {"tokkeychain:none", TOKEN_TYPE_KEYCHAIN, nullptr, notIn + "\nCAPI Token", ICON_CERT_ACTIVE},
        {"tokkeychain:with", TOKEN_TYPE_KEYCHAIN, nullptr, alice + "\n" + keychain, ICON_CERT_ACTIVE},
        {"toksw:mem://kestrin/p1", TOKEN_TYPE_PROFILE, "profiles/p1", notIn + "\np1 (enrol.example.org)", ICON_PROFILE},
        {"toksw:mem://kestrin/web", TOKEN_TYPE_WEBADAPTER, nullptr, carol + "\nweb ()", ICON_WEBADAPTER_ACTIVE},
        {"toksw:mem://kestrin/p2", TOKEN_TYPE_PROFILE, "profiles/p2", notIn + "\np2 ()", ICON_PROFILE},
        {"toksw:mem://kestrin/new\nline\x1B", TOKEN_TYPE_PROFILE, nullptr, notIn + "\nnew\\nline\\x1B ()",
         ICON_PROFILE},
        {"secpcsc:card", TOKEN_TYPE_SMARTCARD, nullptr, notIn + "\n", ICON_NONE},
    };
    for (const auto& c : cases) {
        CModelToken* token = NewToken(c.name);
        token->SetTokenType(c.type);
        if (c.policy != nullptr) {
            ZELK_IPolicy* policy = nullptr;
            ASSERT_EQ(ZELK_PolOpen(c.policy, &policy), 0);
            token->SetKVSPolicy(policy);
            // The test gives up its reference before the row is read, so the token must hold the
            // policy itself.
            policy->Release();
        }
        IGUIItem_Icon icon = ICON_NONE;
        EXPECT_EQ(Row(token, &icon), c.row) << c.name;
        EXPECT_EQ(icon, c.icon) << c.name;
        // The key is a fixed prefix followed by the profile, for example "050/KVS/p1".
        EXPECT_EQ(std::string(token->ItemGetKey()), "050/KVS/" + std::string(token->GetProfileName()));
        I(token)->Release();
    }
    // This token's name has no group part, so "sales" below can come only from the policy.
    CModelToken* p1 = NewToken("toksw:mem://kestrin/p1");
    char* group = nullptr;
    EXPECT_EQ(p1->GetKVSProfileGroup(&group), S_OK);
    EXPECT_EQ(group, nullptr);  // no policy yet: left alone
    ZELK_IPolicy* policy = nullptr;
    ASSERT_EQ(ZELK_PolOpen("profiles/p1", &policy), 0);
    p1->SetKVSPolicy(policy);
    policy->Release();
    ASSERT_EQ(p1->GetKVSProfileGroup(&group), S_OK);
    EXPECT_STREQ(group, "sales");
    sec_free(group);
    I(p1)->Release();
    // The certificates stay alive until all rows have been read and compared.
    FreePci(webPci);
    FreePci(keyPci);
    static_cast<IGUIModelOwnCerts*>(certs)->Release();
}

TEST_F(TokensTest, TheListKeepsOneRowPerTokenItem)
{
    CModelTokens* tokens = Tokens();
    CModelToken* a = NewToken("secpcsc:a");
    CModelToken* b = NewToken("secpcsc:b");
    CModelToken* again = nullptr;
    EXPECT_EQ(tokens->GetElementCount(), 0u);  // not listed before it registers
    ASSERT_EQ(CModelTokens::RegisterToken(a), S_OK);
    ASSERT_EQ(CModelTokens::RegisterToken(b), S_OK);
    // A name that is already listed gives the existing token with a new reference, which is why it
    // is released separately from a.
    ASSERT_EQ(tokens->CreateToken("secpcsc:a", &again), S_OK);
    EXPECT_EQ(again, a);
    I(again)->Release();
    ASSERT_EQ(CModelTokens::RegisterToken(a), S_OK);  // moved to the end
    EXPECT_EQ(tokens->GetElementCount(), 2u);
    IGUIModelToken* last = nullptr;
    ASSERT_EQ(tokens->GetElement(1, IID_IGUIModelToken, reinterpret_cast<void**>(&last)), S_OK);
    // Registering again moves the row instead of adding one, so the order is now b, a and index 1
    // holds a.
    EXPECT_EQ(last, I(a));
    last->Release();
    CModelToken* found = nullptr;
    // The scheme is compared with case here, unlike when a profile is read from a token name.
    EXPECT_EQ(tokens->GetToken("SECPCSC:a", &found), S_FALSE);
    EXPECT_EQ(tokens->DelToken("secpcsc:a"), S_OK);
    EXPECT_EQ(tokens->GetElementCount(), 1u);
    const int64_t revision = tokens->GetRevision();
    EXPECT_EQ(tokens->DelToken("secpcsc:a"), S_OK);
    // Removing a name that is not there succeeds without a new revision, so nobody is told to
    // redraw for nothing.
    EXPECT_EQ(tokens->GetRevision(), revision);
    // The test's own reference is still valid although the list has dropped the token.
    I(a)->Release();
    I(b)->Release();
    tokens->Release();
}

TEST_F(TokensTest, ReaderRowsKeepTheCardAndItsToken)
{
    CModelReaders* readers = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelReaders>::New(&readers), S_OK);
    CModelReader* row = nullptr;
    ASSERT_EQ(readers->AddReader("Reader 0", &row), S_OK);
    CModelReader* same = nullptr;
    ASSERT_EQ(readers->AddReader("Reader 0", &same), S_OK);
    EXPECT_EQ(same, row);
    same->Release();
    EXPECT_EQ(readers->AddReader("READER 0", nullptr), S_OK);  // names compare with case
    EXPECT_EQ(readers->GetElementCount(), 2u);
    // Three calls made two rows, and the repeated name did not count.
    EXPECT_EQ(readers->GetRevision(), 2);

    const int64_t revision = row->GetRevision();
    row->SetAtr("3B:8F:80:01");
    row->SetAtr("3B:8F:80:01");  // advances even when unchanged
    const char* atr = row->GetAtr();
    row->SetAtr(nullptr);
    EXPECT_STREQ(atr, "3B:8F:80:01");  // the replaced text stays readable
    EXPECT_STREQ(row->GetAtr(), "");
    row->SetConnectionInfo("contact");
    EXPECT_STREQ(row->GetConnectionType(), "contact");
    // The four steps are three SetAtr calls, the unchanged one included, and SetConnectionInfo.
    EXPECT_EQ(row->GetRevision(), revision + 4);
    CModelToken* card = NewToken("secpcsc:Reader 0");
    row->SetTokenInfo(card);
    CModelToken* held = nullptr;
    ASSERT_EQ(row->GetTokenInfo(&held), S_OK);
    // The row answers the same object with a reference of its own, so held and card are released
    // separately.
    EXPECT_EQ(held, card);
    I(held)->Release();

    CModelReader* none = nullptr;
    EXPECT_EQ(readers->GetReader("Reader 1", &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(readers->DelReader("Reader 0"), S_OK);
    EXPECT_EQ(readers->GetReader("Reader 0", &none), S_FALSE);
    EXPECT_EQ(readers->GetElementCount(), 1u);
    // The row was removed from the list above but is kept alive by this reference.
    row->Release();
    I(card)->Release();
    readers->Release();
}

// Rows come and go on some threads while others read the lists and rows.
TEST_F(TokensTest, ListsChangeWhileOthersRead)
{
    CModelReaders* readers = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelReaders>::New(&readers), S_OK);
    CModelTokens* tokens = Tokens();
    std::atomic<bool> stop {false};
    std::vector<std::thread> threads;
    // Three threads walk the same five names with different offsets, starting at r0, r1 and r2, so
    // they add and remove each other's rows. Only odd rounds remove, which keeps some rows present
    // for the reader.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string name = "secpcsc:r" + std::to_string((t + i) % 5);
                readers->AddReader(name.c_str(), nullptr);
                CModelToken* token = NewToken(name.c_str());
                token->SetTokenType(TOKEN_TYPE_SMARTCARD);
                token->SetTokenInfo(name.c_str());
                CModelTokens::RegisterToken(token);
                I(token)->Release();
                if (i % 2) {
                    readers->DelReader(name.c_str());
                    tokens->DelToken(name.c_str());
                }
            }
        });
    }
    std::thread reader([&] {
        while (!stop) {
            // The count can shrink before the element is fetched, so a failing GetElement is
            // expected and skipped. Each fetched row holds a reference and stays usable even when
            // a writer removes it meanwhile.
            for (unsigned long i = 0; i < tokens->GetElementCount(); ++i) {
                IGUIModelToken* token = nullptr;
                if (tokens->GetElement(i, IID_IGUIModelToken, reinterpret_cast<void**>(&token)) == S_OK) {
                    char* text = nullptr;
                    token->GetItemInfo(nullptr, &text);
                    sec_free(text);
                    token->GetTokenInfo();
                    token->Release();
                }
            }
            for (unsigned long i = 0; i < readers->GetElementCount(); ++i) {
                IGUIModelReader* row = nullptr;
                if (readers->GetElement(i, IID_IGUIModelReader, reinterpret_cast<void**>(&row)) == S_OK) {
                    row->GetReaderName();
                    row->Release();
                }
            }
        }
    });
    for (auto& thread : threads)
        thread.join();
    // The reader is stopped only after the writers have finished, so it runs against changing
    // lists the whole time.
    stop = true;
    reader.join();
    // Which removal comes last depends on the threads, so only the upper bound is certain: five
    // names with one row each.
    EXPECT_LE(readers->GetElementCount(), 5u);
    EXPECT_LE(tokens->GetElementCount(), 5u);
    tokens->Release();
    readers->Release();
}

// Atomic because the task may run on a scheduler thread while the test polls the value, and global
// because the plain function below has no other way to report back.
std::atomic<int> s_logouts {0};

int Logout(unsigned long)
{
    ++s_logouts;
    return 0;
}

TEST_F(TokensTest, AutoLogoutRunsTheNamedTaskOnTheScheduler)
{
    CModelToken* token = NewToken("secpcsc:idle");
    token->SetAutoLogoutTask("logout.secpcsc:idle");
    EXPECT_EQ(token->CallAutoLogoutTask(), S_OK);  // no scheduler yet: nothing
    CTaskManager* tasks = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CTaskManager>::New(&tasks), S_OK);
    s_logouts = 0;
    // The task is added with kNever, so the run counted below is the one asked for through the
    // token.
    ASSERT_EQ(tasks->AddTask("logout.secpcsc:idle", &Logout, 0, CTaskManager::kNever, 0, false), S_OK);
    CModelTokens* tokens = Tokens();
    // StartAutoLogoutTask is given only a name and finds the token in the list, so the token has
    // to be registered first.
    ASSERT_EQ(CModelTokens::RegisterToken(token), S_OK);
    EXPECT_EQ(tokens->StartAutoLogoutTask("secpcsc:idle"), S_OK);
    // The call above only asks for the run, so the test waits for the counter instead of reading
    // it once.
    EXPECT_TRUE(kestrin::service::test::WaitFor([] { return s_logouts == 1; }));
    tokens->Release();
    tasks->Release();
    I(token)->Release();
}

}  // namespace
}  // namespace kestrin::model::test

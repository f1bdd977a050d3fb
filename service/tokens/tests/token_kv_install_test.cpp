// The enrolled identity in the in-memory software token and the key store:
// objects and labels, one key-store identity per profile, signatures checked
// by openssl, validity margins, results that do not decode, logout and
// re-login, and the GSS target names a profile serves in the token model.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "applications.h"
#include "keystore.h"
#include "model/model_tokens.h"
#include "qev_pse.h"
#include "token_kv_fixture.h"
#include "zelk_module.h"

namespace kestrin::tokens::test {
namespace {

using service::test::Dialogs;
using ZELK::PSESVC::CApplications;
using ZELK::PSESVC::CModelToken;
using ZELK::PSESVC::CModelTokens;
using ZELK::PSESVC::CToken;
using ZELK::PSESVC::CToken_KV;
using ZELK::PSESVC::IGUIModelToken;

// Filled in by the loader below, which is given its address; MakeInMemory takes the software
// token's function table from it.
API_COMMON* s_pse = nullptr;
CLoadAPI s_loadPse(nullptr, "SEC_PSE_1", &s_pse);

// A certificate for "user"'s key issued by "ca" through `openssl ca`, which
// alone sets any start and end; the DER file's name.
std::string IssuedCert(const std::string& name, const std::string& subject, const std::string& start,
                       const std::string& end)
{
    const TokenPki& pki = TokenPki::Get();
    const std::string d = pki.Path("ca-" + name);
    // Each name has its own directory with an empty index and its own serial file, so the
    // certificates do not collide in one CA database although they share a key.
    Shell("mkdir -p " + d);
    WriteFile(d + "/index.txt", "");
    WriteFile(d + "/serial", "1000\n");
    // The temporary stream closes at the end of the statement, so the configuration is on disk
    // before openssl reads it. Both name parts are optional in the policy, which lets a subject
    // without a common name through.
    std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=" << d << "\ndatabase=" << d
                                 << "/index.txt\nnew_certs_dir=" << d << "\nserial=" << d
                                 << "/serial\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=optional\n"
                                    "organizationName=optional\n";
    Shell("openssl req -new -key " + pki.Path("user.key") + " -subj '" + subject + "' -out " + d + "/x.csr");
    // The dates have the form YYYYMMDDHHMMSSZ, so 20200101000000Z is midnight UTC on 1 January
    // 2020.
    Shell("openssl ca -batch -notext -config " + d + "/ca.cnf -cert " + pki.Path("ca.pem") + " -keyfile "
          + pki.Path("ca.key") + " -in " + d + "/x.csr -out " + d + "/x.pem -startdate " + start + " -enddate " + end);
    // The result goes beside the other PKI files as "<name>.der", where CertDer finds it by name.
    Shell("openssl x509 -in " + d + "/x.pem -outform DER -out " + pki.Path(name + ".der"));
    return name;
}

// Opens the store anew at each call, so the list reflects what the store holds and not what the
// token remembers. A store that cannot be opened fails the test and gives an empty list.
std::vector<std::string> StoreIdentities()
{
    std::unique_ptr<keystore::KeyStore> store;
    EXPECT_EQ(keystore::KeyStore::Open({}, &store), S_OK);
    std::vector<keystore::Identity> identities;
    if (store)
        store->ListIdentities(&identities);
    std::vector<std::string> names;
    for (const auto& identity : identities)
        names.push_back(identity.printName);
    return names;
}

// A profile token over a token double with its row in the token model, as
// the token manager makes them.
class ModelledProfile {
public:
    explicit ModelledProfile(const std::string& profile) : m_reader("toksw:mem://kestrin/" + profile)
    {
        CToken* made = nullptr;
        EXPECT_EQ(CToken_KV::New(m_reader.c_str(), &made), S_OK);
        m_token = static_cast<CToken_KV*>(made);
        // The row is registered in the model before Init ties the token to it, so names set later
        // reach a row that the model knows.
        EXPECT_EQ(CModelTokens::NewTokenInfo(m_reader.c_str(), &m_row), S_OK);
        if (m_row != nullptr) {
            EXPECT_EQ(CModelTokens::RegisterToken(m_row), S_OK);
        }
        m_double = NewToken(m_reader, {});
        if (m_token != nullptr) {
            EXPECT_EQ(m_token->Init(m_double, m_row, m_reader.c_str()), S_OK);
        }
    }
    ~ModelledProfile()
    {
        // Takes things down in the reverse direction: the token first, then its entry in the
        // model, then the reference to the row, and last the double under the token.
        if (m_token != nullptr)
            static_cast<CToken*>(m_token)->Release();
        CModelTokens* rows = nullptr;
        if (SUCCEEDED(CSingletonFactoryImpl<CModelTokens>::New(&rows)) && rows != nullptr) {
            rows->DelToken(m_reader.c_str());
            rows->Release();
        }
        if (m_row != nullptr)
            static_cast<IGUIModelToken*>(m_row)->Release();
        m_double->Release();
    }
    // The members are plain counted pointers; a copy would release the same references a second
    // time.
    ModelledProfile(const ModelledProfile&) = delete;
    ModelledProfile& operator=(const ModelledProfile&) = delete;

    // Borrowed: the object keeps the reference, so the result must not be used after it is gone.
    CToken_KV* Token() const { return m_token; }
    // The target names the model shows for the token.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (unsigned long i = 0; m_row != nullptr && i < m_row->GetGVXNameCount(); ++i)
            names.emplace_back(m_row->GetGVXName(i));
        return names;
    }

private:
    std::string m_reader;
    CToken_KV* m_token = nullptr;
    CModelToken* m_row = nullptr;
    qevtest::FakeToken* m_double = nullptr;
};

// The profile the application policy remembers for a GSS target name, "" for none.
std::string ProfileOfTarget(const char* target)
{
    CApplications* applications = nullptr;
    // A distinct text keeps a missing policy object from passing as "no profile", which is "".
    if (FAILED(CSingletonFactoryImpl<CApplications>::New(&applications)) || applications == nullptr)
        return "<no applications>";
    char* profile = nullptr;
    std::string out;
    if (applications->GetProfileByGssTargetName(target, &profile) == S_OK && profile != nullptr)
        out = profile;
    // The name is handed to the caller, who frees it with the library's allocator after copying
    // it.
    sec_free(profile);
    applications->Release();
    return out;
}

class KVInstallTest : public TokenKVLoginTest {
protected:
    void SetUp() override
    {
        TokenKVLoginTest::SetUp();
        // The policy must name the profile before a test makes a token for it.
        Policy("'profiles': {'p': {'enrollURL0': 'https://enrol.example', 'showErrorMsg': 1}}");
    }
    void TearDown() override
    {
        // Drops the test's own reference to the software token. The base class then releases the
        // profile token; its m_double stays null in tests that use MakeInMemory.
        if (m_memory != nullptr)
            m_memory->Release();
        m_memory = nullptr;
        TokenKVLoginTest::TearDown();
    }

    // The profile token over the library's in-memory software token.
    CToken_KV* MakeInMemory()
    {
        // The reader names the profile "p" that SetUp enrols, and the slot is opened under the
        // same name.
        const char* reader = "toksw:mem://kestrin/p";
        auto* pse = ZELK_ApiCast<SEC_PSE_TABLE>(s_pse);
        SecSlot* slot = nullptr;
        EXPECT_EQ(pse->getSlot(&slot, reader), S_OK);
        if (slot == nullptr)
            return nullptr;
        EXPECT_EQ(slot->getToken(&m_memory), S_OK);
        // The slot served to reach the token, which is used through m_memory from here on.
        slot->Release();
        CToken* token = nullptr;
        EXPECT_EQ(CToken_KV::New(reader, &token), S_OK);
        m_token = static_cast<CToken_KV*>(token);
        EXPECT_EQ(m_token->Init(m_memory, nullptr, reader), S_OK);
        return m_token;
    }
    // One login straight to the final step.
    HRESULT LoginOnce()
    {
        // The client reports the end at its first step, so no credentials are asked for. The
        // identity must be scripted before this call, and after any Reset.
        KVScript::Steps({{S_OK, QM_STATE_DONE}});
        return m_token->Login(NewDialog());
    }

    SecToken* m_memory = nullptr;
};

TEST_F(KVInstallTest, TheIdentityGoesIntoTheTokenAndOnceIntoTheKeyStore)
{
    ASSERT_NE(MakeInMemory(), nullptr);
    // The chain repeats the own and the root certificate.
    KVScript::Identity(Pkcs8("user"), CertDer("user"), CertSet({"user", "ca", "other"}), CertDer("ca"));
    ASSERT_EQ(LoginOnce(), S_OK);
    // One key remains under identifier "01". The certificates come in as five entries, "user" and
    // "ca" twice and "other" once, and are stored as three: the user's own with the key's
    // identifier, "ca" as the root and "other" as a further authority.
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_PRIVATE_KEY), 1u);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_PRIVATE_KEY, "01", "SKnew"), 1u);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE), 3u);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE, "01", "user"), 1u);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE, nullptr, "root certificate"), 1u);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE, nullptr, "ca certificate"), 1u);
    EXPECT_EQ(StoreIdentities(), std::vector<std::string>({"QEV Kestrin (p)"}));
    EXPECT_FALSE(m_token->NeedLogin());

    KVScript::Reset();
    KVScript::Identity(Pkcs8("user"), CertDer("user"), CertSet({"ca"}), {});
    ASSERT_EQ(LoginOnce(), S_OK);
    // The second login replaces the first instead of adding to it: "user" and "ca" make 2. No root
    // was delivered this time, so the old root entry has to be gone as well.
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE), 2u);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE, "01", "user"), 1u);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE, nullptr, "root certificate"), 0u);
    // Still one entry: a repeated login of a profile takes the place of its key-store identity.
    EXPECT_EQ(StoreIdentities(), std::vector<std::string>({"QEV Kestrin (p)"}));

    // Logout clears both places, the token's objects and the key store, and the profile asks for a
    // login again.
    EXPECT_EQ(m_token->Logout(nullptr), S_OK);
    EXPECT_TRUE(m_token->NeedLogin());
    EXPECT_TRUE(StoreIdentities().empty());
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE), 0u);
}

// A logout from another thread (the browser monitor, the local API's deferred
// logout) while a finished client's identity is installed must not free the
// credentials the installation reads: it waits for the installation's end and
// then logs the profile out.
TEST_F(KVInstallTest, ALogoutDuringALoginFromAFinishedClientRunsWhenTheLoginEnds)
{
    ASSERT_NE(MakeInMemory(), nullptr);
    KVScript::Identity(Pkcs8("user"), CertDer("user"), CertSet({"ca"}), CertDer("ca"));
    int logouts = 0;
    // The hook fires while the login is fetching its result. It joins the thread before going on,
    // so Logout must return without waiting for the login; if it blocked there, both would wait
    // for each other. The requested logout is therefore carried out later, once the login is
    // through.
    KVScript::OnRequest("Get_Token", [&] {
        std::thread([&] { m_token->Logout(nullptr); }).join();
        ++logouts;
    });
    IKestrin* client = nullptr;
    ASSERT_EQ(m_token->GetNewKVHandle(&client), S_OK);
    ASSERT_NE(client, nullptr);
    // The login itself still reports success; the deferred logout shows in the state checked
    // below.
    EXPECT_EQ(m_token->LoginWithKVHandle(client), S_OK);
    client->Release();
    // Proves that the hook ran, since otherwise the checks below would say nothing about a logout
    // during a login.
    EXPECT_EQ(logouts, 1);
    EXPECT_TRUE(m_token->NeedLogin());
    EXPECT_TRUE(StoreIdentities().empty());
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE), 0u);

    // Without a logout the finished client logs the profile in.
    KVScript::Reset();
    KVScript::Identity(Pkcs8("user"), CertDer("user"), CertSet({"ca"}), CertDer("ca"));
    ASSERT_EQ(m_token->GetNewKVHandle(&client), S_OK);
    EXPECT_EQ(m_token->LoginWithKVHandle(client), S_OK);
    client->Release();
    EXPECT_FALSE(m_token->NeedLogin());
    EXPECT_EQ(StoreIdentities(), std::vector<std::string>({"QEV Kestrin (p)"}));
}

TEST_F(KVInstallTest, ALoginFromNoClientIsAnInvalidArgumentAndChangesNothing)
{
    ASSERT_NE(MakeInMemory(), nullptr);
    // Compares with the list taken beforehand, so the test holds whatever the store contained at
    // the start.
    const std::vector<std::string> before = StoreIdentities();
    EXPECT_EQ(m_token->LoginWithKVHandle(nullptr), E_INVALIDARG);
    EXPECT_TRUE(m_token->NeedLogin());
    EXPECT_EQ(StoreIdentities(), before);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE), 0u);
}

TEST_F(KVInstallTest, TheInstalledKeySignsForOpenssl)
{
    ASSERT_NE(MakeInMemory(), nullptr);
    UserIdentity();
    ASSERT_EQ(LoginOnce(), S_OK);
    const std::string message = "data to sign";
    WriteFile(TokenPki::Get().Path("kv-message.txt"), message);
    // sha256WithRSAEncryption
    unsigned char oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    ObjId objid {sizeof oid, oid};
    AlgId algorithm {&objid, nullptr};
    unsigned char signature[512];
    // Goes in as the size of the buffer and comes back as the size of the signature. 512 bytes
    // have room for an RSA key of up to 4096 bits.
    unsigned long length = sizeof signature;
    ASSERT_EQ(m_token->Sign("01", &algorithm, false, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size(), signature, &length, nullptr),
              S_OK);
    // Writes just the returned length; the unused rest of the buffer would make the verification
    // fail.
    WriteFile(TokenPki::Get().Path("kv-signature.bin"), std::string(reinterpret_cast<char*>(signature), length));
    // openssl checks against the public half of "user", so exit status 0 proves that the key
    // stored under "01" is the enrolled one and that the signature has the standard format.
    EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + TokenPki::Get().Path("user.pub") + " -signature "
                    + TokenPki::Get().Path("kv-signature.bin") + " " + TokenPki::Get().Path("kv-message.txt")),
              0);
}

TEST_F(KVInstallTest, ValidityMarginsAndLabels)
{
    ASSERT_NE(MakeInMemory(), nullptr);
    IssuedCert("kv-expired", "/O=Token Test/CN=old", "20200101000000Z", "20200102000000Z");
    IssuedCert("kv-future", "/O=Token Test/CN=later", "20990101000000Z", "20991231000000Z");
    IssuedCert("kv-hour", "/O=Token Test/CN=hour", "20200101000000Z", "20991231000000Z");
    IssuedCert("kv-nocn", "/O=Token Test", "20200101000000Z", "20991231000000Z");
    struct Case {
        const char* cert;
        unsigned long margin;
        bool valid;
    };
    // The margin is in seconds and asks whether the certificate lasts that much longer: "user"
    // passes with an hour but not with 40 days (3456000 seconds). With margin 0 the start counts
    // too, so "kv-future" fails; with 3600 it passes although it begins in 2099.
    const Case cases[] = {
        {"user", 0, true},       {"user", 3600, true},      {"user", 40 * 86400, false}, {"kv-expired", 0, false},
        {"kv-future", 0, false}, {"kv-future", 3600, true}, {"kv-hour", 0, true},        {"kv-nocn", 0, true},
    };
    for (const Case& c : cases) {
        // Cert gives a new reference for each case, released at the end of the round.
        Certificate* cert = TokenPki::Get().Cert(c.cert);
        ASSERT_NE(cert, nullptr) << c.cert;
        EXPECT_EQ(m_token->IsValidCert(cert, c.margin), c.valid) << c.cert << " " << c.margin;
        cert->Release();
    }
    // No certificate counts as an invalid one, without a crash.
    EXPECT_FALSE(m_token->IsValidCert(nullptr, 0));

    // Installed all the same, with the user told; a subject without a name is
    // labelled "unknown".
    KVScript::Identity(Pkcs8("user"), CertDer("kv-expired"), CertSet({"ca"}), {});
    EXPECT_EQ(LoginOnce(), S_OK);
    EXPECT_EQ(Logged("update 7 " + Text("QM_CERT_INVALID")), 1u);
    KVScript::Reset();
    KVScript::Identity(Pkcs8("user"), CertDer("kv-nocn"), CertSet({"ca"}), {});
    EXPECT_EQ(LoginOnce(), S_OK);
    EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_CERTIFICATE, "01", "unknown"), 1u);
}

TEST_F(KVInstallTest, AResultThatDoesNotDecodeInstallsNothing)
{
    ASSERT_NE(MakeInMemory(), nullptr);
    UserIdentity();
    // A good login comes first, so that there is an identity which the failing ones could damage.
    ASSERT_EQ(LoginOnce(), S_OK);
    // Truncated DER: the sequence announces 3 bytes but 2 follow, and the integer inside announces
    // one byte that is not there.
    std::vector<unsigned char> garbage {0x30, 0x03, 0x02, 0x01};
    // The three lists are read by column. Round 0 breaks the key, round 1 the certificate and
    // round 2 the chain, while the other two parts stay good, so each decoder has to refuse on its
    // own.
    const std::vector<std::vector<unsigned char>> keys {garbage, Pkcs8("user"), Pkcs8("user")};
    const std::vector<std::vector<unsigned char>> certs {CertDer("user"), garbage, CertDer("user")};
    const std::vector<std::vector<unsigned char>> chains {CertSet({"ca"}), CertSet({"ca"}), garbage};
    for (size_t i = 0; i < keys.size(); ++i) {
        KVScript::Reset();
        KVScript::Identity(keys[i], certs[i], chains[i], {});
        EXPECT_TRUE(FAILED(LoginOnce())) << i;
        // The earlier key and key-store identity are still there, so a new result has to decode
        // completely before the old one is touched.
        EXPECT_EQ(Count(m_memory, TOKEN_OBJECT_PRIVATE_KEY, "01", "SKnew"), 1u) << i;
        EXPECT_EQ(StoreIdentities(), std::vector<std::string>({"QEV Kestrin (p)"})) << i;
    }
}

TEST_F(KVInstallTest, ReauthLogsOutAndLogsInAsTheCachedUser)
{
    ASSERT_NE(MakeInMemory(), nullptr);
    UserIdentity();
    KVScript::Fields({{"text", "User", ""}, {"password", "Password", ""}});
    // Unlike LoginOnce, the client first asks for credentials, so the dialog's values are sent and
    // the user name can be remembered.
    KVScript::Steps({{S_OK, QM_STATE_AUTH}, {S_OK, QM_STATE_DONE}});
    Dialogs::PresetValue(8, "alice");
    Dialogs::PresetValue(1, "pw");
    ASSERT_EQ(m_token->Login(NewDialog()), S_OK);
    // Clears the script and its counts, so the Send_Auth counted below belongs to Reauth alone.
    KVScript::Reset();
    UserIdentity();
    KVScript::Fields({{"text", "User", ""}, {"password", "Password", ""}});
    KVScript::Steps({{S_OK, QM_STATE_AUTH}, {S_OK, QM_STATE_DONE}});
    // A different name waits in the dialog. If the cached one were lost in the logout, "bob" would
    // be sent instead of "alice".
    Dialogs::PresetValue(8, "bob");
    // The user name survives the logout inside Reauth and is offered again.
    EXPECT_EQ(m_token->Reauth(NewDialog()), S_OK);
    EXPECT_EQ(KVScript::Count("Send_Auth alice pw"), 1u);
    // This token was initialised without a row in the token model, unlike those of
    // ModelledProfile, and the call answers S_FALSE instead of S_OK.
    EXPECT_EQ(m_token->SetGVXName("p:target"), S_FALSE);
}

TEST_F(KVInstallTest, AGssTargetNameGoesToTheModelWithoutItsPrefixAndTiesItToTheProfile)
{
    // Replaces the policy from SetUp, because both profiles have to exist before their tokens are
    // made.
    Policy("'profiles': {'p': {'enrollURL0': 'https://enrol.example'}, 'q': {'enrollURL0': 'https://enrol.example'}}");
    ModelledProfile p("p");
    ModelledProfile q("q");
    ASSERT_NE(p.Token(), nullptr);
    ASSERT_NE(q.Token(), nullptr);
    // The "p:" here belongs to the form of the target name and not to the profile called "p"; the
    // token of "q" uses the same prefix further down.
    EXPECT_EQ(p.Token()->SetGVXName("p:host@enrol.example"), S_OK);
    // The model keeps its names in the form "p:<target>", once each, whether
    // or not the caller gave the prefix.
    EXPECT_EQ(p.Names(), std::vector<std::string>({"p:host@enrol.example"}));
    EXPECT_EQ(p.Token()->SetGVXName("host@enrol.example"), S_OK);
    EXPECT_EQ(p.Names(), std::vector<std::string>({"p:host@enrol.example"}));
    EXPECT_EQ(ProfileOfTarget("host@enrol.example"), "p");
    // The application policy stores the bare target, and a lookup does not strip the prefix, so
    // the prefixed form finds nothing.
    EXPECT_EQ(ProfileOfTarget("p:host@enrol.example"), "");

    // The target moves to the profile that serves it last.
    EXPECT_EQ(q.Token()->SetGVXName("p:host@enrol.example"), S_OK);
    EXPECT_EQ(q.Names(), std::vector<std::string>({"p:host@enrol.example"}));
    // A target belongs to one profile at a time: setting it on "q" takes it out of the row of "p"
    // and changes the remembered profile.
    EXPECT_TRUE(p.Names().empty());
    EXPECT_EQ(ProfileOfTarget("host@enrol.example"), "q");

    // A logout lets go of every target of the profile.
    EXPECT_EQ(q.Token()->Logout(nullptr), S_OK);
    // No login took place in this test, so Logout has to drop the names even for a profile that
    // was not logged in. Both the row and the remembered profile are cleared.
    EXPECT_TRUE(q.Names().empty());
    EXPECT_EQ(ProfileOfTarget("host@enrol.example"), "");
}

}  // namespace
}  // namespace kestrin::tokens::test

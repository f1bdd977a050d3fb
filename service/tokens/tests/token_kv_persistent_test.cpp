// The persisted local-server identity: "PSECache" values that openssl opens
// under the key store's password and under no other, a restart that reads
// the store without any enrolment, stored values that are refused before
// anything is installed, a key store that cannot answer, and the port of the
// certificate's extension. Certificates from `openssl req` and `openssl ca`.
#include "tokens/token_kv_persistent.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keystore.h"
#include "qev_pse.h"
#include "test_process.h"
#include "token_fixture.h"
#include "tokens/token_manager.h"
#include "webadapter/tls_connection_factory.h"
#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_policy_client.h"
#include "zelkpse.h"

namespace kestrin::tokens::test {
namespace {

using ZELK::PSESVC::CToken_KVPersistent;
using ZELK::PSESVC::CToken_LocalServer;
using ZELK::PSESVC::IGUIModelContainer;
using ZELK::PSESVC::IGUIModelLocalServer;

// The in-memory token of profile "Hub". The name must match the profile in the policy below, and
// the token library finds the same token under it for as long as the process runs.
constexpr const char* kReader = "toksw:mem://kestrin/Hub";

// The re-enrolment's state, open to the test.
class ReenrollingLocalServer : public CToken_LocalServer {
public:
    using CToken_LocalServer::m_externallyManaged;
    using CToken_LocalServer::m_gracePeriod;
    using CToken_LocalServer::m_userInfo;
};

// A test CA and what it issued: "server" (serverAuth, port 8080), "plain"
// (no serverAuth), "expired" (serverAuth, validity in the past), each with
// its key.
class LocalPki {
public:
    // Built on first use and shared by all tests of the process, because generating four RSA keys
    // for every test would be slow. The folder goes away when the process exits.
    static const LocalPki& Get()
    {
        static LocalPki pki;
        return pki;
    }
    std::string dir;
    bool ok = false;

private:
    LocalPki()
    {
        dir = kestrin::testsupport::NewRunFolder("zelklocal-");
        if (dir.empty())
            return;
        // The commands are chained with &&, so one failure fails the whole script.
        // "copy_extensions=copy" carries the requests' extensions into the certificates, which
        // openssl ca would otherwise drop, and "unique_subject=no" allows three certificates for
        // CN=localhost. The port extension holds the DER integer 02 02 1F 90: 0x1F90 is 31 * 256 +
        // 144 = 8080. All three certificates carry it. The third argument stays unquoted in issue
        // so that it splits into separate options.
        const std::string script =
            "cd " + dir
            + " && mkdir -p db && touch db/index.txt && echo 1000 > db/serial && "
              "printf '[ca]\\ndefault_ca=c\\n[c]\\ndir=.\\ndatabase=db/index.txt\\nserial=db/serial\\n"
              "new_certs_dir=db\\ndefault_md=sha256\\npolicy=p\\ncopy_extensions=copy\\nunique_subject=no\\n"
              "[p]\\ncommonName=supplied\\n' > ca.cnf && "
              "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Local Test CA' "
              "  -addext 'basicConstraints=critical,CA:true' -addext 'keyUsage=critical,keyCertSign,cRLSign' "
              "  -keyout ca.key -out ca.pem && "
              "issue() { openssl req -new -newkey rsa:2048 -nodes -subj /CN=localhost -keyout $1.key -out $1.csr "
              "    -addext \"$2\" -addext '1.3.6.1.4.1.32473.2.5.2=DER:02:02:1F:90' && "
              "  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in $1.csr -out $1.pem $3 && "
              "  openssl pkcs8 -topk8 -nocrypt -in $1.key -outform DER -out $1.p8; } && "
              "issue server 'extendedKeyUsage=serverAuth' '-days 30' && "
              "issue plain 'extendedKeyUsage=clientAuth' '-days 30' && "
              "issue expired 'extendedKeyUsage=serverAuth' '-startdate 20200101000000Z -enddate 20200201000000Z'";
        // The parentheses make the redirection cover every command of the script, not just the
        // last one.
        const int rc = std::system(("(" + script + ") >/dev/null 2>&1").c_str());
        ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }
    ~LocalPki()
    {
        // The error_code form does not throw, which matters in a destructor that runs at process
        // exit.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

class LocalServerTest : public TokenTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki.ok);
        m_data = kestrin::testsupport::NewRunFolder("zelkdata-");
        ASSERT_FALSE(m_data.empty());
        // Set before the base class starts the service, so that the key store and the cached
        // values land in this test's own folder. The key store's file is then
        // m_data/kestrin/keystore.db.
        setenv("XDG_DATA_HOME", m_data.c_str(), 1);
        TokenTest::SetUp();
        // The profile: no enrolment on its own, no login from the store at Init.
        WritePlist("{'profiles': {'Hub': {'PseType': 'hearthgate', 'enrollURL0': 'https://ca.test/', "
                   "'AutoEnroll': 1}}}");
        // The policy is picked up asynchronously; a token made before it has arrived would see the
        // old profile.
        WaitForPolicy("profiles/Hub", "AutoEnroll", 1);
        // The profile's in-memory token lives as long as the library.
        SecSlot* slot = nullptr;
        SecToken* memory = nullptr;
        ZELK::PSESVC::ZELKPSE::getSlot(&slot, kReader);
        if (slot != nullptr && SUCCEEDED(slot->getToken(&memory)) && memory != nullptr) {
            // An earlier test in the same process may have left its identity in the memory token.
            // It is deleted here so that each test starts with an empty one.
            if (memory->isInitialized() == S_OK)
                memory->deleteToken();
            memory->Release();
        }
        if (slot != nullptr)
            slot->Release();
    }
    void TearDown() override
    {
        // Tokens go first, then the certificates and keys the tests handed to them, then the
        // service in the base class. The data folder is removed last, when nothing set up here
        // uses it any more.
        for (CToken_LocalServer* t : m_tokens)
            static_cast<ZELK::PSESVC::CToken*>(t)->Release();
        for (Certificate* c : m_certs)
            c->Release();
        for (KeyInfo* k : m_keys)
            SEC_TypeTable(fptr__common_types, SEC_TYPE_KeyInfo)->free(k);
        TokenTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_data, ec);
    }

    // A token as the token manager makes it, over the profile's in-memory
    // token, driven by the test.
    CToken_LocalServer* Make(bool externallyManaged = true)
    {
        // The fixture owns the token from here on, so tests use the pointer without releasing it.
        // With externallyManaged true the token queues no work of its own and the test calls each
        // step itself.
        CToken_LocalServer* token = nullptr;
        EXPECT_EQ(CToken_LocalServer::New(IID_CToken_LocalServer, reinterpret_cast<void**>(&token)), S_OK);
        if (token == nullptr)
            return nullptr;
        return Set(token, externallyManaged);
    }
    // The test's token set up as Make sets up its own; the fixture keeps the
    // reference.
    template <class T>
    T* Set(T* token, bool externallyManaged)
    {
        // Recorded before InitEx, so that TearDown releases the token even if its set-up fails.
        m_tokens.push_back(token);
        SecSlot* slot = nullptr;
        SecToken* memory = nullptr;
        ZELK::PSESVC::ZELKPSE::getSlot(&slot, kReader);
        if (slot != nullptr) {
            slot->getToken(&memory);
            slot->Release();
        }
        ZELK_IPolicy* policy = nullptr;
        ZELK_PolOpen("profiles/Hub", &policy);
        EXPECT_EQ(token->InitEx(memory, nullptr, kReader, nullptr, externallyManaged, policy, nullptr), S_OK);
        // The test gives up its own references to the policy and the memory token once InitEx has
        // returned.
        if (policy)
            policy->Release();
        if (memory)
            memory->Release();
        return token;
    }
    Certificate* Cert(const std::string& name)
    {
        // Each call loads a new object, which the fixture releases. Two calls for the same name
        // give different pointers, so the tests compare certificates with cmp.
        m_certs.push_back(CertOf(pki.dir + "/" + name + ".pem"));
        return m_certs.back();
    }
    KeyInfo* Key(const std::string& name)
    {
        m_keys.push_back(KeyOf(pki.dir + "/" + name + ".p8"));
        return m_keys.back();
    }
    static std::string Stored()
    {
        // Reads the value straight from the policy store, past the token. The name is the
        // profile's path "profiles/Hub" in lower case with an underscore for the slash. A missing
        // value and an emptied one both come back as an empty string.
        ZELK_IPolicy* cache = nullptr;
        ZELK_PolOpen("PSECache", &cache);
        OctetString* value = nullptr;
        std::string bytes;
        if (cache != nullptr && cache->GetBinary("profiles_hub", &value) >= 0 && value != nullptr)
            bytes.assign(reinterpret_cast<char*>(value->data), value->length);
        if (value)
            SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString)->free(value);
        if (cache)
            cache->Release();
        return bytes;
    }
    static std::string StoredPassword()
    {
        std::unique_ptr<keystore::KeyStore> store;
        keystore::SecretBytes secret;
        // Asks the key store directly, so the tests see what is really kept there. The password
        // must be answered with S_OK itself; any other code, even a success code, counts as no
        // password.
        if (FAILED(keystore::KeyStore::Open(keystore::Options {}, &store))
            || store->GetPassword("QEV Hearthgate", "hgt", &secret) != S_OK)
            return "";
        return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
    }
    // Whether openssl opens the stored value under the password.
    bool OpensslOpens(const std::string& password, std::string* info = nullptr)
    {
        WriteFile(m_data + "/cache.p12", Stored());
        const std::string out = m_data + "/info.txt";
        // "-legacy" is needed because OpenSSL 3 keeps RC4 encryption in its legacy provider.
        // "-nokeys" keeps the private key out of the text file. Both output streams are captured,
        // since the details from "-info" do not all go to standard output.
        const int rc = Shell("(openssl pkcs12 -info -legacy -nokeys -in " + m_data + "/cache.p12 -passin pass:'"
                             + password + "' > " + out + " 2>&1)");
        if (info != nullptr)
            *info = ReadFile(out);
        return rc == 0;
    }
    SET_OF_Certificate* Chain(Certificate* cert)
    {
        void* node = nullptr;
        SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_Certificate)->new_node(&node);
        auto* list = static_cast<SET_OF_Certificate*>(node);
        // The list gets a reference of its own, because freeing the list releases its
        // certificates. The fixture's reference in m_certs stays untouched.
        cert->AddRef();
        list->element = cert;
        return list;
    }

    // Initialised with the fixture object, so the certificates have been made by the time SetUp
    // checks them.
    const LocalPki& pki = LocalPki::Get();
    std::string m_data;
    std::vector<CToken_LocalServer*> m_tokens;
    std::vector<Certificate*> m_certs;
    std::vector<KeyInfo*> m_keys;
};

TEST_F(LocalServerTest, EnrolledIdentityIsStoredForOpensslAndReadAfterARestart)
{
    CToken_LocalServer* token = Make();
    ASSERT_NE(token, nullptr);
    // The CA certificate given as chain and as root goes in once.
    SET_OF_Certificate* chain = Chain(Cert("ca"));
    EXPECT_EQ(token->UpdateToken(Key("server"), Cert("server"), chain, Cert("ca")), S_OK);
    SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_Certificate)->free(chain);
    const std::string password = StoredPassword();
    // The token has generated this password itself, as the data folder was new. Letters and digits
    // alone also mean that it can stand between single quotes on the openssl command line.
    ASSERT_EQ(password.size(), 32u);
    for (char c : password)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    std::string info;
    ASSERT_TRUE(OpensslOpens(password, &info)) << info;
    EXPECT_NE(info.find("friendlyName: Hearthgate"), std::string::npos) << info;
    EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info;
    EXPECT_NE(info.find("pbeWithSHA1And128BitRC4"), std::string::npos) << info;
    size_t certificates = 0;
    // Moving on by one character after each hit is enough to find the next marker. Two
    // certificates are expected: the server's and the CA's, the latter once although it was passed
    // in twice.
    for (size_t at = 0; (at = info.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
        ++certificates;
    EXPECT_EQ(certificates, 2u);
    // Shows that the password really protects the value: one extra character and openssl refuses
    // it.
    EXPECT_FALSE(OpensslOpens(password + "x"));
    int port = 0;
    EXPECT_EQ(token->GetPort(&port), S_OK);
    EXPECT_EQ(port, 8080);

    // A restart: a new token reads the store, no enrolment involved.
    CToken_LocalServer* again = Make();
    ASSERT_NE(again, nullptr);
    // The new token has nothing but the stored value and the password in the key store. It must
    // arrive at the same certificate that was enrolled.
    EXPECT_EQ(again->GetPSEFromRegistry(), S_OK);
    Certificate* own = nullptr;
    ASSERT_EQ(again->GetOwnCert(&own), S_OK);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->cmp(Cert("server")), 0);
    own->Release();
    // The in-memory PSE of the TLS layer holds key and certificate "01".
    char* name = nullptr;
    // The name comes back without the "toksw:" prefix, which has to be put in front to find the
    // slot. The string belongs to the caller and is freed with sec_free.
    ASSERT_EQ(again->GetMemPSE(&name), S_OK);
    SecSlot* slot = nullptr;
    ASSERT_EQ(ZELK::PSESVC::ZELKPSE::getSlot(&slot, (std::string("toksw:") + name).c_str()), S_OK);
    sec_free(name);
    SecToken* memory = nullptr;
    ASSERT_EQ(slot->getToken(&memory), S_OK);
    slot->Release();
    unsigned long count = 0;
    // With no array for the objects the call just counts the matches. The count is set back to
    // zero before the second query, so a 1 left from the first cannot pass for its result.
    EXPECT_EQ(memory->getObjects(nullptr, &count, TOKEN_OBJECT_PRIVATE_KEY, "01", "SKnew"), S_OK);
    EXPECT_EQ(count, 1u);
    count = 0;
    EXPECT_EQ(memory->getObjects(nullptr, &count, TOKEN_OBJECT_CERTIFICATE, nullptr, "root certificate"), S_OK);
    EXPECT_EQ(count, 1u);
    memory->Release();
    // Reading the store must not replace the password, or the stored value could no longer be
    // opened.
    EXPECT_EQ(StoredPassword(), password);

    // A login with a valid stored identity asks no one.
    CToken_LocalServer* third = Make();
    ASSERT_NE(third, nullptr);
    // No dialog is passed, so this login can succeed only from the stored identity.
    EXPECT_EQ(third->LoginImpl(nullptr, false, nullptr), 0);
    EXPECT_EQ(third->GetPort(&port), S_OK);
    EXPECT_EQ(StoredPassword(), password);

    // The local-server row lists the token with its certificate and port,
    // whether the server could start or not, and tells how the start went; a
    // logout clears the message and stops the row.
    IGUIModelContainer* rows = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelk", "zelk.localservers", IID_IGUIModelContainer, reinterpret_cast<void**>(&rows)),
              S_OK);
    ASSERT_EQ(rows->GetElementCount(), 1u);
    IGUIModelLocalServer* row = nullptr;
    ASSERT_EQ(rows->GetElement(0, IID_IGUIModelLocalServer, reinterpret_cast<void**>(&row)), S_OK);
    EXPECT_NE(row->GetMessage(), nullptr);
    EXPECT_NE(row->GetCert(), nullptr);
    EXPECT_EQ(row->GetPort(), 8080);
    // The same row object is asked again after the logout, so it has to follow the token's present
    // state and not a picture taken when it was fetched.
    EXPECT_EQ(third->Logout(nullptr), 0);
    EXPECT_EQ(row->GetMessage(), nullptr);
    EXPECT_EQ(row->GetCert(), nullptr);
    EXPECT_EQ(row->GetPort(), 0);
    row->Release();
    rows->Release();
}

// The local-server row, as the credential list shows it.
class LocalServerRow {
public:
    // If either call fails the row stays null, which the bool operator reports. Tests check that
    // before they use the arrow.
    LocalServerRow()
    {
        if (SUCCEEDED(ZELK_CreateObject("zelk", "zelk.localservers", IID_IGUIModelContainer,
                                        reinterpret_cast<void**>(&m_rows))))
            m_rows->GetElement(0, IID_IGUIModelLocalServer, reinterpret_cast<void**>(&m_row));
    }
    ~LocalServerRow()
    {
        // The row is released before the container it came from.
        if (m_row)
            m_row->Release();
        if (m_rows)
            m_rows->Release();
    }
    IGUIModelLocalServer* operator->() const { return m_row; }
    explicit operator bool() const { return m_row != nullptr; }

private:
    IGUIModelContainer* m_rows = nullptr;
    IGUIModelLocalServer* m_row = nullptr;
};

// A login from the store shows the identity's certificate and port in the
// local-server row, before any server runs.
TEST_F(LocalServerTest, AStoreLoginShowsCertificateAndPortInTheRow)
{
    CToken_LocalServer* enrolled = Make();
    ASSERT_NE(enrolled, nullptr);
    ASSERT_EQ(enrolled->UpdateToken(Key("server"), Cert("server"), nullptr, Cert("ca")), S_OK);
    // Logging out clears the token but leaves the stored value in place, which is what the second
    // token then logs in from.
    ASSERT_EQ(enrolled->Logout(nullptr), 0);

    CToken_LocalServer* token = Make();
    ASSERT_NE(token, nullptr);
    LocalServerRow row;
    ASSERT_TRUE(row);
    EXPECT_EQ(row->GetCert(), nullptr);
    ASSERT_EQ(token->LoginFromStore(), S_OK);
    ASSERT_NE(row->GetCert(), nullptr);
    // GetCert hands out a const pointer and cmp is not a const method, hence the cast. The row
    // keeps the certificate, so it is not released here.
    EXPECT_EQ(const_cast<Certificate*>(row->GetCert())->cmp(Cert("server")), 0);
    EXPECT_EQ(row->GetPort(), 8080);
    // No message yet, because a login from the store makes no attempt to start the server.
    EXPECT_EQ(row->GetMessage(), nullptr);
    EXPECT_EQ(token->Logout(nullptr), 0);
    EXPECT_EQ(row->GetCert(), nullptr);
}

// At start the login from the store runs first and the auto-enrolment after
// it: the identity is in place before the enrolment's login starts the
// server.
TEST_F(LocalServerTest, AtStartTheStoreLoginRunsBeforeTheAutoEnrolment)
{
    CToken_LocalServer* enrolled = Make();
    ASSERT_NE(enrolled, nullptr);
    ASSERT_EQ(enrolled->UpdateToken(Key("server"), Cert("server"), nullptr, Cert("ca")), S_OK);
    ASSERT_EQ(enrolled->Logout(nullptr), 0);
    // The fixture's profile holds the auto-enrolment back with AutoEnroll 1. This test needs it to
    // run, so it writes 0 and waits until the change has arrived before it makes the token.
    WritePlist("{'profiles': {'Hub': {'PseType': 'hearthgate', 'enrollURL0': 'https://ca.test/', "
               "'AutoEnroll': 0}}}");
    WaitForPolicy("profiles/Hub", "AutoEnroll", 0);
    CaptureTrace(4);

    // With externallyManaged false the token schedules its start tasks itself. The trace is
    // already being captured, so their "begin task" lines cannot be missed.
    CToken_LocalServer* token = Make(false);
    ASSERT_NE(token, nullptr);
    // Gives the position of a task's first "begin" line in the trace, or -1 if it has not begun.
    // Positions stand in for times when the order is compared.
    const auto begun = [](const std::string& task) {
        const std::vector<std::string> lines = TraceLines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find("CTaskManager: begin task " + task) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    // Waits for the later of the two tasks to end, with plenty of time for its attempt to reach an
    // enrolment server that does not answer.
    ASSERT_TRUE(service::test::WaitFor(
        [&] { return CountTrace("CTaskManager: end task CToken_KV::AutoEnrollTask") == 1; }, std::chrono::seconds(60)));
    const long store = begun("CToken_KVPersistent::LoginFromStore");
    const long enrol = begun("CToken_KV::AutoEnrollTask");
    // Checked first, because the -1 of a task that did not run would also be less than the other
    // position.
    ASSERT_GE(store, 0);
    EXPECT_LT(store, enrol);
    // The logout comes first, then whatever the token still has scheduled is dropped, so no task
    // runs on while the fixture tears down.
    token->Logout(nullptr);
    token->ClearScheduledTasks(true);
}

// A re-enrolment asks the enrolment server for a new identity although the
// stored one is still valid; when that fails, the stored identity serves on.
TEST_F(LocalServerTest, AReenrolmentEnrolsAnewThoughTheStoredIdentityHolds)
{
    CToken_LocalServer* enrolled = Make();
    ASSERT_NE(enrolled, nullptr);
    ASSERT_EQ(enrolled->UpdateToken(Key("server"), Cert("server"), nullptr, Cert("ca")), S_OK);
    ASSERT_EQ(enrolled->Logout(nullptr), 0);

    CComObject<ReenrollingLocalServer>* token = nullptr;
    ASSERT_EQ(CComObject<ReenrollingLocalServer>::CreateInstance(&token), S_OK);
    // CreateInstance returns an object with a reference count of zero. This AddRef makes the
    // reference that the fixture releases in TearDown.
    static_cast<ZELK::PSESVC::CToken*>(token)->AddRef();
    // Nothing queued at its start; its schedule is its own from here.
    Set<CToken_LocalServer>(token, true);
    // Cleared after InitEx and not passed to it, since false at that point would have queued the
    // start tasks.
    token->m_externallyManaged = false;
    ASSERT_EQ(token->LoginFromStore(), S_OK);
    token->m_gracePeriod = 3600;
    std::vector<unsigned char> key(32, 7);
    // The OctetString just points into the vector, so the vector has to live until SetKey has
    // returned.
    OctetString cached {key.size(), key.data()};
    ASSERT_EQ(token->m_userInfo->SetKey(&cached), S_OK);
    CaptureTrace(3);

    // There is no enrolment server here: the new enrolment fails.
    EXPECT_LT(token->ReenrollTask(), 0);
    // Exactly one login in the trace: the re-enrolment went through a login although the stored
    // certificate is valid for 30 days.
    EXPECT_EQ(CountTrace(std::string("CToken:: Kestrin token [") + kReader + "] :: login"), 1u);
    Certificate* own = nullptr;
    ASSERT_EQ(token->GetOwnCert(&own), S_OK);
    ASSERT_NE(own, nullptr);
    // The failed attempt must not have cost the token its working identity.
    EXPECT_EQ(own->cmp(Cert("server")), 0);
    own->Release();
    token->Logout(nullptr);
}

TEST_F(LocalServerTest, RefusedStoredIdentitiesInstallNothingAndAreEmptied)
{
    for (const char* refused : {"plain", "expired"}) {
        CToken_LocalServer* token = Make();
        ASSERT_NE(token, nullptr);
        OctetString* p12 = nullptr;
        // Serialize packs the refused identity under the proper password, and SetPSEToRegistry
        // stores it as it is. The value can therefore be opened, and what gets it refused later is
        // the certificate: "plain" is for client authentication, "expired" ended in 2020.
        ASSERT_EQ(token->Serialize(Key(refused), Cert(refused), nullptr, Cert("ca"), &p12), S_OK) << refused;
        EXPECT_EQ(token->SetPSEToRegistry(p12), S_OK);
        SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString)->free(p12);
        // Makes sure something was stored, otherwise the emptied value further down would prove
        // nothing.
        ASSERT_FALSE(Stored().empty());

        CToken_LocalServer* again = Make();
        EXPECT_EQ(again->GetPSEFromRegistry(), E_FAIL) << refused;
        Certificate* own = nullptr;
        again->GetOwnCert(&own);
        // The result of GetOwnCert is not looked at; what counts is that no certificate was
        // installed before the refusal.
        EXPECT_EQ(own, nullptr) << refused;
        if (own)
            own->Release();
        EXPECT_TRUE(Stored().empty()) << refused;
        // An emptied value is no identity: the next start enrols anew.
        EXPECT_EQ(again->GetPSEFromRegistry(), E_FAIL);
    }
}

TEST_F(LocalServerTest, AKeyStoreThatCannotAnswerDeletesNothingAndStoresNothing)
{
    CToken_LocalServer* token = Make();
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(token->UpdateToken(Key("server"), Cert("server"), nullptr, Cert("ca")), S_OK);
    const std::string stored = Stored();
    const std::string password = StoredPassword();
    ASSERT_FALSE(stored.empty());

    // The key store's file cannot be opened: no new password, the stored
    // identity stays.
    const std::string db = m_data + "/kestrin/keystore.db";
    // An empty directory takes the place of the database file, so the store can neither open the
    // old file nor create a new one under that name.
    std::filesystem::rename(db, db + ".away");
    std::filesystem::create_directory(db);
    char* text = nullptr;
    EXPECT_EQ(token->GetPKCS12Password(&text), E_FAIL);
    EXPECT_EQ(text, nullptr);
    CToken_LocalServer* again = Make();
    EXPECT_EQ(again->GetPSEFromRegistry(), E_FAIL);
    // A password that cannot be read is not a wrong password. The stored value has to survive byte
    // for byte, so that it works again when the key store does.
    EXPECT_EQ(Stored(), stored);
    // Nor is a new identity stored without a password: the value is emptied.
    EXPECT_EQ(token->UpdateToken(Key("server"), Cert("server"), nullptr, Cert("ca")), S_OK);
    EXPECT_TRUE(Stored().empty());

    // Removes just an empty directory, then puts the real file back. The password in it must be
    // the one from before the failure.
    std::filesystem::remove(db);
    std::filesystem::rename(db + ".away", db);
    EXPECT_EQ(StoredPassword(), password);
}

TEST_F(LocalServerTest, AStoredPasswordIsTerminatedAndOneHoldingNulIsRefused)
{
    CToken_LocalServer* token = Make();
    ASSERT_NE(token, nullptr);
    std::unique_ptr<keystore::KeyStore> store;
    ASSERT_EQ(keystore::KeyStore::Open(keystore::Options {}, &store), S_OK);
    // Three bytes with no terminator, as the key store keeps a length and not a C string.
    // GetPKCS12Password has to add the zero byte before the text can be used as "abc".
    const uint8_t plain[] = {'a', 'b', 'c'};
    ASSERT_EQ(store->SetPassword("QEV Hearthgate", "hgt", plain), S_OK);
    char* text = nullptr;
    ASSERT_EQ(token->GetPKCS12Password(&text), S_OK);
    EXPECT_STREQ(text, "abc");
    sec_free(text);
    // As a C string this would end after "a", a different and shorter password, so it is refused
    // as a whole.
    const uint8_t withNul[] = {'a', 0, 'c'};
    ASSERT_EQ(store->SetPassword("QEV Hearthgate", "hgt", withNul), S_OK);
    EXPECT_EQ(token->GetPKCS12Password(&text), E_FAIL);
    // The pointer still held the string freed above, so null here shows that the failing call
    // cleared its output.
    EXPECT_EQ(text, nullptr);
}

// A certificate with the port extensions given, in order (the OpenSSL API
// adds the same identifier twice).
Certificate* WithPorts(const std::vector<std::vector<uint8_t>>& values)
{
    X509* x509 = X509_new();
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(x509, name);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_set_pubkey(x509, key);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.32473.2.5.2", 1);
    for (const auto& v : values) {
        ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(data, v.data(), static_cast<int>(v.size()));
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
        // Position -1 appends, which keeps the extensions in the order given. The certificate
        // takes a copy, so the extension and its data are freed in each round.
        X509_add_ext(x509, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(data);
    }
    ASN1_OBJECT_free(oid);
    // Signed after the extensions are in, because the signature covers them.
    X509_sign(x509, key, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer to start from, i2d_X509 allocates the buffer itself. It is decoded into
    // the library's own certificate type and then freed; the caller releases the result.
    const int length = i2d_X509(x509, &der);
    OctetString in {static_cast<uint64_t>(length), der};
    void* out = nullptr;
    SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate)->decode(&in, &out);
    OPENSSL_free(der);
    X509_free(x509);
    EVP_PKEY_free(key);
    return static_cast<Certificate*>(out);
}

TEST_F(LocalServerTest, PortIsTheFirstExtensionGivingOneThroughAnother)
{
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> values;
        HRESULT result;
        int port;
    };
    // Values are DER integers. 02 03 00 FF FF needs its leading zero to be positive and gives
    // 65535; 01 00 00 is 65536, one too many; FF alone is -1. The five-byte value has 0x1F90 in
    // its low 32 bits, so cutting it down to an int would wrongly give 8080. The entry 04 00 is no
    // integer and is passed over for the next extension.
    const Case cases[] = {
        {"one", {{0x02, 0x02, 0x1f, 0x90}}, S_OK, 8080},
        {"malformed, then good", {{0x04, 0x00}, {0x02, 0x02, 0x1f, 0x90}}, S_OK, 8080},
        {"highest", {{0x02, 0x03, 0x00, 0xff, 0xff}}, S_OK, 65535},
        {"zero", {{0x02, 0x01, 0x00}}, E_FAIL, -5},
        {"negative", {{0x02, 0x01, 0xff}}, E_FAIL, -5},
        {"beyond 65535", {{0x02, 0x03, 0x01, 0x00, 0x00}}, E_FAIL, -5},
        {"beyond 32 bits", {{0x02, 0x05, 0x01, 0x00, 0x00, 0x1f, 0x90}}, E_FAIL, -5},
        {"none", {}, E_FAIL, -5},
    };
    for (const Case& c : cases) {
        Certificate* cert = WithPorts(c.values);
        ASSERT_NE(cert, nullptr) << c.what;
        // Starts at -5, which no certificate here yields, so a failing call is seen to leave the
        // caller's variable alone.
        int port = -5;
        EXPECT_EQ(CToken_LocalServer::PortOf(cert, &port), c.result) << c.what;
        EXPECT_EQ(port, c.port) << c.what;
        cert->Release();
    }
    CToken_LocalServer* token = Make();
    int port = 0;
    // This token has no certificate yet, and that is answered with a different code than a
    // certificate without a usable port.
    EXPECT_EQ(token->GetPort(&port), E_INVALIDARG);
    EXPECT_EQ(token->GetTokenType(), static_cast<ZELK::PSESVC::IGUIModelToken_Type>(7));
    void* spnego = nullptr;
    EXPECT_EQ(static_cast<ZELK::PSESVC::CToken*>(token)->QueryInterface(IID_IKestrin_SPNegoCB, &spnego), E_NOINTERFACE);
}

TEST_F(LocalServerTest, ValidityNeedsServerAuthentication)
{
    CToken_LocalServer* token = Make();
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(token->IsValidCert(Cert("server"), 0));
    // Fails on its purpose alone, since its dates are good. The expired certificate has the right
    // purpose and fails on its dates alone.
    EXPECT_FALSE(token->IsValidCert(Cert("plain"), 0));
    EXPECT_FALSE(token->IsValidCert(Cert("expired"), 0));
}

}  // namespace
}  // namespace kestrin::tokens::test

namespace kestrin::tokens::test {
namespace {

// The service's TLS factory takes the local-server profile's identity: the
// "hearthgate" token the token manager made for the profile, logged in from
// the store, its in-memory PSE and the port of its certificate.
TEST_F(LocalServerTest, TheServicesTlsFactoryTakesTheLocalServerProfile)
{
    using ZELK::PSESVC::CTokenMgr;
    using ZELK::PSESVC::WEBCLIENT::CTLSConnectionFactory;
    using ZELK::PSESVC::WEBCLIENT::TLS_FACTORY_CLASS;
    // Without the profile's token there is nothing to serve with.
    CTLSConnectionFactory* factory = nullptr;
    ASSERT_EQ(
        ZELK_CreateObject("zelk", TLS_FACTORY_CLASS, IID_CTLSConnectionFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    // The factory object itself can be made without a token; it is CreateInstance that looks for
    // one and fails.
    EXPECT_EQ(factory->CreateInstance(), E_FAIL);
    static_cast<IClassFactory*>(factory)->Release();

    CToken_LocalServer* enrolled = Make();
    ASSERT_NE(enrolled, nullptr);
    SET_OF_Certificate* chain = Chain(Cert("ca"));
    // This token just fills the store. The one the factory will use is made by the token manager
    // and has to read the identity back from there.
    ASSERT_EQ(enrolled->UpdateToken(Key("server"), Cert("server"), chain, Cert("ca")), S_OK);
    SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_Certificate)->free(chain);

    CTokenMgr* manager = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CTokenMgr>::New(&manager), S_OK);
    SecSlot* slot = nullptr;
    ASSERT_EQ(ZELK::PSESVC::ZELKPSE::getSlot(&slot, kReader), S_OK);
    // Inserting the slot makes the manager create the token for the profile behind this reader. It
    // has to happen before the factory's CreateInstance, which failed above for want of that
    // token.
    ASSERT_EQ(manager->CardInsert(slot, false), S_OK);
    ASSERT_EQ(
        ZELK_CreateObject("zelk", TLS_FACTORY_CLASS, IID_CTLSConnectionFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    EXPECT_EQ(factory->CreateInstance(), S_OK);
    SECAttribute port {};
    // The attribute's id says which property is asked for, and GetProperties fills in the value.
    // The 8080 has come from the certificate's extension by way of the store, the manager's token
    // and the factory.
    port.id = ATTR_LOCAL_PORT;
    ASSERT_EQ(factory->GetProperties(&port), S_OK);
    long value = 0;
    EXPECT_TRUE(ZELK_AttrGetInteger(&port, ATTR_LOCAL_PORT, &value));
    EXPECT_EQ(value, 8080);
    static_cast<IClassFactory*>(factory)->Release();
    // Takes back the CardInsert, so the manager does not keep the token for this reader beyond the
    // test.
    manager->CardRemove(slot);
    slot->Release();
    manager->Release();
}

}  // namespace
}  // namespace kestrin::tokens::test

/*
 * Prepares what the model tests need: certificates made by the openssl program, tokens that can be
 * found by name, and private configuration folders. TestCerts::Get makes the certificates once per
 * process, and NewPci decodes them from there into library values. TestTokens::Add registers
 * tokens in a map behind a mutex; the models reach the same map through
 * CModelOwnCertsBase::FindToken, which is defined at the end. ModelTest sets the folders up before
 * the runtime starts, and on the way out empties the map, stops the runtime and then deletes the
 * folders.
 */
#include "model_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "model/gui_verb.h"
#include "model/model_owncerts.h"
#include "test_process.h"
#include "zelk_holders.h"
#include "zelk_strings.h"

namespace kestrin::model::test {
namespace {

using namespace ZELK::PSESVC;

// The first field is also the file name stem, as in alice.key and alice.pem. Two entries share the
// subject CN=Bob and differ in their start date; a third differs from them only in the case of one
// letter.
const TestCerts::Made kCertificates[] = {
    {"alice", "/C=DE/O=Example/CN=Alice", "20200101000000Z"},
    {"bob2020", "/CN=Bob", "20200101000000Z"},
    {"bob2022", "/CN=Bob", "20220101000000Z"},
    {"bobsmall", "/CN=bob", "20210101000000Z"},
    {"carol", "/CN=Carol", "20200101000000Z"},
    // A line break, a terminal's escape sequence and a C1 control (openssl
    // reads the subject as Latin-1).
    {"jane", "/CN=Jane\nDoe\x1B[2J\x9B", "20200101000000Z"},
};

// Runs a shell command inside dir and tells whether it succeeded. The brackets make the
// redirection cover a whole chain joined with &&, and dir must not contain a single quote.
bool Run(const std::string& command, const std::string& dir)
{
    std::string full = "cd '" + dir + "' && (" + command + ") >/dev/null 2>&1";
    int rc = std::system(full.c_str());
    // std::system returns a wait status, not an exit code: a process ended by a signal has no exit
    // code and counts as failed.
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Returns what the command prints on standard output, without trailing line breaks. Longer lines
// arrive in pieces of up to 511 characters and are joined again. If the pipe cannot be opened, the
// result is empty.
std::string Capture(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    if (pipe != nullptr)
        pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Guards the map below. Each entry in the map owns one reference to its token.
std::mutex s_mutex;
std::map<std::string, CComObject<TestToken>*> s_tokens;

}  // namespace

TestCerts::TestCerts()
{
    m_dir = kestrin::testsupport::NewRunFolder("modelcerts-");
    if (m_dir.empty())
        return;
    // unique_subject = no is needed because both CN=Bob certificates go into one index, where
    // openssl ca would refuse the second. Each temporary stream closes at the end of its
    // statement, so the files are complete before openssl reads them.
    std::ofstream(Path("ca.cnf")) << "[ca]\ndefault_ca = d\n[d]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\n"
                                     "serial = serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                                     "preserve = yes\n[p]\ncountryName = optional\norganizationName = optional\n"
                                     "commonName = supplied\n";
    std::ofstream(Path("index.txt"));
    std::ofstream(Path("serial")) << "01\n";
    ok = true;
    for (const Made& made : kCertificates) {
        // Makes a P-256 key and a request, signs the request with its own key, then converts the
        // result to DER. openssl ca does the signing because it accepts a fixed start date. After
        // the first failure, ok stays false and no further command runs.
        ok = ok
             && Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '" + made.subject
                        + "' -keyout " + made.name + ".key -out " + made.name + ".csr && openssl ca -batch -selfsign "
                        + "-config ca.cnf -keyfile " + made.name + ".key -in " + made.name + ".csr -startdate "
                        + made.start + " -enddate 20450101000000Z -notext -out " + made.name
                        + ".pem && openssl x509 -in " + made.name + ".pem -outform DER -out " + made.name + ".der",
                    m_dir);
    }
}

TestCerts::~TestCerts()
{
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(m_dir, ec);
}

const TestCerts& TestCerts::Get()
{
    // Made on first use and destroyed at process exit, which also removes the folder; tests share
    // these certificates and must not change the files.
    static TestCerts certs;
    return certs;
}

Certificate* TestCerts::Cert(const std::string& name) const
{
    std::ifstream f(Path(name + ".der"), std::ios::binary);
    std::vector<unsigned char> der {std::istreambuf_iterator<char>(f), {}};
    OctetString octets {der.size(), der.data()};
    void* out = nullptr;
    EXPECT_EQ(SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate)->decode(&octets, &out), S_OK) << name;
    return static_cast<Certificate*>(out);
}

std::string TestCerts::Openssl(const std::string& name, const std::string& what) const
{
    // "subject" selects the name text; any other value gives the SHA-1 fingerprint. sed strips the
    // label and the colons, so "Fingerprint=AB:CD" becomes "ABCD".
    if (what == "subject")
        return Capture("openssl x509 -in '" + Path(name + ".pem")
                       + "' -noout -subject -nameopt esc_2253,utf8,sep_comma_plus_space,dn_rev,sname | sed "
                         "'s/^subject=//'");
    return Capture("openssl x509 -in '" + Path(name + ".pem") + "' -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g'");
}

PersonalCertificateInfo* NewPci(const char* tokenName, const std::string& cert, const char* keyId)
{
    void* value = nullptr;
    EXPECT_EQ(SEC_TypeTable(fptr__common_types, SEC_TYPE_PersonalCertificateInfo)->new_node(&value), S_OK);
    auto* pci = static_cast<PersonalCertificateInfo*>(value);
    if (tokenName != nullptr)
        String_Copy(tokenName, &pci->tokenName);
    if (keyId != nullptr)
        String_Copy(keyId, &pci->keyId);
    // The reference returned by Cert passes to the new value, and FreePci gives it back with the
    // rest. Null arguments leave their fields as new_node made them.
    if (!cert.empty())
        pci->certificate = TestCerts::Get().Cert(cert);
    return pci;
}

void FreePci(PersonalCertificateInfo* pci)
{
    SEC_TypeTable(fptr__common_types, SEC_TYPE_PersonalCertificateInfo)->free(pci);
}

TestToken::~TestToken()
{
    if (m_object != nullptr)
        m_object->Release();
    for (IGUIVerb* verb : m_verbs) {
        // The verb was created with a pointer to this token and may be held elsewhere too, so it
        // is detached before this reference goes; otherwise it could call into a destroyed token.
        static_cast<CGUIVerb*>(verb)->Detach();
        verb->Release();
    }
}

HRESULT TestToken::GetToken(SecToken** out)
{
    *out = m_object;
    if (m_object == nullptr)
        return E_FAIL;
    // The caller gets its own reference, apart from the one that the destructor releases.
    m_object->AddRef();
    return S_OK;
}

// Lends the vector's own array without adding references. The pointer is valid until the next
// AddVerb, which may move the array.
HRESULT TestToken::GetVerbs(unsigned long* count, IGUIVerb*** verbs)
{
    if (count == nullptr || verbs == nullptr)
        return E_INVALIDARG;
    *count = static_cast<unsigned long>(m_verbs.size());
    *verbs = m_verbs.data();
    return S_OK;
}

void TestToken::AddVerb(const char* name, uint32_t state)
{
    CGUIVerb* verb = nullptr;
    ASSERT_EQ(CGUIVerbImpl<TestToken>::New(this, &TestToken::Run, name, &verb), S_OK);
    verb->SetState(state);
    m_verbs.push_back(verb);
}

// The verb is borrowed: no reference is added, and null means that the name is unknown.
IGUIVerb* TestToken::Verb(const char* name)
{
    for (IGUIVerb* verb : m_verbs)
        if (std::string(verb->GetVerbName()) == name)
            return verb;
    return nullptr;
}

// The one AddRef belongs to the map. The returned pointer is borrowed and lasts until Clear or
// until another token is added under the same name.
CComObject<TestToken>* TestTokens::Add(const std::string& name)
{
    CComObject<TestToken>* token = nullptr;
    CComObject<TestToken>::CreateInstance(&token);
    token->AddRef();
    std::lock_guard<std::mutex> lock(s_mutex);
    auto& slot = s_tokens[name];
    if (slot != nullptr)
        slot->Release();
    slot = token;
    return token;
}

void TestTokens::Clear()
{
    std::map<std::string, CComObject<TestToken>*> tokens;
    {
        // The map is emptied under the lock but the tokens are released after it. Destructors may
        // then run other code, even FindToken, without meeting a mutex that this thread already
        // holds.
        std::lock_guard<std::mutex> lock(s_mutex);
        tokens.swap(s_tokens);
    }
    for (auto& entry : tokens)
        entry.second->Release();
}

void ModelTest::SetUp()
{
    m_config = kestrin::testsupport::NewRunFolder("modelconfig-");
    ASSERT_FALSE(m_config.empty());
    std::filesystem::create_directories(m_config + "/user/kestrin");
    std::filesystem::create_directories(m_config + "/system/kestrin");
    // Both variables are set before the runtime starts, so that it finds the test's folders and
    // not the user's own settings.
    setenv("XDG_CONFIG_HOME", (m_config + "/user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (m_config + "/system").c_str(), 1);
    ServiceTest::SetUp();
}

void ModelTest::TearDown()
{
    TestTokens::Clear();
    ServiceTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(m_config, ec);
}

// The dictionary is pasted into a Python script as source text, for example {'a': 1}.
// sort_keys=False keeps the keys in the order given.
void ModelTest::WritePlist(bool system, const std::string& dict)
{
    std::string file = m_config + (system ? "/system" : "/user") + "/kestrin/settings.plist";
    std::string script = m_config + "/write.py";
    std::ofstream(script) << "import plistlib\nplistlib.dump(" << dict << ", open('" << file
                          << "', 'wb'), sort_keys=False)\n";
    ASSERT_EQ(std::system(("python3 '" + script + "'").c_str()), 0);
}

// The expression is Python over the loaded dictionary d, such as d['a']. If it raises an error,
// nothing is printed and the result is empty.
std::string ModelTest::PeerRead(const std::string& expression)
{
    std::string script = m_config + "/read.py";
    std::ofstream(script) << "import plistlib, json\nd = plistlib.load(open('" << m_config
                          << "/user/kestrin/settings.plist', 'rb'))\nprint(json.dumps(" << expression << "))\n";
    return Capture("python3 '" + script + "'");
}

}  // namespace kestrin::model::test

namespace ZELK::PSESVC {

// The test's tokens stand in for the token manager's.
HRESULT CModelOwnCertsBase::FindToken(const char* name, CToken** out)
{
    *out = nullptr;
    std::lock_guard<std::mutex> lock(kestrin::model::test::s_mutex);
    // A null name is treated like an unknown one: S_FALSE with a null output.
    auto it = name != nullptr ? kestrin::model::test::s_tokens.find(name) : kestrin::model::test::s_tokens.end();
    if (it == kestrin::model::test::s_tokens.end())
        return S_FALSE;
    // The reference is added while the lock is held; otherwise Clear could release the last one
    // between the lookup and this line.
    it->second->AddRef();
    *out = it->second;
    return S_OK;
}

}  // namespace ZELK::PSESVC

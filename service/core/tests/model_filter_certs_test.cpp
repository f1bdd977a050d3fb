// The candidates of a connection over the real own-certificate models:
// allowed tokens, the rules of a policy and the issuers the server accepts,
// one of them reached only through an intermediate certificate.
#include "model_filter_certs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "model/model_owncerts.h"
#include "service_fixture.h"
#include "test_process.h"
#include "zelk_holders.h"
#include "zelk_policy_client.h"
#include "zelk_stringset.h"

namespace kestrin::service::test {
namespace {

using ZELK::PSESVC::CModelOwnCerts;
using ZELK::PSESVC::IGUIModelContainer;
using ZELK::PSESVC::IGUIModelOwnCert;
using ZELK::PSESVC::IGUIModelOwnCerts;
using ZELK::PSESVC::ModelFilterCerts;

// Looks up the descriptor of a common type by its index; the tests decode, copy, build and free
// their certificates, names and lists through it.
const SEC_TYPE_TABLE* Type(unsigned int index)
{
    return SEC_TypeTable(fptr__common_types, index);
}

// Builds a small certificate hierarchy with openssl, loads it into an own-certificate model as two
// entries, and gives the test helpers to build issuer lists and read a container back as text.
class FilterCertsTest : public ServiceTest {
protected:
    void SetUp() override
    {
        m_dir = kestrin::testsupport::NewRunFolder("zelkcand-");
        // root -> intermediate -> "Leaf A"; "Leaf B" signs itself.
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 5 -subj '/CN=Cand Root' "
            "-addext basicConstraints=critical,CA:true -keyout root.key -out root.pem");
        Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Cand Inter' "
            "-keyout inter.key -out inter.csr");
        // Signing a request this way takes its extensions from the extension file, so CA:true has
        // to be given here for the intermediate to be a CA certificate.
        Run("printf 'basicConstraints=critical,CA:true\\n' > ca.ext && openssl x509 -req -in inter.csr -CA root.pem "
            "-CAkey root.key -set_serial 2 -days 5 -extfile ca.ext -out inter.pem");
        // The issuer named in this leaf is "Cand Inter", not "Cand Root": a match on the root has
        // to come through the path given to the model below.
        Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Leaf A' -keyout a.key "
            "-out a.csr && openssl x509 -req -in a.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 5 "
            "-out a.pem");
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 5 -subj '/CN=Leaf B' "
            "-keyout b.key -out b.pem");
        ServiceTest::SetUp();
        for (const char* n : {"root", "inter", "a", "b"}) {
            Run(std::string("openssl x509 -in ") + n + ".pem -outform DER -out " + n + ".der");
            std::ifstream in(m_dir + "/" + n + ".der", std::ios::binary);
            std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A view into `der`, not a copy, so the string has to stay alive through the decode.
            OctetString bytes {der.size(), reinterpret_cast<unsigned char*>(der.data())};
            void* c = nullptr;
            // A failed assertion leaves SetUp at once with `m_own` still null, which is why
            // TearDown tests it.
            ASSERT_EQ(Type(SEC_TYPE_Certificate)->decode(&bytes, &c), S_OK) << n;
            m_certs[n] = static_cast<Certificate*>(c);
        }
        ASSERT_EQ(CSingletonFactoryImpl<CModelOwnCerts>::New(&m_own), S_OK);
        // A list of one on the stack: the path holds only the intermediate, and the root goes
        // separately into `pathEnd`.
        SEQUENCE_OF_Certificate chain {m_certs["inter"], nullptr};
        PersonalCertificateInfo a {};
        a.tokenName = const_cast<char*>("tokkeychain:a");
        a.keyId = const_cast<char*>("ka");
        a.certificate = m_certs["a"];
        a.path = &chain;
        a.pathEnd = m_certs["root"];
        // Zero-initialised, so this entry has neither a path nor a path end; only its own
        // certificate can match an issuer.
        PersonalCertificateInfo b {};
        b.tokenName = const_cast<char*>("tokp11:b");
        b.keyId = const_cast<char*>("kb");
        b.certificate = m_certs["b"];
        // The entries go in as a, then b, and the expected strings of the test list them in that
        // order.
        ASSERT_EQ(m_own->AddCert(&a, "tokkeychain:a", nullptr, false), S_OK);
        ASSERT_EQ(m_own->AddCert(&b, "tokp11:b", nullptr, false), S_OK);
    }
    void TearDown() override
    {
        if (m_own)
            static_cast<IGUIModelOwnCerts*>(m_own)->Release();
        // Gives back the reference that each decode in SetUp handed to the map.
        for (auto& [n, c] : m_certs)
            c->Release();
        ServiceTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // Runs a shell command inside the run folder. Output and exit status are dropped, so a failed
    // openssl call shows up only later, when SetUp decodes the file. The folder's path is not
    // quoted and must hold no spaces.
    void Run(const std::string& command)
    {
        std::system(("cd " + m_dir + " && " + command + " >/dev/null 2>&1").c_str());
    }
    // The token URIs of the candidates, in order.
    static std::string Members(IGUIModelContainer* container)
    {
        std::string uris;
        for (uint64_t i = 0; i < container->GetElementCount(); ++i) {
            IGUIModelOwnCert* own = nullptr;
            // An element that does not give this interface is left out of the text, so it shows as
            // a missing URI in the comparison.
            if (container->GetElement(static_cast<unsigned long>(i), IID_IGUIModelOwnCert,
                                      reinterpret_cast<void**>(&own))
                    == S_OK
                && own) {
                // The separator goes in only before the second and later URIs, so an empty
                // container gives "" and two entries give "tokkeychain:a tokp11:b".
                uris += std::string(uris.empty() ? "" : " ") + own->GetURI();
                own->Release();
            }
        }
        return uris;
    }
    // Builds an issuer list from copies of the names, so freeing the list leaves the certificates'
    // own names alone. The caller frees the result through the list's type; no names give null.
    SET_OF_DName* Issuers(const std::vector<const DName*>& names)
    {
        SET_OF_DName* list = nullptr;
        for (const DName* name : names) {
            // The code counts on `list` pointing at the new node after this call, as the element
            // is set through it just below.
            Type(SEC_TYPE_SET_OF_DName)->new_node(reinterpret_cast<void**>(&list));
            void* copy = nullptr;
            Type(SEC_TYPE_DName)->copy(name, &copy);
            list->element = static_cast<DName*>(copy);
        }
        return list;
    }

    std::string m_dir;
    // Keyed by the file's base name ("root", "inter", "a", "b"); holds one reference to each
    // certificate until TearDown.
    std::map<std::string, Certificate*> m_certs;
    CModelOwnCerts* m_own = nullptr;
};

TEST_F(FilterCertsTest, TokensRulesAndIssuers)
{
    // These names belong to the certificates in `m_certs` and are not freed here; Issuers() copies
    // them.
    const DName* root = m_certs["root"]->getSubject();
    const DName* inter = m_certs["inter"]->getSubject();
    const DName* nobody = m_certs["b"]->getIssuer();  // "Leaf B" issued itself
    SET_OF_String* onlyB = nullptr;
    SET_OF_String_add(&onlyB, "tokp11:b");
    ZELK_IPolicy* rules = nullptr;
    ASSERT_EQ(ZELK_PolOpenType("/", "zelk.policy.mem", &rules), S_OK);
    // The subject is "Leaf A" in capitals, so the expected match on "leaf a" also shows that the
    // rule ignores case.
    rules->SetString("CAPIFilterSubjectDN", "leaf a");

    // Null or an empty list switches that filter off. Filters given together must all pass: in the
    // last case the rule leaves only a and the token list only b, so nothing remains. With
    // {nobody, root}, Leaf B matches as its own issuer and Leaf A through the intermediate, so
    // both stay.
    struct {
        const char* what;
        ZELK_IPolicy* policy;
        SET_OF_String* uris;
        std::vector<const DName*> issuers;
        const char* members;
    } cases[] = {
        {"no restriction", nullptr, nullptr, {}, "tokkeychain:a tokp11:b"},
        {"allowed tokens", nullptr, onlyB, {}, "tokp11:b"},
        {"the policy's rules", rules, nullptr, {}, "tokkeychain:a"},
        {"the leaf's issuer", nullptr, nullptr, {inter}, "tokkeychain:a"},
        {"an issuer above the intermediate", nullptr, nullptr, {root}, "tokkeychain:a"},
        {"issuers tried in order", nullptr, nullptr, {nobody, root}, "tokkeychain:a tokp11:b"},
        {"rules and tokens together", rules, onlyB, {}, ""},
    };
    for (const auto& c : cases) {
        SET_OF_DName* issuers = c.issuers.empty() ? nullptr : Issuers(c.issuers);
        IGUIModelContainer* container = nullptr;
        // The case's label is added to each failure message, as the loop would not otherwise tell
        // which row failed.
        ASSERT_EQ(ModelFilterCerts::New(c.policy, c.uris, issuers, &container), S_OK) << c.what;
        if (issuers)
            Type(SEC_TYPE_SET_OF_DName)->free(issuers);  // the container keeps its own reference
        EXPECT_EQ(Members(container), c.members) << c.what;
        container->Release();
    }
    // An issuer list of a name nobody carries leaves no candidate.
    SET_OF_DName* none = Issuers({rules ? m_certs["a"]->getSubject() : nullptr});
    IGUIModelContainer* container = nullptr;
    // The form without a token list: only the issuers restrict the candidates here.
    ASSERT_EQ(ModelFilterCerts::New(nullptr, none, &container), S_OK);
    // Leaf A issued nothing: its own issuer is the intermediate, and Leaf B's is Leaf B, so
    // neither entry matches.
    EXPECT_EQ(container->GetElementCount(), 0u);
    container->Release();
    Type(SEC_TYPE_SET_OF_DName)->free(none);
    // The token list and the policy serve several rows of the table, so they are let go only after
    // the loop.
    Type(SEC_TYPE_SET_OF_String)->free(onlyB);
    rules->Release();
}

}  // namespace
}  // namespace kestrin::service::test

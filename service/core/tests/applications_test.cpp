// Application policies over the real plist stores in temporary configuration
// folders (the system file written by Python's plistlib): match qualities,
// system against user policies, favourites, remembered profiles, and the
// assignment of credentials to an application read back by plistlib.
#include "applications.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_token_calls.h"
#include "model/model_owncerts.h"
#include "model/model_tokens.h"
#include "service_fixture.h"
#include "test_process.h"
#include "zelk_holders.h"
#include "zelk_policy_client.h"
#include "zelk_text.h"

namespace kestrin::service::test {
namespace {

using ZELK::PSESVC::CApplications;
using ZELK::PSESVC::CModelOwnCert;
using ZELK::PSESVC::CModelOwnCerts;
using ZELK::PSESVC::CModelToken;
using ZELK::PSESVC::CModelTokens;

// Collects only standard output and ignores the exit status, so commands that must succeed end in
// "&& echo ok" and the caller compares with "ok". When the pipe cannot be opened the result is
// empty, which fails that comparison too.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    pclose(pipe);
    // Line ends are stripped from the end only, so a printed value can be compared directly while
    // inner line breaks stay.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Gives "" for an empty value, so a test can expect "" without depending on what the cast yields
// for an empty string.
std::string Text(ZELK_IPolicy* policy, const char* name)
{
    StringT<char> value(policy, name);
    return value.IsEmpty() ? "" : static_cast<const char*>(value);
}

// Gives each test its own user and system configuration folder. The policies object is created on
// first use and not in SetUp, which leaves a test time to write its plist files first.
class ApplicationsTest : public ServiceTest {
protected:
    void SetUp() override
    {
        m_dir = kestrin::testsupport::NewRunFolder("zelkapps-");
        std::filesystem::create_directories(m_dir + "/home/kestrin");
        std::filesystem::create_directories(m_dir + "/etc/kestrin");
        // Both variables must point into the run folder before ServiceTest::SetUp, so that nothing
        // started there picks up the configuration of the account running the tests.
        setenv("XDG_CONFIG_HOME", (m_dir + "/home").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_dir + "/etc").c_str(), 1);
        // The fake's settings are static and outlast a test, so they are reset before each one.
        TokenCalls::Reset();
        ServiceTest::SetUp();
    }
    void TearDown() override
    {
        // The fixture's reference is dropped while the service environment still stands, and the
        // folder goes last. The error_code overload keeps a failed removal from throwing out of
        // the teardown.
        if (m_apps)
            m_apps->Release();
        ServiceTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Writes a preference file with plistlib from a Python dictionary literal;
    // must come before the first use of the policies.
    void Plist(bool system, const std::string& dict)
    {
        // The dictionary travels inside a double-quoted shell argument, so it must use single
        // quotes and hold no double quote or dollar sign. sort_keys=False keeps the entries in the
        // written order, which decides ties between equal matches. A failed ASSERT here ends only
        // this helper, not the test that called it.
        std::string file = m_dir + (system ? "/etc" : "/home") + "/kestrin/settings.plist";
        ASSERT_EQ(Shell("python3 -c \"import plistlib; plistlib.dump(" + dict + ", open('" + file
                        + "', 'wb'), sort_keys=False)\" && echo ok"),
                  "ok");
    }
    // A value of the user file as plistlib reads it.
    std::string UserValue(const std::string& expression)
    {
        // Reads the file anew on each call, so it sees what has reached the disk and not what the
        // service holds in memory. Error output is merged in, so a missing key shows as a Python
        // error in the failed comparison.
        return Shell("python3 -c \"import plistlib; d = plistlib.load(open('" + m_dir
                     + "/home/kestrin/settings.plist', 'rb')); print(" + expression + ")\" 2>&1");
    }
    CApplications* Apps()
    {
        if (!m_apps) {
            // EXPECT is used because ASSERT needs a function returning void. The fixture owns this
            // reference, so tests do not release what Apps returns.
            EXPECT_EQ(CSingletonFactoryImpl<CApplications>::New(&m_apps), S_OK);
        }
        return m_apps;
    }

    std::string m_dir;
    CApplications* m_apps = nullptr;
};

// One list of policies and the match expected from it. An empty string in an entry means that the
// key is left out of the plist.
struct QualityCase {
    std::vector<std::pair<const char*, const char*>> entries;  // GssTargetName, PSEUri
    const char* target;
    int winner;  // index of the best entry, -1 for none
    unsigned quality;
};

TEST_F(ApplicationsTest, MatchQualities)
{
    // The expected numbers are 4096, plus 4096 for each literal character and 256 for each "?",
    // less 1 for each "*". So "abcdef*" gives 4096 + 24576 - 1 = 28671, and "*" alone 4095.
    // "ample" is found inside the target and counts as if it had a star on both sides: 4096 +
    // 20480 - 2 = 24574. A leading "GVX/" does not count, letter case is ignored, and between
    // equal qualities the first entry wins.
    const QualityCase cases[] = {
        {{{"abcdef*", ""}, {"*", ""}}, "abcdefgh", 0, 4096 + 6 * 4096 - 1},
        {{{"*", ""}}, "anything", 0, 4095},
        {{{"GVX/host.example.com", ""}}, "host.example.com", 0, 4096 + 16 * 4096},
        {{{"gvx/", ""}}, "x", 0, 4095},
        {{{"ample", ""}}, "host.example.com", 0, 4096 + 5 * 4096 - 2},
        {{{"other", ""}}, "host", -1, 0},
        {{{"*", ""}, {"*", ""}}, "a", 0, 4095},
        {{{"*", ""}, {"?", ""}}, "a", 1, 4096 + 256},
        {{{"", "host*"}}, "host1", 0, 4096 + 4 * 4096 - 1},
        {{{"", ""}, {"*", ""}}, "a", 1, 4095},
        {{{"HOST", ""}}, "host", 0, 4096 + 4 * 4096},
    };
    // Every case is a list of its own in the user file, entries in order.
    std::string dict = "{'lists': {";
    // The number names the list, so the first case is read back from "lists/c0" and its entries
    // are called e0 and e1. Trailing commas are valid in a Python dictionary, so the loops need no
    // special last step.
    int n = 0;
    for (const QualityCase& c : cases) {
        dict += "'c" + std::to_string(n++) + "': {";
        for (size_t i = 0; i < c.entries.size(); ++i) {
            dict += "'e" + std::to_string(i) + "': {";
            if (*c.entries[i].first)
                dict += std::string("'GssTargetName': '") + c.entries[i].first + "', ";
            if (*c.entries[i].second)
                dict += std::string("'PSEUri': '") + c.entries[i].second + "', ";
            // Keeps the entry from being an empty dictionary when both names are left out, as in
            // the first entry of case 9.
            dict += "'other': 1}, ";
        }
        dict += "}, ";
    }
    // All lists go into one file written before the loop below opens the first policy, because the
    // plist must exist before the policies are first used.
    Plist(false, dict + "}}");
    n = 0;
    for (const QualityCase& c : cases) {
        ZELK_IPolicy* list = nullptr;
        ASSERT_EQ(ZELK_PolOpen(("lists/c" + std::to_string(n)).c_str(), &list), S_OK);
        ZELK_IPolicy* best = nullptr;
        // Starts at 1 so that the expected 0 of a list without a match has to be written by the
        // call.
        unsigned quality = 1;
        ASSERT_EQ(Apps()->GetApplPolicyByGssTargetName(c.target, list, &best, &quality), S_OK);
        EXPECT_EQ(quality, c.quality) << "case " << n;
        if (c.winner < 0) {
            EXPECT_EQ(best, nullptr) << "case " << n;
        } else {
            ASSERT_NE(best, nullptr) << "case " << n;
            // The winner comes back with a reference and is known by its entry name, so winner 1
            // must be called "e1".
            EXPECT_EQ(std::string(best->GetName()), "e" + std::to_string(c.winner)) << "case " << n;
            best->Release();
        }
        list->Release();
        ++n;
    }
}

TEST_F(ApplicationsTest, SystemAndUserPoliciesAndTheFallback)
{
    // For "host.example.com" the user's "host.exa*" has 8 literal characters and gives 4096 +
    // 32768 - 1 = 36863, against 20479 for the system's "host*". For "hostX" both sides have
    // "host*" with 20479, and the system policy wins the tie.
    Plist(true, "{'applications': {'sys1': {'GssTargetName': 'host*'}, "
                "'sysre': {'GssTargetName': 're.example', 'ReAuthentication': 1}}, "
                "'Common': {'GVX': {'GVXMode': 1}}}");
    Plist(false, "{'groups': {'user': {'applications': {'u1': {'GssTargetName': 'host*', 'GVXMode': 2}, "
                 "'u2': {'GssTargetName': 'host.exa*'}}}}}");
    CaptureTrace(4);
    struct {
        const char* target;
        const char* path;
        // Only u1 sets a GVXMode of its own, and it wins in none of the cases, so each chain has
        // to reach the 1 in the system's "Common/GVX".
        const char* chainMode;  // "GVXMode" through the chain
        bool reauth;
        const char* trace;
    } cases[] = {
        {"host.example.com", "groups/user/applications/u2", "1", false, "User policy is better than System policy!"},
        {"hostX", "applications/sys1", "1", false, "System policy is better than User policy!"},
        {"re.example.org", "applications/sysre", "1", true, "'re.example.org' shall use 'applications/sysre'"},
        {"nomatch", "/", "1", false, "Favorite is not selected"},
    };
    for (const auto& c : cases) {
        ZELK_IPolicy* policy = nullptr;
        ZELK_IPolicy* chain = nullptr;
        // Starts as the opposite of the expected value, so the check fails if the call leaves it
        // alone.
        bool reauth = !c.reauth;
        ASSERT_EQ(Apps()->GetPolicyByGssTargetName(c.target, &policy, &chain, &reauth), S_OK);
        ASSERT_NE(policy, nullptr) << c.target;
        ASSERT_NE(chain, nullptr) << c.target;
        EXPECT_EQ(std::string(policy->GetPath()), c.path) << c.target;
        EXPECT_EQ(std::to_string(chain->GetDWORD("GVXMode")), c.chainMode) << c.target;
        EXPECT_EQ(reauth, c.reauth) << c.target;
        EXPECT_GE(CountTrace(c.trace), 1u) << c.target;
        policy->Release();
        chain->Release();
    }
    // No match: "Common/GVX" alone is the chain.
    ZELK_IPolicy* chain = nullptr;
    // The policy and the flag are optional outputs: null is passed for both, and the chain still
    // arrives.
    ASSERT_EQ(Apps()->GetPolicyByGssTargetName("nomatch", nullptr, &chain, nullptr), S_OK);
    EXPECT_EQ(std::string(chain->GetPath()), "Common/GVX");
    chain->Release();
}

TEST_F(ApplicationsTest, FavouriteServesAnAllowingPolicy)
{
    // The two system policies differ in allowFavorite. The user's root holds the favourite, and it
    // is the only place with ReAuthentication, so the flag shows which policy was served.
    Plist(true, "{'applications': {'fav': {'GssTargetName': 'fav*', 'allowFavorite': 1}, "
                "'plain': {'GssTargetName': 'plain*'}}}");
    Plist(false, "{'TokenType': 'tokkeychain', 'ReAuthentication': 1}");
    CaptureTrace(3);
    // Makes the fake report the tokens of policies as available; the second half of the test
    // switches it off.
    TokenCalls::s_policyValid = true;
    ZELK_IPolicy* policy = nullptr;
    ZELK_IPolicy* chain = nullptr;
    bool reauth = false;
    ASSERT_EQ(Apps()->GetPolicyByGssTargetName("fav.example", &policy, &chain, &reauth), S_OK);
    EXPECT_EQ(std::string(policy->GetPath()), "/");
    EXPECT_NE(std::string(chain->GetPath()), "Common/GVX");  // the match's chain stays
    EXPECT_TRUE(reauth);
    EXPECT_EQ(CountTrace("Favorites are allowed, using: token of /"), 1u);
    policy->Release();
    chain->Release();

    // Without allowFavorite the match itself is served. The flag was true from the call before, so
    // false shows that it is written again and not taken from the user's root.
    ASSERT_EQ(Apps()->GetPolicyByGssTargetName("plain.example", &policy, nullptr, &reauth), S_OK);
    EXPECT_EQ(std::string(policy->GetPath()), "applications/plain");
    EXPECT_FALSE(reauth);
    policy->Release();

    // With no token available the favourite is passed over and the match is returned all the same.
    // The trace names both tokens as unavailable.
    TokenCalls::s_policyValid = false;
    ASSERT_EQ(Apps()->GetPolicyByGssTargetName("fav.example", &policy, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::string(policy->GetPath()), "applications/fav");
    EXPECT_EQ(CountTrace("Favorites are allowed, but selected token is not available: token of /"), 1u);
    EXPECT_EQ(CountTrace("Selected token is not available: token of applications/fav"), 1u);
    policy->Release();
}

TEST_F(ApplicationsTest, RememberedProfileMovesBetweenProfiles)
{
    Plist(true, "{'applications': {'a': {'GssTargetName': 'target*'}}}");
    // The token row of profile A shows the target it serves.
    CModelToken* rowA = nullptr;
    ASSERT_EQ(CModelTokens::NewTokenInfo("toksw:mem://kestrin/A", &rowA), S_OK);
    ASSERT_EQ(CModelTokens::RegisterToken(rowA), S_OK);
    // The name is put on the row by hand, so the count below shows what recording a profile does
    // to it.
    ASSERT_EQ(rowA->AddGVXName("target1"), S_OK);
    char* profile = nullptr;
    // S_FALSE means that nothing is recorded for the target, although the system pattern "target*"
    // would match it.
    EXPECT_EQ(Apps()->GetProfileByGssTargetName("target1", &profile), S_FALSE);
    ASSERT_EQ(Apps()->SetProfileForGssTargetName("A", "target1"), S_OK);
    ASSERT_EQ(Apps()->SetProfileForGssTargetName("A", "target2"), S_OK);
    ASSERT_EQ(Apps()->SetProfileForGssTargetName("A", "target1"), S_OK);  // already recorded
    // Three recordings for A leave the row with the one name it had: neither the repeated target1
    // nor target2 adds another.
    EXPECT_EQ(rowA->GetGVXNameCount(), 1u);

    // A target belongs to one profile at a time, so giving target1 to B takes its name off A's
    // token row.
    ASSERT_EQ(Apps()->SetProfileForGssTargetName("B", "target1"), S_OK);
    EXPECT_EQ(rowA->GetGVXNameCount(), 0u);
    static_cast<ZELK::PSESVC::IGUIModelToken*>(rowA)->Release();
    ASSERT_EQ(Apps()->GetProfileByGssTargetName("target1", &profile), S_OK);
    EXPECT_STREQ(profile, "B");
    sec_free(profile);
    EXPECT_EQ(Apps()->GetProfileByGssTargetName("TARGET1", &profile), S_FALSE);  // targets are exact

    // The remembered profile becomes an in-memory policy at "/".
    ZELK_IPolicy* policy = nullptr;
    ZELK_IPolicy* chain = nullptr;
    // The system policy "target*" matches target1 as well, yet the remembered profile B is what
    // the call returns.
    ASSERT_EQ(Apps()->GetPolicyByGssTargetName("target1", &policy, &chain, nullptr), S_OK);
    EXPECT_EQ(Text(policy, "Profile"), "B");
    EXPECT_EQ(std::string(chain->GetPath()).find("Common/GVX"), std::string::npos);
    policy->Release();
    chain->Release();

    // Dropping a profile in another case drops every row of it.
    ASSERT_EQ(Apps()->SetProfileForGssTargetName("a", nullptr), S_OK);
    EXPECT_EQ(Apps()->GetProfileByGssTargetName("target2", &profile), S_FALSE);
    ASSERT_EQ(Apps()->GetProfileByGssTargetName("target1", &profile), S_OK);
    EXPECT_STREQ(profile, "B");
    sec_free(profile);
}

TEST_F(ApplicationsTest, UseForAppRoundTripsPerKind)
{
    Plist(true, "{'applications': {'locked': {'GssTargetName': 'x', 'TokenType': 'kerberos'}}}");
    struct {
        const char* uri;
        const char* type;
        const char* profile;
    } kinds[] = {
        {"tokcapi:store/1", "tokcapi", ""},
        {"tokkeychain:login", "tokkeychain", ""},
        {"tokp11:slot", "tokp11", ""},
        {"toktcos:card", "toktcos", ""},
        {"toksw:mem://kestrin/Work", "kestrin", "Work"},
        {"kerberos:", "kerberos", ""},
        {"eom:", "eom", ""},
    };
    for (const auto& k : kinds) {
        // Each pass writes to the same application, so it also checks that the old assignment is
        // replaced: the profile "Work" has to be gone when "kerberos:" follows.
        ASSERT_EQ(Apps()->UseForApp("groups/user/applications/app", nullptr, k.uri), S_OK) << k.uri;
        ZELK_IPolicy* policy = nullptr;
        ASSERT_EQ(ZELK_PolOpen("groups/user/applications/app", &policy), S_OK);
        EXPECT_EQ(Text(policy, "TokenType"), k.type) << k.uri;
        EXPECT_EQ(Text(policy, "Profile"), k.profile) << k.uri;
        // The application did not exist before, and assigning a credential gives it the pattern
        // "*".
        EXPECT_EQ(Text(policy, "GssTargetName"), "*") << k.uri;
        policy->Release();
        // Token URIs of the keychain kinds need a certificate's fingerprint to be selected.
        bool selects =
            k.type == std::string("kestrin") || k.type == std::string("kerberos") || k.type == std::string("eom");
        EXPECT_EQ(Apps()->IsUsedForApp("groups/user/applications/app", nullptr, k.uri), selects ? S_OK : S_FALSE)
            << k.uri;
    }
    EXPECT_EQ(UserValue("d['groups']['user']['applications']['app']['TokenType']"), "eom");
    // An unknown scheme is refused before anything changes: the file still holds "eom" from the
    // last pass above.
    EXPECT_EQ(Apps()->UseForApp("groups/user/applications/app", nullptr, "https://other"), E_FAIL);
    EXPECT_EQ(UserValue("d['groups']['user']['applications']['app']['TokenType']"), "eom");
    // The comparison ignores the case of the URI.
    EXPECT_EQ(Apps()->IsUsedForApp("groups/user/applications/app", nullptr, "EOM:"), S_OK);
    EXPECT_EQ(Apps()->IsUsedForApp("groups/user/applications/app", nullptr, "kerberos:"), S_FALSE);

    // The root keeps its pattern; a cleared assignment removes the credential.
    ASSERT_EQ(Apps()->UseForApp(nullptr, nullptr, "kerberos:"), S_OK);
    EXPECT_EQ(UserValue("d.get('GssTargetName')"), "None");
    EXPECT_EQ(Apps()->IsUsedForApp(nullptr, nullptr, "kerberos:"), S_OK);
    ASSERT_EQ(Apps()->UseForApp(nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Apps()->IsUsedForApp(nullptr, nullptr, "kerberos:"), S_FALSE);

    // A system policy cannot be changed by the user.
    Apps()->UseForApp("applications/locked", nullptr, "eom:");
    ZELK_IPolicy* locked = nullptr;
    ASSERT_EQ(ZELK_PolOpen("applications/locked", &locked), S_OK);
    EXPECT_EQ(Text(locked, "TokenType"), "kerberos");
    locked->Release();
}

TEST_F(ApplicationsTest, OwnCertificateAssignmentCarriesItsFingerprint)
{
    std::string dir = m_dir + "/pki";
    std::filesystem::create_directories(dir);
    // Two self-signed certificates are made so that one can have an own-certificate row and the
    // other none.
    for (const char* n : {"one", "two"})
        ASSERT_EQ(Shell("cd " + dir
                        + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                          "-subj /CN="
                        + n + " -keyout " + n + ".key -outform DER -out " + n
                        + ".der >/dev/null 2>&1 "
                          "&& echo ok"),
                  "ok");
    const SEC_TYPE_TABLE* certificates = SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate);
    Certificate* certs[2] = {};
    int i = 0;
    for (const char* n : {"one", "two"}) {
        std::ifstream in(dir + "/" + n + ".der", std::ios::binary);
        std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The bytes are not copied here: they point into der, which has to live until decode
        // returns.
        OctetString bytes {der.size(), reinterpret_cast<unsigned char*>(der.data())};
        void* c = nullptr;
        ASSERT_EQ(certificates->decode(&bytes, &c), S_OK);
        certs[i++] = static_cast<Certificate*>(c);
    }
    std::string fingerprint = Shell("openssl x509 -inform DER -in " + dir + "/one.der -noout -fingerprint -sha1");
    // openssl prints a label, "=" and pairs of hex digits with colons. Cutting at "=" and erasing
    // the colons turns "AB:CD" into "ABCD", the form expected in the plist.
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    std::erase(fingerprint, ':');

    PersonalCertificateInfo one {};
    one.tokenName = const_cast<char*>("tokkeychain:login");
    one.keyId = const_cast<char*>("k1");
    one.certificate = certs[0];
    // Shares token and key with the first and differs only in its certificate, so only the
    // fingerprint can tell them apart.
    PersonalCertificateInfo two = one;
    two.certificate = certs[1];
    CModelOwnCerts* own = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelOwnCerts>::New(&own), S_OK);
    // Only the first certificate gets a row, which the last assignment of this test depends on.
    ASSERT_EQ(own->AddCert(&one, "tokkeychain:login", nullptr, false), S_OK);
    static_cast<ZELK::PSESVC::IGUIModelOwnCerts*>(own)->Release();

    // No URI is passed, so the type "tokkeychain" has to come from the certificate's token.
    ASSERT_EQ(Apps()->UseForApp("groups/user/applications/mail", &one, nullptr), S_OK);
    EXPECT_EQ(UserValue("d['groups']['user']['applications']['mail']['CertFingerprint']"), fingerprint);
    EXPECT_EQ(UserValue("d['groups']['user']['applications']['mail']['TokenType']"), "tokkeychain");
    EXPECT_EQ(Apps()->IsUsedForApp("groups/user/applications/mail", &one, nullptr), S_OK);
    // Same token and key but another certificate, so it does not count as assigned. The token URI
    // alone does not select it either.
    EXPECT_EQ(Apps()->IsUsedForApp("groups/user/applications/mail", &two, nullptr), S_FALSE);
    EXPECT_EQ(Apps()->IsUsedForApp("groups/user/applications/mail", nullptr, "tokkeychain:login"), S_FALSE);

    // A certificate no own-certificate row shows is assigned by its token URI alone.
    ASSERT_EQ(Apps()->UseForApp("groups/user/applications/mail", &two, "tokp11:slot"), S_OK);
    EXPECT_EQ(UserValue("d['groups']['user']['applications']['mail'].get('CertFingerprint')"), "None");
    EXPECT_EQ(UserValue("d['groups']['user']['applications']['mail']['TokenType']"), "tokp11");
    for (Certificate* c : certs)
        c->Release();
}

TEST_F(ApplicationsTest, KestrinTypeIsCaseSensitive)
{
    // The stored type has to be exactly "kestrin", so entry k is not recognised. The URI is
    // looser: for entry l its scheme, host and profile match in any case.
    Plist(false, "{'groups': {'user': {'applications': {'k': {'TokenType': 'Kestrin', 'Profile': 'P'}, "
                 "'l': {'TokenType': 'kestrin', 'Profile': 'P'}}}}}");
    EXPECT_EQ(Apps()->IsUsedForApp("groups/user/applications/k", nullptr, "toksw:mem://kestrin/P"), S_FALSE);
    EXPECT_EQ(Apps()->IsUsedForApp("groups/user/applications/l", nullptr, "TOKSW:MEM://KESTRIN/p"), S_OK);
}

TEST_F(ApplicationsTest, EqualTargetNames)
{
    // Two names are equal when they are the same text or when their common names agree after one
    // leading "QEV/" is taken off. So "CN=QEV/server, O=X" equals "CN=server", but "CN=QEV/QEV/a"
    // leaves "QEV/a", which is not "a". An empty common name equals nothing, and neither does a
    // null pointer here.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"server", "server", true},
        {"CN=server", "CN=QEV/server", true},
        {"CN=QEV/server, O=X", "CN=server", true},
        {"CN=QEV/server", "CN=QEV/server2", false},
        {"CN=QEV/a", "CN=QEV/QEV/a", false},
        {"CN=server", "CN=Server", false},
        {"server", "CN=QEV/server", false},
        {"O=no common name", "CN=QEV/", false},
        {"CN=", "CN=QEV/", false},
        {"", "", true},
        {nullptr, "x", false},
    };
    // Null names are printed as "<null>", since a null character pointer must not be streamed.
    for (const auto& c : cases)
        EXPECT_EQ(CApplications::IsEqualGssTargetName(c.a, c.b), c.equal)
            << (c.a ? c.a : "<null>") << " / " << (c.b ? c.b : "<null>");
}

}  // namespace
}  // namespace kestrin::service::test

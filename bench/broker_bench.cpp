// One connection decision beside a plain peer, in the same run, at N = 100
// and N = 1,000 user application policies (the match in the last sub-key)
// and 200 own certificates of which one passes the issuer restriction: the
// policy side alone (the application policy and the candidate list), and the
// whole decision through the connection broker ("ConnectionStart",
// "GetCredentials" choosing that one certificate without a dialog,
// "ConnectionClosed"). The peer is a bare loop of String_MatchQuality over
// the N patterns and OpenSSL's X509_check_issued over the 200 certificates.
// After the table it prints the growth from 100 to 1,000 policies, ours /
// peer, and the growth of a freshly started runtime's first decision from
// 100 to 3,000 policies.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/applications.h"
#include "core/gss_connections.h"
#include "core/model_filter_certs.h"
#include "core/tests/fakes/fake_broker_tokens.h"
#include "model/model_clients.h"
#include "model/model_owncerts.h"
#include "ratio_reporter.h"
#include "zelk_alloc.h"
#include "zelk_holders.h"
#include "zelk_module.h"
#include "zelk_policy_client.h"
#include "zelk_resloader.h"
#include "zelk_secattribute.h"
#include "zelk_strings.h"

ZELK_RESLOADER_CLIENT_BINDING();
ZELK_POLICY_CLIENT_BINDING();

namespace ZELK::PSESVC {

// No token manager's tokens in the benchmark: rows keep their own verb only.
HRESULT CModelOwnCertsBase::FindToken(const char*, CToken** out)
{
    *out = nullptr;
    // S_FALSE is not negative, so a caller that tests only for failure goes on; the null written
    // to `out` is what tells it that there is no token.
    return S_FALSE;
}

}  // namespace ZELK::PSESVC

namespace {

using namespace ZELK::PSESVC;

// The certificate at index 199 is the one issued by "Wanted CA"; the other 199 are there to be
// filtered out.
constexpr int kCertificates = 200;
// Of the benchmark's patterns only "*.target.example" covers this host; the "appN.example.com"
// ones do not. Changing it means changing the wildcard in `Pattern` and in the script that
// `Config` writes.
constexpr const char* kTarget = "srv.target.example";

// The peer's copy of the patterns that `Config` puts in the policy file: for a count of 100,
// indexes 0 to 98 give "app0.example.com" to "app98.example.com" and index 99 gives the wildcard.
// The two must stay alike, or ours and the peer no longer work on the same input.
std::string Pattern(int i, int count)
{
    return i == count - 1 ? "*.target.example" : "app" + std::to_string(i) + ".example.com";
}

// The start time reader that BM_Ours_Connection installs answers 1 whatever the pid, so that start
// time does not depend on a process of this number running.
constexpr unsigned kBenchPid = 4343;

// The caller owns the result. The lengths of -1 let OpenSSL measure the string and append the
// entry at the end of the name.
X509_NAME* Name(const char* cn)
{
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return name;
}

// 200 certificates under two issuers; only the last is issued by "Wanted CA".
struct Pki {
    // One key is the public key of every certificate and signs them all, so the issuer's name
    // alone tells the two issuers apart. It is initialised ahead of the constructor's body, which
    // already signs with it.
    EVP_PKEY* issuerKey = EVP_EC_gen("P-256");
    X509* wanted = nullptr;
    std::vector<X509*> leaves;
    // The encoded form of `leaves`, index by index. The benchmarks decode from pointers into these
    // buffers, so they have to stay in place while a decode runs.
    std::vector<std::vector<unsigned char>> der;

    // Returns a certificate the caller owns. The setters copy the names and take their own
    // reference to the key, which is why both names are freed here and one key can serve every
    // call.
    X509* Issue(const char* subject, const char* issuer, int serial)
    {
        X509* x = X509_new();
        // X.509 versions count from zero: 2 means a version 3 certificate.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        // Valid for 86400 seconds, one day from the moment it is made; the certificates are made
        // anew in each process, so they do not go stale between runs.
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME* s = Name(subject);
        X509_NAME* i = Name(issuer);
        X509_set_subject_name(x, s);
        X509_set_issuer_name(x, i);
        X509_NAME_free(s);
        X509_NAME_free(i);
        X509_set_pubkey(x, issuerKey);
        // The signature covers the fields set above, so signing has to stay the last step.
        X509_sign(x, issuerKey, EVP_sha256());
        return x;
    }
    Pki()
    {
        wanted = Issue("Wanted CA", "Wanted CA", 1);
        for (int i = 0; i < kCertificates; ++i) {
            std::string cn = "User " + std::to_string(i);
            // Serials start at 2 because the issuer has 1: index 0 becomes "User 0" with serial 2
            // under "Other CA", and index 199 "User 199" with serial 201 under "Wanted CA".
            X509* leaf = Issue(cn.c_str(), i == kCertificates - 1 ? "Wanted CA" : "Other CA", i + 2);
            leaves.push_back(leaf);
            // Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied
            // into `der` and the buffer goes back through OPENSSL_free.
            unsigned char* buffer = nullptr;
            int n = i2d_X509(leaf, &buffer);
            der.emplace_back(buffer, buffer + n);
            OPENSSL_free(buffer);
        }
    }
};

// Built on the first call and kept until the process ends, so the key and the 201 signatures are
// paid for once. The benchmarks call it before their timed loops; a first call inside one would be
// measured with it.
Pki& GetPki()
{
    static Pki pki;
    return pki;
}

// Temporary configuration folders with N user application policies.
class Config {
public:
    // Writes a Python script that makes the property list, runs it, and points the XDG variables
    // at the new folders. The variables belong to the whole process, so callers make a Config
    // before ZELK_Initialize and keep it until after ZELK_Finalize.
    explicit Config(int count)
    {
        // mkdtemp writes the name it chose over the X's, so this must be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/zelkbench-XXXXXX";
        m_dir = mkdtemp(pattern);
        std::filesystem::create_directories(m_dir + "/home/kestrin");
        std::filesystem::create_directories(m_dir + "/etc");
        std::string script = m_dir + "/make.py";
        // For 3000, the loop writes app0 to app2999, then app2999 gets the wildcard; assigning to
        // an existing key keeps its place. sort_keys=False matters: sorted as text, "app999" would
        // come after "app2999" and the match would no longer sit in the last sub-key.
        std::ofstream(script) << "import plistlib\napps = {}\nfor i in range(" << count
                              << "):\n    apps['app%d' % i] = {'GssTargetName': 'app%d.example.com' % i}\n"
                              << "apps['app" << count - 1 << "'] = {'GssTargetName': '*.target.example'}\n"
                              << "plistlib.dump({'groups': {'user': {'applications': apps}}}, open('" << m_dir
                              << "/home/kestrin/settings.plist', 'wb'), sort_keys=False)\n";
        // The temporary stream above is closed at the end of its statement, so the script is
        // complete on disk when python3 reads it. An exit status other than 0, for instance
        // without python3, leaves `ok()` false.
        m_ok = std::system(("python3 " + script).c_str()) == 0;
        setenv("XDG_CONFIG_HOME", (m_dir + "/home").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_dir + "/etc").c_str(), 1);
    }
    ~Config()
    {
        // With an error code, remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    bool ok() const { return m_ok; }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
    bool m_ok = false;
};

// Fills the certificate model and builds a set of one issuer name outside the timing; each
// iteration then looks the policy up and builds the filtered candidate list from it.
void BM_Ours_Decision(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    Config config(count);
    if (!config.ok() || ZELK_Initialize() < 0) {
        state.SkipWithError("no configuration or runtime");
        return;
    }
    {
        CModelOwnCerts* own = nullptr;
        CSingletonFactoryImpl<CModelOwnCerts>::New(&own);
        const SEC_TYPE_TABLE* certificates = SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate);
        const SEC_TYPE_TABLE* names = SEC_TypeTable(fptr__common_types, SEC_TYPE_DName);
        for (int i = 0; i < kCertificates; ++i) {
            OctetString bytes {GetPki().der[i].size(), GetPki().der[i].data()};
            void* certificate = nullptr;
            certificates->decode(&bytes, &certificate);
            std::string uri = "tokkeychain:" + std::to_string(i);
            PersonalCertificateInfo info {};
            info.tokenName = uri.data();
            info.certificate = static_cast<Certificate*>(certificate);
            own->AddCert(&info, uri.c_str(), nullptr, false);
            static_cast<Certificate*>(certificate)->Release();
        }
        // The loop passes no certificate list to ModelFilterCerts::New yet expects a candidate
        // from it, so the filled model must still be reachable after this reference is gone.
        static_cast<IGUIModelOwnCerts*>(own)->Release();
        DName* wanted = nullptr;
        static_cast<const SEC_DNAME_TYPE_TABLE*>(names)->from_text("CN=Wanted CA", &wanted);
        SET_OF_DName* issuers = nullptr;
        SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_DName)->new_node(reinterpret_cast<void**>(&issuers));
        // The name now belongs to the set: it goes when the set is freed after the loop and is not
        // freed by itself.
        issuers->element = wanted;

        CApplications* applications = nullptr;
        CSingletonFactoryImpl<CApplications>::New(&applications);
        for (auto _ : state) {
            ZELK_IPolicy* policy = nullptr;
            applications->GetPolicyByGssTargetName(kTarget, &policy, nullptr, nullptr);
            IGUIModelContainer* candidates = nullptr;
            ModelFilterCerts::New(policy, issuers, &candidates);
            // The 199 certificates under "Other CA" must drop out. Any other count means the
            // restriction did not work as meant, and the run ends with an error instead of a
            // misleading time.
            if (candidates == nullptr || candidates->GetElementCount() != 1) {
                state.SkipWithError("not exactly one candidate");
                break;
            }
            candidates->Release();
            // A policy's name is its key in the property list, so with 1000 policies the answer
            // must be "app999". The null test comes first because the name is read through the
            // pointer.
            if (policy == nullptr || std::string(policy->GetName()) != "app" + std::to_string(count - 1)) {
                state.SkipWithError("the last policy did not match");
                break;
            }
            policy->Release();
        }
        static_cast<IUnknown*>(applications)->Release();
        SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_DName)->free(issuers);
    }
    ZELK_Finalize();
}
BENCHMARK(BM_Ours_Decision)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The first decision of a freshly started runtime (its start and end not
// timed): the policy file is loaded and its application policies walked by
// index once. Linear in N.
void BM_Ours_FirstDecision(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    Config config(count);
    if (!config.ok()) {
        state.SkipWithError("no configuration");
        return;
    }
    for (auto _ : state) {
        // The runtime is started afresh in each iteration, so that no decision profits from what
        // an earlier one loaded; the policy file itself is written once, before the loop.
        state.PauseTiming();
        if (ZELK_Initialize() < 0) {
            state.SkipWithError("the runtime did not start");
            break;
        }
        state.ResumeTiming();
        CApplications* applications = nullptr;
        CSingletonFactoryImpl<CApplications>::New(&applications);
        ZELK_IPolicy* policy = nullptr;
        applications->GetPolicyByGssTargetName(kTarget, &policy, nullptr, nullptr);
        // The name is compared while the policy is still held, but the result is acted on only
        // after ZELK_Finalize, so a mismatch also leaves the runtime shut down.
        bool matched = policy != nullptr && std::string(policy->GetName()) == "app" + std::to_string(count - 1);
        if (policy != nullptr)
            policy->Release();
        static_cast<IUnknown*>(applications)->Release();
        state.PauseTiming();
        ZELK_Finalize();
        // The timer has to be running again here: the next iteration begins with PauseTiming,
        // which expects a running timer.
        state.ResumeTiming();
        if (!matched) {
            state.SkipWithError("the last policy did not match");
            break;
        }
    }
}
BENCHMARK(BM_Ours_FirstDecision)->Arg(100)->Arg(3000)->Unit(benchmark::kMillisecond);

// The attribute chains of one connection action: values borrowed, answers
// freed through their type's table.
struct Action {
    std::vector<SECAttribute> in;
    std::vector<SECAttribute> out;
    // Storage for the connection number that an input entry points at; it lives in the action so
    // that it lasts as long as the chain.
    int32_t connection = 0;

    // The sizes are final from here on: `Link` stores pointers between elements, which a growing
    // vector would leave dangling.
    Action(size_t inCount, size_t outCount) : in(inCount), out(outCount) {}
    ~Action()
    {
        for (SECAttribute& entry : out)
            if (entry.owned && entry.value != nullptr) {
                // A certificate info refers to further objects, so its type's own free has to take
                // it apart; the other answers asked for here, an int and a String, are released as
                // plain blocks. Entries of `in` are not touched, since their values are borrowed.
                if (entry.type == SEC_TypeTable(fptr__common_types, SEC_TYPE_PersonalCertificateInfo))
                    entry.type->free(entry.value);
                else
                    sec_free(entry.value);
            }
    }
    // DoGssAction is handed only the first entry and reaches the others through `next`: three
    // inputs become 0 to 1 and 1 to 2. Writing the bound as `i + 1 < size()` also keeps an empty
    // chain from wrapping below zero.
    void Link()
    {
        for (size_t i = 0; i + 1 < in.size(); ++i)
            in[i].next = &in[i + 1];
        for (size_t i = 0; i + 1 < out.size(); ++i)
            out[i].next = &out[i + 1];
    }
    // For an answer the value is passed as null, and the id and type say what is being asked for.
    static void Set(SECAttribute& entry, uint32_t id, unsigned int type, void* value)
    {
        entry.id = id;
        entry.type = SEC_TypeTable(fptr__common_types, type);
        entry.value = value;
    }
};

// The whole decision of one connection through the broker.
void BM_Ours_Connection(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    Config config(count);
    if (!config.ok() || ZELK_Initialize() < 0) {
        state.SkipWithError("no configuration or runtime");
        return;
    }
    {
        Pki& pki = GetPki();
        CModelOwnCerts* own = nullptr;
        CSingletonFactoryImpl<CModelOwnCerts>::New(&own);
        const SEC_TYPE_TABLE* certificates = SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate);
        std::vector<std::string> uris;
        for (int i = 0; i < kCertificates; ++i)
            uris.push_back("tokkeychain:" + std::to_string(i));
        // Stops one short: index 199, the certificate that passes, is left out here and comes from
        // the fake token below.
        for (int i = 0; i + 1 < kCertificates; ++i) {
            OctetString bytes {pki.der[i].size(), pki.der[i].data()};
            void* certificate = nullptr;
            certificates->decode(&bytes, &certificate);
            PersonalCertificateInfo info {};
            info.tokenName = uris[i].data();
            info.certificate = static_cast<Certificate*>(certificate);
            own->AddCert(&info, uris[i].c_str(), nullptr, false);
            static_cast<Certificate*>(certificate)->Release();
        }
        static_cast<IGUIModelOwnCerts*>(own)->Release();
        // The one certificate that passes belongs to a token with its key.
        const std::string der = config.dir() + "/wanted.der";
        const std::string key = config.dir() + "/wanted.pem";
        std::ofstream(der, std::ios::binary)
            .write(reinterpret_cast<const char*>(pki.der.back().data()), static_cast<long>(pki.der.back().size()));
        if (FILE* file = std::fopen(key.c_str(), "w")) {
            // `Issue` gives every certificate this key's public half, so it is the matching
            // private key for the last leaf too. It is written without a passphrase, into the
            // folder that `Config` removes.
            PEM_write_PrivateKey(file, pki.issuerKey, nullptr, nullptr, 0, nullptr, nullptr);
            std::fclose(file);
        }
        kestrin::service::test::BrokerTokens::Add(uris.back(), der, key);
        kestrin::service::test::BrokerTokens::SetFallbackURIs(uris);
        CModelClients::SetStartTimeReader([](unsigned) -> uint64_t { return 1; });
        CModelClients::ClientConnect("/usr/bin/bench", kBenchPid);
        CModelClients::ClientActive("/usr/bin/bench", kBenchPid);

        const auto* names = static_cast<const SEC_DNAME_TYPE_TABLE*>(SEC_TypeTable(fptr__common_types, SEC_TYPE_DName));
        // Both chains of every iteration borrow this name, so it is freed only after the loop.
        DName* target = nullptr;
        names->from_text((std::string("CN=") + kTarget).c_str(), &target);
        DName* wanted = nullptr;
        names->from_text("CN=Wanted CA", &wanted);
        SET_OF_DName* issuers = nullptr;
        SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_DName)->new_node(reinterpret_cast<void**>(&issuers));
        issuers->element = wanted;

        CGssConnections* broker = nullptr;
        CSingletonFactoryImpl<CGssConnections>::New(&broker);
        for (auto _ : state) {
            // Made anew in each iteration, so the answers are freed at its end and that cost is
            // part of the measured time.
            Action start(1, 2);
            Action::Set(start.in[0], SEC_ATTR_TARGET_NAME, SEC_TYPE_DName, target);
            Action::Set(start.out[0], SEC_ATTR_CONNECTION, SEC_TYPE_int, nullptr);
            Action::Set(start.out[1], SEC_ATTR_CONNECTION_CONFIG, SEC_TYPE_String, nullptr);
            start.Link();
            broker->DoGssAction("ConnectionStart", start.in.data(), start.out.data());
            Action credentials(3, 2);
            // Ties the steps together: the number that "ConnectionStart" answered is the input of
            // the next two actions.
            credentials.connection = SECAttributeArray_GetInteger(start.out.data(), SEC_ATTR_CONNECTION);
            Action::Set(credentials.in[0], SEC_ATTR_CONNECTION, SEC_TYPE_int, &credentials.connection);
            Action::Set(credentials.in[1], SEC_ATTR_TARGET_NAME, SEC_TYPE_DName, target);
            Action::Set(credentials.in[2], SEC_ATTR_ROOT_ISSUERS, SEC_TYPE_SET_OF_DName, issuers);
            Action::Set(credentials.out[0], SEC_ATTR_CREDENTIAL, SEC_TYPE_PersonalCertificateInfo, nullptr);
            Action::Set(credentials.out[1], SEC_ATTR_CREDENTIAL_TEMP_KEYS, SEC_TYPE_int, nullptr);
            credentials.Link();
            broker->DoGssAction("GetCredentials", credentials.in.data(), credentials.out.data());
            const auto* chosen = static_cast<const PersonalCertificateInfo*>(credentials.out[0].value);
            // The expected choice is "tokkeychain:199".
            if (chosen == nullptr || uris.back() != chosen->tokenName) {
                state.SkipWithError("the one passing certificate was not chosen");
                break;
            }
            // Reuses the input chain, whose first entry is the connection number, and asks for no
            // answer. Closing here keeps connections from piling up over the iterations.
            broker->DoGssAction("ConnectionClosed", credentials.in.data(), nullptr);
        }
        static_cast<IUnknown*>(broker)->Release();
        SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_DName)->free(issuers);
        names->free(target);
        CModelClients::ClientDisconnect("/usr/bin/bench", kBenchPid);
        kestrin::service::test::BrokerTokens::Clear();
    }
    ZELK_Finalize();
}
BENCHMARK(BM_Ours_Connection)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Needs no `Config`, because its patterns come straight from `Pattern`.
void BM_Peer_Decision(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    if (ZELK_Initialize() < 0) {
        state.SkipWithError("the runtime did not start");
        return;
    }
    std::vector<std::string> patterns;
    for (int i = 0; i < count; ++i)
        patterns.push_back(Pattern(i, count));
    Pki& pki = GetPki();
    for (auto _ : state) {
        unsigned best = 0;
        // Every pattern is scored without stopping early, so one iteration costs exactly N
        // matches.
        for (const std::string& p : patterns) {
            unsigned q = String_MatchQuality(kTarget, p.c_str());
            if (q > best)
                best = q;
        }
        // X509_check_issued compares names and extensions and does not verify the signature, so
        // this is a cheap baseline; it counts 1, for the last leaf.
        int issued = 0;
        for (X509* leaf : pki.leaves)
            issued += X509_check_issued(pki.wanted, leaf) == X509_V_OK;
        // Without these the compiler could drop both loops, as nothing else uses their results.
        benchmark::DoNotOptimize(best);
        benchmark::DoNotOptimize(issued);
    }
    ZELK_Finalize();
}
BENCHMARK(BM_Peer_Decision)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    // Each row divides the first benchmark's time by the second's. The texts must equal the
    // registered function name and its Arg, so a changed Arg has to be changed here too. In the
    // last row the policies grow 30-fold, so a goal of 35 leaves linear growth a little room.
    kestrin::bench::RatioReporter reporter({
        {"1000 / 100 policies (ours)", "BM_Ours_Decision/1000", "BM_Ours_Decision/100"},
        {"ours / peer at 1000 policies", "BM_Ours_Decision/1000", "BM_Peer_Decision/1000"},
        {"1000 / 100 policies (connection)", "BM_Ours_Connection/1000", "BM_Ours_Connection/100"},
        {"connection / peer at 1000 policies", "BM_Ours_Connection/1000", "BM_Peer_Decision/1000"},
        {"first decision, 3000 / 100 policies (goal <= 35)", "BM_Ours_FirstDecision/3000", "BM_Ours_FirstDecision/100"},
    });
    return kestrin::bench::RunWithRatios(argc, argv, reporter);
}

// Signing through the crypto library's keychain private-key object (RSA-2048
// and P-256, a SHA-256 digest) beside EVP_PKEY_sign with the same key, and
// opening plus login of the PSE file "pse.zip" beside PKCS12_parse of the
// same file, in the same run. The key store and the PSE folder live in a
// temporary XDG_DATA_HOME. The ratios (ours / OpenSSL) close the output.
//   bench_keychain_sign [--beside=<another build's libqevcrypto.so>] [benchmark flags]
// With --beside, the same signatures through that build's crypto library,
// loaded into this process beside ours with the same key store, and the
// ratios ours / that build's (a tree before a change, say).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keystore.h"
#include "qev_pse.h"
#include "qev_token.h"
#include "ratio_reporter.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr const char* kPassword = "secret";

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// The other build's crypto library (--beside), empty without one.
std::string s_beside;

// The handle is never closed, so the returned function list stays usable until the process ends.
// RTLD_LOCAL keeps this library's symbols out of the global scope, so two builds loaded side by
// side do not resolve to each other's functions.
SEC_FUNCTION_LIST* LoadLibrary(const std::string& file)
{
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed dlopen leaves getList null, so the one test below covers a missing file, a missing
    // symbol and a failing call.
    auto getList = handle ? reinterpret_cast<CRYPTOLIB_GET_F_LIST_FN>(dlsym(handle, "cryptolib_get_f_list")) : nullptr;
    SEC_FUNCTION_LIST* l = nullptr;
    if (getList == nullptr || getList(0, nullptr, &l, nullptr, "", 0) != S_OK)
        Fail(("the crypto library " + file + " cannot be loaded").c_str());
    return l;
}

SEC_FUNCTION_LIST* Library()
{
    static SEC_FUNCTION_LIST* list = [] {
        char path[PATH_MAX];
        // readlink adds no terminating zero, so the string below is built from the returned
        // length.
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        std::string folder = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("./x");
        // Cuts the program's name off: /b/bin/bench becomes /b/bin, and the library is looked for
        // at /b/bin/../lib. The fallback "./x" becomes "." in the same way.
        folder = folder.substr(0, folder.rfind('/'));
        return LoadLibrary(folder + "/../lib/libqevcrypto.so");
    }();
    return list;
}

// Takes the library as a parameter so that the same lookup serves our build and the --beside one.
const SEC_PSE_TABLE* PseTableOf(SEC_FUNCTION_LIST* library)
{
    API_COMMON* table = nullptr;
    if (library->get_api(nullptr, "SEC_PSE_1", &table) != S_OK)
        Fail("no SEC_PSE_1");
    return ZELK_ApiCast<SEC_PSE_TABLE>(table);
}

const SEC_PSE_TABLE* PseTable()
{
    return PseTableOf(Library());
}

// A self-signed certificate of the key, and both in a PKCS#12 file.
Bytes Pkcs12Of(EVP_PKEY* key, const char* name, Bytes* certificate)
{
    X509* x509 = X509_new();
    X509_set_version(x509, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
    X509_NAME* subject = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(x509, subject);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, key);
    X509_sign(x509, key, EVP_sha256());
    unsigned char* der = nullptr;
    int length = i2d_X509(x509, &der);
    certificate->assign(der, der + length);
    OPENSSL_free(der);
    PKCS12* p12 = PKCS12_create(kPassword, name, key, x509, nullptr, 0, 0, 0, 0, 0);
    // Has to be null again: with the old value i2d_PKCS12 would write into the buffer just freed
    // instead of allocating a new one.
    der = nullptr;
    length = i2d_PKCS12(p12, &der);
    Bytes file(der, der + length);
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(x509);
    return file;
}

std::string Hex(const unsigned char* bytes, size_t length)
{
    std::string s;
    // Two digits and the terminating zero; the %02x keeps the leading zero, so 0x0a gives "0a" and
    // each byte takes two characters.
    char digits[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        s += digits;
    }
    return s;
}

// The identity's private-key object of one crypto library.
struct KeyObject {
    SecSlot* slot = nullptr;
    SecToken* token = nullptr;
    TokenObjectPrivateKey* object = nullptr;

    // Goes from the slot name to the slot, from there to its token, and asks the token for its
    // private keys. The three pointers are kept as members because Release() has to drop each of
    // them.
    void Open(const SEC_PSE_TABLE* table, const std::string& slotName)
    {
        TokenObject* found = nullptr;
        // Goes in as 1, the room for a single pointer in found, and has to come back as 1; a token
        // without a key object ends the program.
        unsigned long count = 1;
        if (table->getSlot(&slot, slotName.c_str()) != S_OK || slot->getToken(&token) != S_OK
            || token->getObjects(&found, &count, TOKEN_OBJECT_PRIVATE_KEY, nullptr, nullptr) != S_OK || count != 1) {
            Fail("no keychain key object");
        }
        // The cast rests on the TOKEN_OBJECT_PRIVATE_KEY filter in the call above.
        object = reinterpret_cast<TokenObjectPrivateKey*>(found);
    }
    // Releases in the reverse order of Open(). The null tests let it run on an object that was
    // never opened, as "before" is without --beside.
    void Release()
    {
        if (object != nullptr)
            object->Release();
        if (token != nullptr)
            token->Release();
        if (slot != nullptr)
            slot->Release();
    }
};

// Points into itself once Add() has filled it: algorithm refers to oid, and oid to the bytes in
// oidBytes. A copy would still point at the source's members, so the entries are used by
// reference, in place in the map.
struct Identity {
    EVP_PKEY* key = nullptr;
    Bytes p12;
    KeyObject ours;
    KeyObject before;  // through the --beside library
    AlgId algorithm {};
    ObjId oid {};
    Bytes oidBytes;
};

struct Fixture {
    Fixture()
    {
        char tmpl[] = "/tmp/qevbench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            Fail("no temporary folder");
        home = tmpl;
        // Must come before the store is opened and before Add() opens a key object through the
        // crypto library, since both have to see the same temporary store.
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        std::unique_ptr<kestrin::keystore::KeyStore> store;
        if (kestrin::keystore::KeyStore::Open({}, &store) != S_OK)
            Fail("no key store");
        Add(store.get(), "rsa", EVP_RSA_gen(2048), {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b});
        Add(store.get(), "ec", EVP_EC_gen("P-256"), {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02});
        // 9 is the length of "benchmark" without its terminating zero. All the signing benchmarks
        // sign this one digest.
        SHA256(reinterpret_cast<const unsigned char*>("benchmark"), 9, digest);
        // The stream below creates the file but not its folder.
        std::filesystem::create_directories(home + "/kestrin");
        // The PSE file is the RSA identity's PKCS#12, so kPassword opens it. The copy in memory is
        // what the OpenSSL side parses.
        pseFile = identities["rsa"].p12;
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before a benchmark opens it.
        std::ofstream(home + "/kestrin/pse.zip", std::ios::binary)
            .write(reinterpret_cast<const char*>(pseFile.data()), static_cast<std::streamsize>(pseFile.size()));
    }
    ~Fixture()
    {
        // The key objects are released while the store's folder still exists; the folder is
        // removed last.
        for (auto& [name, i] : identities) {
            i.ours.Release();
            i.before.Release();
            EVP_PKEY_free(i.key);
        }
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    // Takes over the key, which the destructor frees. The import has to come before the key
    // objects are opened, because they are looked up by the imported certificate's hash.
    void Add(kestrin::keystore::KeyStore* store, const std::string& name, EVP_PKEY* key, Bytes oid)
    {
        // Creates the entry. A map does not move its elements, so this reference and the pointers
        // set below stay valid when the next identity is added.
        Identity& i = identities[name];
        i.key = key;
        Bytes certificate;
        i.p12 = Pkcs12Of(key, name.c_str(), &certificate);
        kestrin::keystore::Pkcs12Import imported;
        if (store->ImportPkcs12(i.p12, kPassword, &imported) != S_OK)
            Fail("import failed");
        // The 20 hash bytes become 40 hexadecimal digits after "cert=".
        std::string slotName = "tokkeychain:cert=" + Hex(imported.identity.sha1.data(), 20);
        i.ours.Open(PseTable(), slotName);
        if (!s_beside.empty()) {
            // Static, so the second identity reuses the library loaded for the first.
            static SEC_FUNCTION_LIST* before = LoadLibrary(s_beside);
            i.before.Open(PseTableOf(before), slotName);
        }
        // The bytes have to reach their final place before oid takes their address, and oid has to
        // be set before algorithm refers to it.
        i.oidBytes = std::move(oid);
        i.oid = {i.oidBytes.size(), i.oidBytes.data()};
        i.algorithm = {&i.oid, nullptr};
    }

    std::string home;
    std::map<std::string, Identity> identities;
    unsigned char digest[32];
    Bytes pseFile;
};

// The first call has to come after main has read --beside, because Add() looks at s_beside while
// the fixture is built.
Fixture& Data()
{
    static Fixture f;
    return f;
}

// One loop for both builds of the library, so a difference between their times comes from the
// object passed in.
void SignThrough(benchmark::State& state, Identity& i, TokenObjectPrivateKey* object)
{
    unsigned char signature[512];
    for (auto _ : state) {
        // Set anew for each signature, because the call gets its address and may replace the room
        // available with the length written.
        unsigned long length = sizeof signature;
        if (object->sign(&i.algorithm, 1, Data().digest, 32, signature, &length, nullptr) != S_OK)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(signature);
    }
}

void BM_Ours_Sign(benchmark::State& state, const char* name)
{
    Identity& i = Data().identities[name];
    SignThrough(state, i, i.ours.object);
}

void BM_Before_Sign(benchmark::State& state, const char* name)
{
    Identity& i = Data().identities[name];
    // The object stays null when the fixture was built without a second library.
    if (i.before.object == nullptr) {
        state.SkipWithError("no --beside library");
        return;
    }
    SignThrough(state, i, i.before.object);
}

void BM_OpenSSL_Sign(benchmark::State& state, const char* name)
{
    Identity& i = Data().identities[name];
    unsigned char signature[512];
    for (auto _ : state) {
        // The context is created and freed inside the loop, so its cost is part of the OpenSSL
        // time.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(i.key, nullptr);
        size_t length = sizeof signature;
        // Naming the digest matters for RSA: with it OpenSSL wraps the 32 bytes in a DigestInfo
        // before padding, and without it they would be padded bare.
        if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1
            || EVP_PKEY_sign(ctx, signature, &length, Data().digest, 32) != 1) {
            state.SkipWithError("EVP_PKEY_sign failed");
        }
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(signature);
    }
}

void BM_Ours_PseOpenLogin(benchmark::State& state)
{
    // Builds the fixture before timing starts; it sets XDG_DATA_HOME and writes the PSE file
    // opened below.
    Data();
    for (auto _ : state) {
        PSE* pse = nullptr;
        // No name is passed, so the file is found through the environment. The 6 in the login is
        // the length of "secret".
        if (PseTable()->create_PSE(&pse, nullptr, nullptr) != S_OK
            || pse->loginWithPassword(nullptr, reinterpret_cast<const unsigned char*>(kPassword), 6) != S_OK) {
            state.SkipWithError("open and login failed");
            break;
        }
        // Dropped in each pass, so that the next one opens and logs in again.
        pse->Release();
    }
}

void BM_OpenSSL_PseOpenLogin(benchmark::State& state)
{
    const Bytes& file = Data().pseFile;
    for (auto _ : state) {
        // d2i_PKCS12 moves the pointer it is given past the data it read, so each pass starts from
        // a new one.
        const unsigned char* p = file.data();
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        STACK_OF(X509)* chain = nullptr;
        if (p12 == nullptr || PKCS12_parse(p12, kPassword, &key, &certificate, &chain) != 1)
            state.SkipWithError("PKCS12_parse failed");
        // These calls accept null, so they also serve when parsing failed and left some of the
        // results unset.
        EVP_PKEY_free(key);
        X509_free(certificate);
        sk_X509_pop_free(chain, X509_free);
        PKCS12_free(p12);
    }
}

// The second argument becomes part of the name, here BM_Ours_Sign/Rsa2048; main pairs the
// benchmarks by exactly these names.
BENCHMARK_CAPTURE(BM_Ours_Sign, Rsa2048, "rsa");
BENCHMARK_CAPTURE(BM_OpenSSL_Sign, Rsa2048, "rsa");
BENCHMARK_CAPTURE(BM_Ours_Sign, P256, "ec");
BENCHMARK_CAPTURE(BM_OpenSSL_Sign, P256, "ec");
// Measured only with --beside.
void RegisterBeside()
{
    // Registered at run time, so main has to call this before it runs the benchmarks. The names
    // must keep the form BM_Before_Sign/..., which main puts together again for the ratios.
    benchmark::RegisterBenchmark("BM_Before_Sign/Rsa2048",
                                 [](benchmark::State& state) { BM_Before_Sign(state, "rsa"); });
    benchmark::RegisterBenchmark("BM_Before_Sign/P256", [](benchmark::State& state) { BM_Before_Sign(state, "ec"); });
}
BENCHMARK(BM_Ours_PseOpenLogin);
BENCHMARK(BM_OpenSSL_PseOpenLogin);

}  // namespace

int main(int argc, char** argv)
{
    constexpr std::string_view kBeside = "--beside=";
    // Arguments are compacted in place, with the program name kept at index 0. For "prog
    // --beside=x --benchmark_filter=y", kept ends at 2 and argv[1] holds the filter.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(kBeside))
            s_beside = argv[i] + kBeside.size();
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    auto pairs =
        kestrin::bench::OursOverPeer({"Sign/Rsa2048", "Sign/P256", "PseOpenLogin"}, "BM_OpenSSL_", "ours / OpenSSL");
    if (!s_beside.empty()) {
        RegisterBeside();
        for (auto& pair : kestrin::bench::OursOverPeer({"Sign/Rsa2048", "Sign/P256"}, "BM_Before_", "ours / beside"))
            pairs.push_back(std::move(pair));
        // OursOverPeer builds names with BM_Ours_ in front, so that prefix is cut off and
        // replaced: BM_Ours_Sign/P256 becomes BM_Before_Sign/P256, while label and peer stay as
        // they are.
        for (auto& pair :
             kestrin::bench::OursOverPeer({"Sign/Rsa2048", "Sign/P256"}, "BM_OpenSSL_", "beside / OpenSSL"))
            pairs.push_back({pair.label, "BM_Before_" + pair.ours.substr(std::string("BM_Ours_").size()), pair.peer});
    }
    kestrin::bench::RatioReporter reporter(std::move(pairs));
    return kestrin::bench::RunWithRatios(argc, argv, reporter);
}

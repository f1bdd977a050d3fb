// Another process writing to a key store, for the tests that run several
// of them at once or kill one:
//   store_writer <path> hold <imports> <tag>
//       keeps one store open and subscribed, as the service's monitor does,
//       imports through short-lived stores beside it and deletes through
//       the long-lived one
//   store_writer <path> churn <imports> <tag>
//       opens a store for every import or delete and closes it again
//   store_writer <path> serve
//       keeps one store open and subscribed, as the service does, and
//       lists its identities at the start and at each line of its standard
//       input, until that ends: "listed <print names>" or "list failed
//       <code>", one line each
//   store_writer <path> watch
//       keeps one store open and subscribed to its identities, as the
//       service's monitor does, and lists them ("listed …" as above) at the
//       start and after each change it is told of, until its standard input
//       ends
//   store_writer <path> sign
//       keeps one store open without subscribing, as the service's signing
//       store does, and signs with each of its identities at the start and
//       at each line of its standard input, until that ends: "signed <print
//       names of the identities that signed>", one line each
//   store_writer <path> passwords <CA file>
//       sets the passwords of "child" "0" to "19" and of "QEV Hearthgate"
//       "hgt" ("new"), then trusts the CA certificate (DER) in the file;
//       exits 0 when every change succeeded
// Every identity is new (an EC key and a self-signed certificate made
// here). Standard output, one line each, flushed at once:
//   +<SHA-1>  an import returned success
//   ?<SHA-1>  a delete is about to start
//   -<SHA-1>  that delete returned success
// Failures are counted on standard error and do not stop the loop.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keystore.h"

using namespace kestrin::keystore;

namespace {

void Say(char what, const Fingerprint& sha1)
{
    std::printf("%c%s\n", what, FingerprintHex(sha1).c_str());
    std::fflush(stdout);
}

// A PKCS#12 file (password "secret") of a new key and certificate.
std::vector<uint8_t> NewPkcs12(const std::string& name)
{
    std::vector<uint8_t> out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key != nullptr && cert != nullptr) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), std::rand());
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, subject);
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) > 0) {
            PKCS12* p12 = PKCS12_create("secret", name.c_str(), key, cert, nullptr, 0, 0, 0, 0, 0);
            unsigned char* der = nullptr;
            int length = p12 != nullptr ? i2d_PKCS12(p12, &der) : 0;
            if (length > 0)
                out.assign(der, der + length);
            OPENSSL_free(der);
            PKCS12_free(p12);
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

std::unique_ptr<KeyStore> OpenStore(const std::string& path)
{
    Options options;
    options.path = path;
    std::unique_ptr<KeyStore> store;
    std::string message;
    if (KeyStore::Open(options, &store, &message) != S_OK)
        std::fprintf(stderr, "open: %s\n", message.c_str());
    return store;
}

// The identities' print names, in the store's order.
void SayListed(KeyStore& store)
{
    std::vector<Identity> identities;
    HRESULT hr = store.ListIdentities(&identities);
    if (FAILED(hr)) {
        std::printf("list failed 0x%08X\n", static_cast<unsigned>(hr));
    } else {
        std::string names;
        for (const Identity& identity : identities)
            names += " " + identity.printName;
        std::printf("listed%s\n", names.c_str());
    }
    std::fflush(stdout);
}

void SaySigned(KeyStore& store)
{
    std::vector<Identity> identities;
    std::string names;
    if (store.ListIdentities(&identities) == S_OK) {
        const uint8_t data[] = {'k', 'e', 's', 't', 'r', 'i', 'n'};
        for (const Identity& identity : identities) {
            std::vector<uint8_t> signature;
            if (store.Sign(identity.sha1, Digest::Sha256, SignPadding::Pkcs1, data, &signature) == S_OK)
                names += " " + identity.printName;
        }
    }
    std::printf("signed%s\n", names.c_str());
    std::fflush(stdout);
}

int Serve(const std::string& path, void (*say)(KeyStore&), bool subscribe)
{
    std::unique_ptr<KeyStore> held = OpenStore(path);
    Subscription subscription;
    if (!held
        || (subscribe
            && held->Subscribe(
                   kAllChanges, [](unsigned) {}, &subscription)
                   != S_OK))
        return 1;
    say(*held);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (c == '\n')
            say(*held);
    }
    return 0;
}

int Watch(const std::string& path)
{
    std::unique_ptr<KeyStore> held = OpenStore(path);
    std::mutex mutex;
    std::condition_variable woken;
    bool told = false;
    bool ended = false;
    Subscription subscription;
    if (!held
        || held->Subscribe(
               kIdentitiesChanged,
               [&](unsigned) {
                   std::lock_guard lock(mutex);
                   told = true;
                   woken.notify_all();
               },
               &subscription)
               != S_OK)
        return 1;
    SayListed(*held);
    std::thread input([&] {
        while (std::getchar() != EOF) {
        }
        std::lock_guard lock(mutex);
        ended = true;
        woken.notify_all();
    });
    for (;;) {
        std::unique_lock lock(mutex);
        woken.wait(lock, [&] { return told || ended; });
        if (ended)
            break;
        told = false;
        lock.unlock();
        // Listed on this thread: the watch's thread only tells.
        SayListed(*held);
    }
    input.join();
    return 0;
}

int SetPasswords(const std::string& path, const std::string& caFile)
{
    std::ifstream in(caFile, std::ios::binary);
    const std::vector<uint8_t> ca {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::unique_ptr<KeyStore> store = OpenStore(path);
    if (!store || ca.empty())
        return 1;
    const uint8_t one[] = {1};
    for (int i = 0; i < 20; ++i) {
        if (store->SetPassword("child", std::to_string(i), one) != S_OK)
            return 1;
    }
    const uint8_t secret[] = {'n', 'e', 'w'};
    if (store->SetPassword("QEV Hearthgate", "hgt", secret) != S_OK)
        return 1;
    return store->SetTrustSetting(TrustDomain::User, ca, TrustSetting::Trusted) == S_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[2]) == "passwords")
        return SetPasswords(argv[1], argv[3]);
    if (argc == 3 && std::string(argv[2]) == "serve")
        return Serve(argv[1], SayListed, true);
    if (argc == 3 && std::string(argv[2]) == "watch")
        return Watch(argv[1]);
    if (argc == 3 && std::string(argv[2]) == "sign")
        return Serve(argv[1], SaySigned, false);
    if (argc != 5)
        return 2;
    const std::string path = argv[1];
    const std::string mode = argv[2];
    const int imports = std::atoi(argv[3]);
    const std::string tag = argv[4];
    if (mode != "hold" && mode != "churn")
        return 2;
    std::srand(static_cast<unsigned>(getpid()));

    std::unique_ptr<KeyStore> held;
    Subscription subscription;
    if (mode == "hold") {
        held = OpenStore(path);
        if (!held
            || held->Subscribe(
                   kAllChanges, [](unsigned) {}, &subscription)
                   != S_OK)
            return 1;
    }
    std::deque<Fingerprint> imported;
    int failures = 0;
    for (int n = 0; n < imports; ++n) {
        std::vector<uint8_t> p12 = NewPkcs12(tag + "-" + std::to_string(n));
        std::unique_ptr<KeyStore> store = OpenStore(path);
        Pkcs12Import import;
        if (p12.empty() || !store || store->ImportPkcs12(p12, "secret", &import) != S_OK) {
            ++failures;
            continue;
        }
        Say('+', import.identity.sha1);
        imported.push_back(import.identity.sha1);
        std::vector<Identity> listed;
        if (held && held->ListIdentities(&listed) != S_OK)
            ++failures;
        // Every third identity goes again, one import later.
        if (imported.size() > 1 && n % 3 == 0) {
            Fingerprint victim = imported.front();
            imported.pop_front();
            KeyStore* from = held ? held.get() : store.get();
            Say('?', victim);
            if (from->DeleteIdentity(victim, DeletePart::Both) == S_OK)
                Say('-', victim);
            else
                ++failures;
        }
    }
    if (failures != 0)
        std::fprintf(stderr, "%d operations failed\n", failures);
    return failures == 0 ? 0 : 1;
}

// kestrin-keystore: the user's key store from the command line. Imports a
// PKCS#12 identity (the password from a file or asked on the terminal, never
// an argument), lists identities and trust settings, deletes an identity,
// and sets or clears the user's trust in a certificate.
// Exit status: 0 done, 1 failed, 2 wrong usage.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keystore.h"

namespace kestrin::keystore {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText = "Usage: kestrin-keystore COMMAND [ARGUMENTS]\n"
                                   "The user's key store ($XDG_DATA_HOME/kestrin/keystore.db).\n"
                                   "\n"
                                   "  import FILE.p12 [--password-file FILE]\n"
                                   "        import the PKCS#12 identity; without a password file the password\n"
                                   "        is asked on the terminal\n"
                                   "  list  list the identities and the trust settings\n"
                                   "  delete LABEL|SHA1\n"
                                   "        delete the identity of that print name or certificate SHA-1\n"
                                   "  trust CERT.pem\n"
                                   "        trust the certificate (a CA that issues servers or identities)\n"
                                   "  untrust CERT.pem|SHA1\n"
                                   "        clear the trust setting of the certificate\n"
                                   "  --help\n"
                                   "        show this text\n"
                                   "\n"
                                   "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

int Usage(const char* problem)
{
    std::fprintf(stderr, "kestrin-keystore: %s\n%s", problem, kUsageText);
    return kUsage;
}

int Fail(const std::string& what, HRESULT hr)
{
    std::fprintf(stderr, "kestrin-keystore: %s: %s (0x%08X)\n", what.c_str(), ResultText(hr),
                 static_cast<unsigned>(hr));
    return kFailed;
}

int FailText(const std::string& text)
{
    std::fprintf(stderr, "kestrin-keystore: %s\n", text.c_str());
    return kFailed;
}

std::string Hex(const Fingerprint& sha1)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : sha1) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::optional<Fingerprint> ParseSha1(const std::string& text)
{
    Fingerprint sha1 {};
    if (text.size() != 2 * sha1.size())
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        int value = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (value < 0)
            return std::nullopt;
        sha1[i / 2] = static_cast<uint8_t>(sha1[i / 2] << 4 | value);
    }
    return sha1;
}

// The file's bytes, at most `limit` of them.
bool ReadFile(const std::string& path, size_t limit, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->clear();
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        if (out->size() + static_cast<size_t>(in.gcount()) > limit)
            return false;
        out->insert(out->end(), buffer, buffer + in.gcount());
    }
    return !in.bad();
}

// A certificate in PEM or DER, as DER.
HRESULT ReadCertificate(const std::string& path, std::vector<uint8_t>* der)
{
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, kMaxCertificateSize * 2, &bytes))
        return E_ACCESSDENIED;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!cert) {
        *der = std::move(bytes);
        Fingerprint unused;
        return CertificateSha1(*der, &unused);
    }
    int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0)
        return KEYSTORE_E_BAD_CERTIFICATE;
    der->resize(static_cast<size_t>(length));
    unsigned char* p = der->data();
    i2d_X509(cert.get(), &p);
    return S_OK;
}

// The first line of the file, without its line end.
bool PasswordFromFile(const std::string& path, SecretBytes* out)
{
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, kMaxSecretSize, &bytes))
        return false;
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
        ++end;
    bool ok = SUCCEEDED(out->Assign({bytes.data(), end}));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

// Asks on the controlling terminal with echo off.
bool PasswordFromTerminal(const std::string& file, SecretBytes* out)
{
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    // Echo goes off before the prompt shows, so no typed key is echoed.
    termios saved {};
    bool restore = tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string prompt = "Password of \"" + file + "\": ";
    bool ok = write(tty, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size());
    std::vector<uint8_t> line;
    char c = 0;
    while (ok && line.size() <= kMaxSecretSize) {
        ssize_t n = read(tty, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n' || c == '\r')
            break;
        line.push_back(static_cast<uint8_t>(c));
    }
    if (restore)
        tcsetattr(tty, TCSAFLUSH, &saved);
    ok = ok && write(tty, "\n", 1) == 1 && line.size() <= kMaxSecretSize && SUCCEEDED(out->Assign(line));
    OPENSSL_cleanse(line.data(), line.size());
    close(tty);
    return ok;
}

HRESULT OpenStore(std::unique_ptr<KeyStore>* store)
{
    std::string message;
    HRESULT hr = KeyStore::Open(Options {}, store, &message);
    if (FAILED(hr))
        std::fprintf(stderr, "kestrin-keystore: %s (0x%08X)\n", message.c_str(), static_cast<unsigned>(hr));
    return hr;
}

int Import(const std::vector<std::string>& args)
{
    std::string file;
    std::string passwordFile;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--password-file" && i + 1 < args.size())
            passwordFile = args[++i];
        else if (file.empty() && !args[i].starts_with("--"))
            file = args[i];
        else
            return Usage("import takes FILE.p12 and optionally --password-file FILE");
    }
    if (file.empty())
        return Usage("import takes FILE.p12 and optionally --password-file FILE");
    std::vector<uint8_t> data;
    if (!ReadFile(file, kMaxPkcs12Size, &data))
        return FailText("cannot read \"" + file + "\" (missing, unreadable or over 16 MiB)");
    SecretBytes password;
    if (!passwordFile.empty() ? !PasswordFromFile(passwordFile, &password) : !PasswordFromTerminal(file, &password))
        return FailText(passwordFile.empty() ? "no terminal to ask the password on; give --password-file"
                                             : "cannot read the password file \"" + passwordFile + "\"");
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    Pkcs12Import imported;
    HRESULT hr =
        store->ImportPkcs12(data, {reinterpret_cast<const char*>(password.data()), password.size()}, &imported);
    if (FAILED(hr))
        return Fail("import of \"" + file + "\"", hr);
    std::printf("imported %s \"%s\"\n", Hex(imported.identity.sha1).c_str(), imported.identity.printName.c_str());
    return kDone;
}

std::string CommonName(std::span<const uint8_t> der)
{
    std::string name;
    return CertificateCommonName(der, &name) == S_OK ? name : std::string("<no common name>");
}

int List()
{
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    std::vector<Identity> identities;
    HRESULT hr = store->ListIdentities(&identities);
    if (FAILED(hr))
        return Fail("cannot list the identities", hr);
    std::printf("Identities:\n");
    for (const Identity& identity : identities) {
        std::printf("  %s  \"%s\"  %s\n", Hex(identity.sha1).c_str(), identity.printName.c_str(),
                    CommonName(identity.certificate).c_str());
    }
    std::vector<Certificate> trusted;
    hr = store->ListTrustCertificates(TrustDomain::User, &trusted);
    if (FAILED(hr))
        return Fail("cannot list the trust settings", hr);
    std::printf("Trust settings:\n");
    for (const Certificate& certificate : trusted) {
        TrustSetting setting = TrustSetting::Unspecified;
        store->GetTrustSetting(TrustDomain::User, certificate.sha1, &setting);
        const char* text = setting == TrustSetting::Trusted ? "trusted"
                           : setting == TrustSetting::Deny  ? "denied"
                                                            : "unspecified";
        std::printf("  %s  %s  %s\n", Hex(certificate.sha1).c_str(), text, CommonName(certificate.der).c_str());
    }
    return kDone;
}

int Delete(const std::string& label)
{
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    std::optional<Fingerprint> sha1 = ParseSha1(label);
    if (sha1) {
        HRESULT hr = store->DeleteIdentity(*sha1, DeletePart::Both);
        if (FAILED(hr))
            return Fail("cannot delete " + label, hr);
        if (hr == S_OK) {
            std::printf("deleted %s\n", Hex(*sha1).c_str());
            return kDone;
        }
    }
    std::vector<Identity> deleted;
    HRESULT hr = store->DeleteIdentitiesByPrintName(label, NameMatch::Exact, &deleted);
    if (FAILED(hr))
        return Fail("cannot delete \"" + label + "\"", hr);
    if (hr != S_OK)
        return FailText("no identity \"" + label + "\"");
    for (const Identity& identity : deleted)
        std::printf("deleted %s \"%s\"\n", Hex(identity.sha1).c_str(), identity.printName.c_str());
    return kDone;
}

int Trust(const std::string& file)
{
    std::vector<uint8_t> der;
    HRESULT hr = ReadCertificate(file, &der);
    if (FAILED(hr))
        return Fail("cannot read a certificate from \"" + file + "\"", hr);
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    hr = store->SetTrustSetting(TrustDomain::User, der, TrustSetting::Trusted);
    if (FAILED(hr))
        return Fail("cannot trust \"" + file + "\"", hr);
    Fingerprint sha1 {};
    CertificateSha1(der, &sha1);
    std::printf("trusted %s %s\n", Hex(sha1).c_str(), CommonName(der).c_str());
    return kDone;
}

int Untrust(const std::string& what)
{
    std::optional<Fingerprint> sha1 = ParseSha1(what);
    if (!sha1) {
        std::vector<uint8_t> der;
        HRESULT hr = ReadCertificate(what, &der);
        if (FAILED(hr))
            return Fail("cannot read a certificate from \"" + what + "\"", hr);
        sha1.emplace();
        CertificateSha1(der, &*sha1);
    }
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    HRESULT hr = store->RemoveTrustSetting(TrustDomain::User, *sha1);
    if (FAILED(hr))
        return Fail("cannot clear the trust setting of " + Hex(*sha1), hr);
    if (hr != S_OK)
        return FailText("no trust setting for " + Hex(*sha1));
    std::printf("untrusted %s\n", Hex(*sha1).c_str());
    return kDone;
}

int Run(const std::vector<std::string>& args)
{
    if (args.empty())
        return Usage("no command");
    const std::string& command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsageText, stdout);
        return kDone;
    }
    if (command == "import")
        return Import(rest);
    if (command == "list")
        return rest.empty() ? List() : Usage("list takes no arguments");
    if (command == "delete")
        return rest.size() == 1 ? Delete(rest[0]) : Usage("delete takes one LABEL or SHA1");
    if (command == "trust")
        return rest.size() == 1 ? Trust(rest[0]) : Usage("trust takes one CERT.pem");
    if (command == "untrust")
        return rest.size() == 1 ? Untrust(rest[0]) : Usage("untrust takes one CERT.pem or SHA1");
    return Usage(("unknown command \"" + command + "\"").c_str());
}

}  // namespace
}  // namespace kestrin::keystore

int main(int argc, char** argv)
{
    try {
        return kestrin::keystore::Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        std::fputs("kestrin-keystore: out of memory\n", stderr);
        return 1;
    }
}

// kestrin-keystore: the user's key store from the command line. Imports a
// PKCS#12 identity (the password from a file or asked on the terminal, never
// an argument), lists identities and trust settings, deletes an identity,
// sets or clears the user's trust in a certificate, and sets or removes the
// generic password items the service reads (their secret is never printed).
// Exit status: 0 done, 1 failed, 2 wrong usage.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_descriptor.h"
#include "keystore.h"
#include "password_prompt.h"
#include "zelk_escape_controls.h"
#include "zelk_version.h"

namespace kestrin::keystore {
namespace {

using kestrin::runtime::TerminalText;
using kestrin::runtime::TextInQuotes;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText = "Usage: kestrin-keystore COMMAND [ARGUMENTS]\n"
                                   "The user's key store: $XDG_DATA_HOME/kestrin/keystore.db, or\n"
                                   "~/.local/share/kestrin/keystore.db when XDG_DATA_HOME is unset.\n"
                                   "\n"
                                   "  import FILE.p12 [--password-file FILE]\n"
                                   "        import the PKCS#12 identity; without a password file the password\n"
                                   "        is asked on the terminal\n"
                                   "  list  list the identities, the trust settings and the password items\n"
                                   "  delete LABEL|SHA1\n"
                                   "        delete the identities of that print name, as it was given or as\n"
                                   "        list shows it, or the identity of that certificate SHA-1\n"
                                   "  trust CERT.pem\n"
                                   "        trust the certificate (a CA that issues servers or identities)\n"
                                   "  untrust CERT.pem|SHA1\n"
                                   "        clear the trust setting of the certificate\n"
                                   "  set-password SERVICE ACCOUNT [--password-file FILE]\n"
                                   "        set the password item of that service and account; without a\n"
                                   "        password file the password is asked twice on the terminal\n"
                                   "  remove-password SERVICE ACCOUNT\n"
                                   "        remove the password item of that service and account, as they\n"
                                   "        were set or as list shows them\n"
                                   "  --help\n"
                                   "        show this text\n"
                                   "  --version\n"
                                   "        show the version\n"
                                   "\n"
                                   "A name is taken as it was given when an item of that name exists, else\n"
                                   "as list shows it between quotes: a backslash written \\\\, a quote \\\",\n"
                                   "a control or invisible character as \\n, \\t, \\r, \\xHH or \\uHHHH.\n"
                                   "\n"
                                   "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

// Said when no item has the name given, either way.
constexpr const char* kHowNamesAreWritten =
    "; a name is taken as it was given, or as list shows it between quotes, where a backslash is written \\\\, "
    "a quote \\\" and a control or invisible character as \\n, \\t, \\r, \\xHH or \\uHHHH";

// Every text that names a file, an argument, a print name or a certificate
// reaches the terminal through TerminalText (TextInQuotes between quotes);
// the messages around it are the tool's own.
std::string Quoted(std::string_view text)
{
    return "\"" + TextInQuotes(text) + "\"";
}

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "kestrin-keystore: %s\n%s", problem.c_str(), kUsageText);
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

// An identity's print name as every command shows it and `delete` takes it,
// or how to name an identity that has none.
std::string Label(const Identity& identity)
{
    return identity.printName.empty() ? "(no print name: delete it by its SHA-1)" : Quoted(identity.printName);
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

std::string SizeText(size_t bytes)
{
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

// The file's bytes, at most `limit` of them; else false with the cause.
// Devices and pipes are read up to the limit too. Opened without blocking,
// so that a FIFO without a writer reads as empty instead of hanging.
bool ReadFile(const std::string& path, size_t limit, std::vector<uint8_t>* out, std::string* cause)
{
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (file.get() < 0 || fstat(file.get(), &info) != 0 || fcntl(file.get(), F_SETFL, 0) != 0) {
        *cause = std::string("the file cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *cause = "it is a folder, not a file";
        return false;
    }
    const std::string tooLarge = "the file is over " + SizeText(limit);
    if (S_ISREG(info.st_mode) && static_cast<uintmax_t>(info.st_size) > limit) {
        *cause = tooLarge;
        return false;
    }
    out->clear();
    if (S_ISREG(info.st_mode))
        out->reserve(static_cast<size_t>(info.st_size));
    uint8_t buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *cause = std::string("the file cannot be read (") + std::strerror(errno) + ")";
            ok = false;
        } else if (out->size() + static_cast<size_t>(n) > limit) {
            *cause = tooLarge;
            ok = false;
        }
        if (!ok || n == 0)
            break;
        out->insert(out->end(), buffer, buffer + n);
    }
    // The buffer may have held a password.
    OPENSSL_cleanse(buffer, sizeof buffer);
    return ok;
}

bool NotEmpty(const std::vector<uint8_t>& bytes, std::string* cause)
{
    if (bytes.empty())
        *cause = "the file is empty";
    return !bytes.empty();
}

// A certificate in PEM or DER, as DER.
HRESULT CertificateFromBytes(std::vector<uint8_t> bytes, std::vector<uint8_t>* der)
{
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

// A certificate from a file in PEM or DER, as DER; else false after saying why.
bool ReadCertificate(const std::string& path, std::vector<uint8_t>* der)
{
    std::vector<uint8_t> bytes;
    std::string cause;
    // A PEM file is a third larger than its certificate, and may carry text beside it.
    if (!ReadFile(path, kMaxCertificateSize * 2, &bytes, &cause) || !NotEmpty(bytes, &cause)) {
        FailText("cannot read a certificate from " + Quoted(path) + ": " + cause);
        return false;
    }
    HRESULT hr = CertificateFromBytes(std::move(bytes), der);
    if (FAILED(hr)) {
        Fail("cannot read a certificate from " + Quoted(path), hr);
        return false;
    }
    return true;
}

// The first line of the file, without its line end, which the size limit
// does not count.
bool PasswordFromFile(const std::string& path, SecretBytes* out)
{
    // The longest password and a line end of CR LF.
    constexpr size_t kLimit = kMaxSecretSize + 2;
    std::vector<uint8_t> bytes;
    // Room for all of it at once: no reallocation leaves a copy behind.
    bytes.reserve(kLimit);
    std::string cause;
    bool gotFile = ReadFile(path, kLimit, &bytes, &cause);
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
        ++end;
    if (gotFile && end > kMaxSecretSize) {
        cause = "the password is over " + SizeText(kMaxSecretSize);
        gotFile = false;
    }
    const bool ok = gotFile && SUCCEEDED(out->Assign({bytes.data(), end}));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!gotFile)
        FailText("cannot read the password file " + Quoted(path) + ": " + cause);
    return ok;
}

// Why the terminal gave no password, and the way out: a password file.
int PromptFailed(Prompted got, const std::string& nothing)
{
    if (got == Prompted::TooLong)
        return FailText("the password typed is " + std::to_string(kTerminalLine)
                        + " bytes or longer, and a terminal cuts a line that long; " + nothing
                        + "; give the password with --password-file");
    if (got == Prompted::Ended)
        return FailText("the password prompt was ended; " + nothing);
    return FailText("no terminal to ask the password on; give --password-file");
}

HRESULT OpenStore(std::unique_ptr<KeyStore>* store)
{
    std::string message;
    HRESULT hr = KeyStore::Open(Options {}, store, &message);
    if (FAILED(hr))
        std::fprintf(stderr, "kestrin-keystore: %s (0x%08X)\n", TerminalText(message).c_str(),
                     static_cast<unsigned>(hr));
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
    std::string cause;
    if (!ReadFile(file, kMaxPkcs12Size, &data, &cause) || !NotEmpty(data, &cause))
        return FailText("cannot read " + Quoted(file) + ": " + cause);
    // The store is checked before the password is asked, so that nobody
    // types one for a store that cannot take the identity.
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    if (access(store->Path().c_str(), W_OK) != 0)
        return Fail("cannot import into " + Quoted(store->Path()), KEYSTORE_E_READ_ONLY);
    SecretBytes password;
    if (!passwordFile.empty()) {
        if (!PasswordFromFile(passwordFile, &password))
            return kFailed;
    } else if (Prompted got = PasswordFromTerminal("Password of " + Quoted(file) + ": ", &password);
               got != Prompted::Password) {
        return PromptFailed(got, "nothing was imported");
    }
    Pkcs12Import imported;
    HRESULT hr =
        store->ImportPkcs12(data, {reinterpret_cast<const char*>(password.data()), password.size()}, &imported);
    if (FAILED(hr))
        return Fail("import of " + Quoted(file), hr);
    std::printf("imported %s %s\n", FingerprintHex(imported.identity.sha1).c_str(), Label(imported.identity).c_str());
    return kDone;
}

std::string CommonName(std::span<const uint8_t> der)
{
    std::string name;
    return CertificateCommonName(der, &name) == S_OK ? TerminalText(name) : std::string("<no common name>");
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
        std::printf("  %s  %s  %s\n", FingerprintHex(identity.sha1).c_str(), Label(identity).c_str(),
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
        std::printf("  %s  %s  %s\n", FingerprintHex(certificate.sha1).c_str(), text,
                    CommonName(certificate.der).c_str());
    }
    std::vector<PasswordItem> passwords;
    hr = store->ListPasswords(&passwords);
    if (FAILED(hr))
        return Fail("cannot list the password items", hr);
    std::printf("Password items:\n");
    for (const PasswordItem& item : passwords)
        std::printf("  %s  %s\n", Quoted(item.service).c_str(), Quoted(item.account).c_str());
    return kDone;
}

// Whether `shown` is `text` as `list` shows it between its quotes: the
// commands that remove something take the names as they were shown too, so
// a name with a control or a quote in it can be typed as it reads.
bool ShownAs(const std::string& text, const std::string& shown)
{
    return TextInQuotes(text) == shown;
}

// How `given` names `name`: as it was given, as `list` shows it, or not.
// `list` never shows two names alike, so each way names one name at most.
enum class Naming { AsGiven, AsShown, None };

Naming NamedBy(const std::string& name, const std::string& given)
{
    return name == given ? Naming::AsGiven : ShownAs(name, given) ? Naming::AsShown : Naming::None;
}

// `label` as it was given when a print name is that, else as `list` shows
// it: a print name escaped for the terminal. An empty label would take every
// identity without a name; those go by SHA-1.
int Delete(const std::string& label)
{
    if (label.empty())
        return Usage("delete takes a LABEL that is not empty; an identity without a print name is deleted by "
                     "the SHA1 that list shows");
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    std::optional<Fingerprint> sha1 = ParseSha1(label);
    if (sha1) {
        HRESULT hr = store->DeleteIdentity(*sha1, DeletePart::Both);
        if (FAILED(hr))
            return Fail("cannot delete " + FingerprintHex(*sha1), hr);
        if (hr == S_OK) {
            std::printf("deleted %s\n", FingerprintHex(*sha1).c_str());
            return kDone;
        }
    }
    std::vector<Identity> identities;
    HRESULT hr = store->ListIdentities(&identities);
    if (FAILED(hr))
        return Fail("cannot list the identities", hr);
    const bool given = std::any_of(identities.begin(), identities.end(),
                                   [&](const Identity& identity) { return identity.printName == label; });
    const Naming way = given ? Naming::AsGiven : Naming::AsShown;
    bool found = false;
    for (const Identity& identity : identities) {
        if (identity.printName.empty() || NamedBy(identity.printName, label) != way)
            continue;
        hr = store->DeleteIdentity(identity.sha1, DeletePart::Both);
        if (FAILED(hr))
            return Fail("cannot delete " + FingerprintHex(identity.sha1) + " " + Label(identity), hr);
        if (hr == S_OK)
            std::printf("deleted %s %s\n", FingerprintHex(identity.sha1).c_str(), Label(identity).c_str());
        found = found || hr == S_OK;
    }
    return found ? kDone : FailText("no identity " + Quoted(label) + kHowNamesAreWritten);
}

int Trust(const std::string& file)
{
    std::vector<uint8_t> der;
    if (!ReadCertificate(file, &der))
        return kFailed;
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    HRESULT hr = store->SetTrustSetting(TrustDomain::User, der, TrustSetting::Trusted);
    if (FAILED(hr))
        return Fail("cannot trust " + Quoted(file), hr);
    Fingerprint sha1 {};
    CertificateSha1(der, &sha1);
    std::printf("trusted %s %s\n", FingerprintHex(sha1).c_str(), CommonName(der).c_str());
    return kDone;
}

int Untrust(const std::string& what)
{
    std::optional<Fingerprint> sha1 = ParseSha1(what);
    if (!sha1) {
        std::vector<uint8_t> der;
        if (!ReadCertificate(what, &der))
            return kFailed;
        sha1.emplace();
        CertificateSha1(der, &*sha1);
    }
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    HRESULT hr = store->RemoveTrustSetting(TrustDomain::User, *sha1);
    if (FAILED(hr))
        return Fail("cannot clear the trust setting of " + FingerprintHex(*sha1), hr);
    if (hr != S_OK)
        return FailText("no trust setting for " + FingerprintHex(*sha1));
    std::printf("untrusted %s\n", FingerprintHex(*sha1).c_str());
    return kDone;
}

std::string ItemName(const std::string& service, const std::string& account)
{
    return "password item " + Quoted(service) + " " + Quoted(account);
}

// The password from the terminal, typed twice alike so that a typing slip
// is not stored; else false after saying why.
bool NewPasswordFromTerminal(const std::string& item, SecretBytes* out)
{
    SecretBytes again;
    Prompted got = PasswordFromTerminal("Password for the " + item + ": ", out);
    if (got == Prompted::Password)
        got = PasswordFromTerminal("The same password again: ", &again);
    if (got != Prompted::Password) {
        PromptFailed(got, "nothing was stored");
        return false;
    }
    if (out->size() != again.size() || CRYPTO_memcmp(out->data(), again.data(), out->size()) != 0) {
        FailText("the two passwords differ; nothing was stored");
        return false;
    }
    return true;
}

int SetPassword(const std::vector<std::string>& args)
{
    const std::string usage = "set-password takes SERVICE ACCOUNT and optionally --password-file FILE";
    std::vector<std::string> names;
    std::string passwordFile;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--password-file" && i + 1 < args.size() && passwordFile.empty())
            passwordFile = args[++i];
        else if (names.size() < 2 && !args[i].starts_with("--"))
            names.push_back(args[i]);
        else
            return Usage(usage);
    }
    if (names.size() != 2)
        return Usage(usage);
    const std::string item = ItemName(names[0], names[1]);
    // As for an import, the store is checked before the password is asked.
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    if (access(store->Path().c_str(), W_OK) != 0)
        return Fail("cannot set the " + item, KEYSTORE_E_READ_ONLY);
    SecretBytes password;
    if (!passwordFile.empty()) {
        if (!PasswordFromFile(passwordFile, &password))
            return kFailed;
    } else if (!NewPasswordFromTerminal(item, &password)) {
        return kFailed;
    }
    if (password.empty())
        return FailText("the password is empty; nothing was stored");
    HRESULT hr = store->SetPassword(names[0], names[1], password.span());
    if (FAILED(hr))
        return Fail("cannot set the " + item, hr);
    std::printf("set the %s\n", item.c_str());
    return kDone;
}

// `service` and `account` each as it was given, or as `list` shows it,
// escaped for the terminal; the item that has more of them as given when
// both ways name one.
int RemovePassword(const std::string& service, const std::string& account)
{
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    std::vector<PasswordItem> items;
    HRESULT hr = store->ListPasswords(&items);
    if (FAILED(hr))
        return Fail("cannot list the password items", hr);
    const PasswordItem* named = nullptr;
    int best = -1;
    for (const PasswordItem& found : items) {
        const Naming byService = NamedBy(found.service, service);
        const Naming byAccount = NamedBy(found.account, account);
        if (byService == Naming::None || byAccount == Naming::None)
            continue;
        const int given = (byService == Naming::AsGiven) + (byAccount == Naming::AsGiven);
        if (given > best) {
            best = given;
            named = &found;
        }
    }
    if (named != nullptr) {
        const std::string item = ItemName(named->service, named->account);
        hr = store->DeletePassword(named->service, named->account);
        if (FAILED(hr))
            return Fail("cannot remove the " + item, hr);
        if (hr == S_OK) {
            std::printf("removed the %s\n", item.c_str());
            return kDone;
        }
    }
    return FailText("no " + ItemName(service, account) + kHowNamesAreWritten);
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
    if (command == "--version") {
        std::printf("kestrin-keystore version %d.%d.%d, patch level %d\n", kVersion.major, kVersion.minor,
                    kVersion.servicePack, kVersion.patchLevel);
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
    if (command == "set-password")
        return SetPassword(rest);
    if (command == "remove-password")
        return rest.size() == 2 ? RemovePassword(rest[0], rest[1]) : Usage("remove-password takes SERVICE ACCOUNT");
    return Usage("unknown command " + Quoted(command));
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

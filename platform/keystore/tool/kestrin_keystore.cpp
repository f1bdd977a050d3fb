// kestrin-keystore: the user's key store from the command line. Imports a
// PKCS#12 identity (the password from a file or asked on the terminal, never
// an argument), lists identities and trust settings, deletes an identity,
// sets or clears the user's trust in a certificate, and sets or removes the
// generic password items the service reads (their secret is never printed).
// A text that names more than one item changes nothing.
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

#include "keystore.h"
#include "password_prompt.h"
#include "zelk_escape_controls.h"
#include "zelk_fd.h"
#include "zelk_keychain.h"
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
                                   "        import the PKCS#12 identity under its friendly name; without a\n"
                                   "        password file the password is asked on the terminal. Names that\n"
                                   "        begin with \"QEV Kestrin \" are the service's own and refused\n"
                                   "  list  list the identities, the trust settings and the password items\n"
                                   "  delete [--sha1|--as-given|--as-listed] LABEL|SHA1\n"
                                   "        delete the identity of that print name, or the identity of that\n"
                                   "        certificate SHA-1; a name that several identities share deletes\n"
                                   "        none, and each is shown with the command that deletes it alone\n"
                                   "  trust CERT.pem\n"
                                   "        trust the certificate (a CA that issues servers or identities)\n"
                                   "  untrust CERT.pem|SHA1  or  untrust --sha1 SHA1\n"
                                   "        clear the trust setting of the certificate\n"
                                   "  set-password [--as-given|--as-listed] SERVICE ACCOUNT [--password-file FILE]\n"
                                   "        set the password item of that service and account, a new one\n"
                                   "        where there is none; without a password file the password is\n"
                                   "        asked twice on the terminal\n"
                                   "  remove-password [--as-given|--as-listed] SERVICE ACCOUNT\n"
                                   "        remove the password item of that service and account\n"
                                   "  --help\n"
                                   "        show this text\n"
                                   "  --version\n"
                                   "        show the version\n"
                                   "\n"
                                   "A name is taken as it was given or as list shows it between quotes: a\n"
                                   "backslash written \\\\, a quote \\\", a control or invisible character,\n"
                                   "a combining mark or a letter of another script among Latin ones\n"
                                   "as \\n, \\t, \\r, \\xHH or \\uHHHH. Where a text names more than one\n"
                                   "item, nothing is changed, and each is shown with how to name it alone:\n"
                                   "--as-given or --as-listed takes the names only that way, --sha1 takes\n"
                                   "only a SHA-1.\n"
                                   "\n"
                                   "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

// Where to look after a name that named nothing: the usage says how names
// are written, and it is pointed at rather than repeated.
constexpr const char* kSeeNames =
    "; \"kestrin-keystore list\" shows them, \"kestrin-keystore --help\" how a name is written";

// Every text that names a file, an argument, a print name or a certificate
// reaches the terminal through TerminalText (TextInQuotes between quotes);
// the messages around it are the tool's own.
std::string Quoted(std::string_view text)
{
    return "\"" + TextInQuotes(text) + "\"";
}

// The one line of what is wrong, and where the usage is: the whole usage
// under it would hide it.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "kestrin-keystore: %s; see \"kestrin-keystore --help\"\n", problem.c_str());
    return kUsage;
}

// `what` failed with `hr`, as every failure is said.
std::string FailureText(const std::string& what, HRESULT hr)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return what + ": " + ResultText(hr) + " (" + code + ")";
}

int Fail(const std::string& what, HRESULT hr)
{
    std::fprintf(stderr, "kestrin-keystore: %s\n", FailureText(what, hr).c_str());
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
    runtime::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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

// A certificate from a file in PEM or DER, as DER; else false with what went wrong.
bool CertificateFromFile(const std::string& path, std::vector<uint8_t>* der, std::string* problem)
{
    std::vector<uint8_t> bytes;
    std::string cause;
    // A PEM file is a third larger than its certificate, and may carry text beside it.
    if (!ReadFile(path, kMaxCertificateSize * 2, &bytes, &cause) || !NotEmpty(bytes, &cause)) {
        *problem = "cannot read a certificate from " + Quoted(path) + ": " + cause;
        return false;
    }
    HRESULT hr = CertificateFromBytes(std::move(bytes), der);
    // Read as PEM and then as DER: the store's text would name DER alone.
    if (hr == KEYSTORE_E_BAD_CERTIFICATE)
        *problem = "cannot read a certificate from " + Quoted(path) + ": it is not a certificate in PEM or DER form";
    else if (FAILED(hr))
        *problem = FailureText("cannot read a certificate from " + Quoted(path), hr);
    return SUCCEEDED(hr);
}

// As CertificateFromFile, saying what went wrong.
bool ReadCertificate(const std::string& path, std::vector<uint8_t>* der)
{
    std::string problem;
    if (!CertificateFromFile(path, der, &problem))
        FailText(problem);
    return problem.empty();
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

// Only a command that adds to the store makes it where it is not there;
// the others look at what is there, and say where they looked.
HRESULT OpenStore(std::unique_ptr<KeyStore>* store, Making making = Making::Nothing)
{
    std::string message;
    Options options;
    options.making = making;
    HRESULT hr = KeyStore::Open(options, store, &message);
    std::string path;
    if (hr == KEYSTORE_E_NOT_FOUND && SUCCEEDED(KeyStore::DefaultPath(&path))) {
        // The store's message names the path again: the cause alone follows it.
        const std::string named = "Key store \"" + path + "\": ";
        const std::string cause = message.starts_with(named) ? message.substr(named.size()) : message;
        std::fprintf(stderr,
                     "kestrin-keystore: no key store is at %s (%s); nothing was made. An import "
                     "(kestrin-keystore import FILE.p12) makes a new one there\n",
                     Quoted(path).c_str(), TerminalText(cause).c_str());
        return hr;
    }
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
    if (FAILED(OpenStore(&store, Making::WholePath)))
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
    // The service deletes the identities of its own names at Quit, and at a
    // start after a crash, as enrolled identities it made: one imported under
    // such a name would be gone by then.
    std::string ownName;
    const auto notTheServicesOwn = [&](const Identity& identity) {
        if (!identity.printName.starts_with(KEYCHAIN_KESTRIN_PREFIX))
            return S_OK;
        ownName = identity.printName;
        return E_ACCESSDENIED;
    };
    Pkcs12Import imported;
    HRESULT hr = store->ImportPkcs12(data, {reinterpret_cast<const char*>(password.data()), password.size()}, &imported,
                                     notTheServicesOwn);
    if (!ownName.empty())
        return FailText(
            Quoted(file) + " holds the identity " + Quoted(ownName) + ": a name that begins with \""
            + KEYCHAIN_KESTRIN_PREFIX
            + "\" is one of the service's own enrolled identities, which the service deletes when it "
              "stops and at a start after a crash; nothing was imported. Export it again under another name "
              "(openssl pkcs12 -export -name NAME) and import that");
    if (FAILED(hr))
        return Fail("import of " + Quoted(file), hr);
    std::string renamed;
    // The print name is the key's: a key the store held already takes the file's.
    if (imported.keyWasPresent && imported.previousPrintName != imported.identity.printName)
        renamed = "; the store held its key under "
                  + (imported.previousPrintName.empty() ? std::string("no print name")
                                                        : "the name " + Quoted(imported.previousPrintName))
                  + ", now "
                  + (imported.identity.printName.empty() ? std::string("without a print name")
                                                         : Quoted(imported.identity.printName));
    std::printf("imported %s %s%s\n", FingerprintHex(imported.identity.sha1).c_str(), Label(imported.identity).c_str(),
                renamed.c_str());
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

// How a text names an item of the store: by its certificate's SHA-1, by a
// name as it was given, or by a name as `list` shows it between quotes, so
// that a name with a control, a backslash or a quote in it can be typed as it
// reads. Names come from PKCS#12 files and servers, so one may be another as
// `list` shows it: a text that names more than one item, one way and
// another, changes nothing, and the refusal shows how to name each alone.
enum class Way { Sha1, AsGiven, AsListed };

const char* WayText(Way way)
{
    return way == Way::Sha1 ? "its SHA-1" : way == Way::AsGiven ? "as given" : "as list shows it";
}

// How a name that named nothing was taken, after the name.
std::string NamedHow(std::optional<Way> only)
{
    return only ? std::string(" ") + WayText(*only) : ", as given or as list shows it";
}

std::optional<Way> WayOption(const std::string& arg, std::initializer_list<Way> allowed)
{
    const std::pair<const char*, Way> options[] = {
        {"--sha1", Way::Sha1}, {"--as-given", Way::AsGiven}, {"--as-listed", Way::AsListed}};
    for (const auto& [option, way] : options) {
        if (arg == option && std::find(allowed.begin(), allowed.end(), way) != allowed.end())
            return way;
    }
    return std::nullopt;
}

// The way option in front of `count` names, taken out of `args`: only there,
// so that a name that reads like an option is still a name.
std::optional<Way> LeadingWay(std::vector<std::string>* args, size_t count, std::initializer_list<Way> allowed)
{
    if (args->size() != count + 1)
        return std::nullopt;
    std::optional<Way> way = WayOption(args->front(), allowed);
    if (way)
        args->erase(args->begin());
    return way;
}

// How `given` names `name`, as given or as `list` shows it, of the ways
// `only` allows (either, when it is empty). `list` never shows two names
// alike, so each way names one name at most.
std::optional<Way> NamedBy(const std::string& name, const std::string& given, std::optional<Way> only)
{
    for (Way way : {Way::AsGiven, Way::AsListed}) {
        if ((!only || *only == way) && (way == Way::AsGiven ? name : TextInQuotes(name)) == given)
            return way;
    }
    return std::nullopt;
}

// `text` between single quotes for a shell; `text` is as `list` shows it,
// so it holds nothing that a terminal acts on.
std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// `text` as given, for a shell to hand back as it stands: between single
// quotes where nothing in it needs an escape to be seen, else as bash's and
// zsh's $'...' with the escapes `list` uses, which those shells read back.
std::string ShellGiven(const std::string& text)
{
    if (kestrin::runtime::EscapeControls(text, {.lookAlikes = true}) == text)
        return ShellQuoted(text);
    std::string quoted = "$'";
    for (char c : TextInQuotes(text))
        quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
    return quoted + "'";
}

// Refuses a text, already escaped, that names more than one item of a
// `kind`: nothing was `done`; each item on a line of its own with the way the
// text named it and the command that names it alone.
int NamesMoreThanOne(const std::string& text, const char* kind, const char* done, const std::vector<std::string>& lines)
{
    std::string said = text + " names more than one " + kind + ", so nothing was " + done + ":";
    for (const std::string& line : lines)
        said += "\n  " + line;
    return FailText(said);
}

// A refusal's line for one item: what it is, how the text named it, and the
// command that names it alone.
std::string NamedAloneLine(const std::string& item, const std::string& how, const std::string& command)
{
    return item + ", by " + how + ": kestrin-keystore " + command;
}

struct NamedIdentity {
    const Identity* identity;
    Way way;
};

// `text` as a certificate SHA-1 of an identity or of what is left of one,
// or a print name as it was given or as `list` shows it; only one of these
// ways with `--sha1`, `--as-given` or `--as-listed` in front. An empty label
// would take every identity without a name; those go by SHA-1.
int Delete(std::vector<std::string> args)
{
    const std::optional<Way> only = LeadingWay(&args, 1, {Way::Sha1, Way::AsGiven, Way::AsListed});
    if (args.size() != 1)
        return Usage("delete takes one LABEL or SHA1, after --sha1, --as-given or --as-listed at most");
    const std::string& text = args[0];
    if (text.empty())
        return Usage("delete takes a LABEL that is not empty; an identity without a print name is deleted by "
                     "the SHA1 that list shows");
    const std::optional<Fingerprint> sha1 = !only || *only == Way::Sha1 ? ParseSha1(text) : std::nullopt;
    if (only == Way::Sha1 && !sha1)
        return Usage("delete --sha1 takes the 40 hexadecimal digits of a certificate SHA-1, as list shows them");
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    std::vector<Identity> identities;
    HRESULT hr = store->ListIdentities(&identities);
    if (FAILED(hr))
        return Fail("cannot list the identities", hr);
    std::vector<NamedIdentity> named;
    size_t distinct = 0;
    for (const Identity& identity : identities) {
        const size_t before = named.size();
        if (sha1 && identity.sha1 == *sha1)
            named.push_back({&identity, Way::Sha1});
        if (std::optional<Way> way =
                identity.printName.empty() ? std::nullopt : NamedBy(identity.printName, text, only))
            named.push_back({&identity, *way});
        distinct += named.size() > before;
    }
    // A text that names more than one identity deletes none: a renewed
    // certificate keeps its print name, and the user may mean one of them
    // alone. A print name named as given and as shown is the same name.
    if (distinct > 1) {
        std::vector<std::string> lines;
        for (const NamedIdentity& other : named) {
            const std::string hex = FingerprintHex(other.identity->sha1);
            lines.push_back(
                NamedAloneLine(hex + " " + Label(*other.identity),
                               (other.way == Way::Sha1 ? "" : "its print name ") + std::string(WayText(other.way)),
                               "delete --sha1 " + hex));
        }
        return NamesMoreThanOne(Quoted(text), "identity", "deleted", lines);
    }
    bool found = false;
    for (size_t i = 0; i < named.size(); ++i) {
        const Identity& identity = *named[i].identity;
        if (i > 0 && named[i - 1].identity == &identity)
            continue;
        hr = store->DeleteIdentity(identity.sha1, DeletePart::Both);
        if (FAILED(hr))
            return Fail("cannot delete " + FingerprintHex(identity.sha1) + " " + Label(identity), hr);
        if (hr == S_OK)
            std::printf("deleted %s%s\n", FingerprintHex(identity.sha1).c_str(),
                        identity.printName.empty() ? "" : (" " + Quoted(identity.printName)).c_str());
        found = found || hr == S_OK;
    }
    // A certificate or a key left without the other is no identity that
    // list shows, and goes by its SHA-1 alone.
    if (named.empty() && sha1) {
        hr = store->DeleteIdentity(*sha1, DeletePart::Both);
        if (FAILED(hr))
            return Fail("cannot delete " + FingerprintHex(*sha1), hr);
        if (hr == S_OK)
            std::printf("deleted %s\n", FingerprintHex(*sha1).c_str());
        found = hr == S_OK;
    }
    if (found)
        return kDone;
    if (only == Way::Sha1)
        return FailText("no identity has the certificate SHA-1 " + FingerprintHex(*sha1)
                        + "; \"kestrin-keystore list\" shows each identity's SHA-1");
    return FailText("no identity has " + std::string(sha1 ? "the certificate SHA-1 or " : "") + "the print name "
                    + Quoted(text) + NamedHow(only) + kSeeNames);
}

int Trust(const std::string& file)
{
    std::vector<uint8_t> der;
    if (!ReadCertificate(file, &der))
        return kFailed;
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store, Making::WholePath)))
        return kFailed;
    HRESULT hr = store->SetTrustSetting(TrustDomain::User, der, TrustSetting::Trusted);
    if (FAILED(hr))
        return Fail("cannot trust " + Quoted(file), hr);
    Fingerprint sha1 {};
    CertificateSha1(der, &sha1);
    std::printf("trusted %s %s\n", FingerprintHex(sha1).c_str(), CommonName(der).c_str());
    return kDone;
}

// A certificate file or a SHA-1; the SHA-1 alone with `--sha1` in front.
// A SHA-1 that is also the name of a file of another certificate names two.
int Untrust(std::vector<std::string> args)
{
    const std::optional<Way> only = LeadingWay(&args, 1, {Way::Sha1});
    if (args.size() != 1)
        return Usage("untrust takes one CERT.pem or SHA1, or --sha1 SHA1");
    const std::string& what = args[0];
    std::optional<Fingerprint> sha1 = ParseSha1(what);
    if (only && !sha1)
        return Usage("untrust --sha1 takes the 40 hexadecimal digits of a certificate SHA-1, as list shows them");
    std::vector<uint8_t> der;
    if (!sha1) {
        if (!ReadCertificate(what, &der))
            return kFailed;
        sha1.emplace();
        CertificateSha1(der, &*sha1);
    } else if (std::string unused; !only && CertificateFromFile(what, &der, &unused)) {
        Fingerprint inFile {};
        CertificateSha1(der, &inFile);
        if (inFile != *sha1) {
            const std::string hex = FingerprintHex(*sha1);
            return NamesMoreThanOne(Quoted(what), "certificate", "changed",
                                    {NamedAloneLine(hex, "its SHA-1", "untrust --sha1 " + hex),
                                     FingerprintHex(inFile) + " " + CommonName(der) + ", in the file " + Quoted(what)
                                         + ": kestrin-keystore untrust ./" + what});
        }
    }
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    HRESULT hr = store->RemoveTrustSetting(TrustDomain::User, *sha1);
    if (FAILED(hr))
        return Fail("cannot clear the trust setting of " + FingerprintHex(*sha1), hr);
    // Said of what was named: the SHA-1, or the file and its certificate.
    if (hr != S_OK)
        return FailText((der.empty() || only ? "the certificate " + FingerprintHex(*sha1)
                                             : "the certificate in " + Quoted(what) + ", " + FingerprintHex(*sha1) + " "
                                                   + CommonName(der) + ",")
                        + " has no trust setting to clear; \"kestrin-keystore list\" shows the trusted ones");
    std::printf("untrusted %s\n", FingerprintHex(*sha1).c_str());
    return kDone;
}

std::string ItemName(const std::string& service, const std::string& account)
{
    return "password item " + Quoted(service) + " " + Quoted(account);
}

struct NamedItem {
    PasswordItem item;
    Way service;
    Way account;
};

// The password items that `service` and `account` name, each name as it was
// given or as `list` shows it, or only the way `only` when it is set: one item
// at most then, as an item's names are its own.
std::vector<NamedItem> NamedItems(const std::vector<PasswordItem>& items, const std::string& service,
                                  const std::string& account, std::optional<Way> only)
{
    std::vector<NamedItem> named;
    for (const PasswordItem& item : items) {
        const std::optional<Way> byService = NamedBy(item.service, service, only);
        const std::optional<Way> byAccount = NamedBy(item.account, account, only);
        if (byService && byAccount)
            named.push_back({item, *byService, *byAccount});
    }
    return named;
}

bool AsGiven(const NamedItem& named)
{
    return named.service == Way::AsGiven && named.account == Way::AsGiven;
}

// A refusal's line for each item `named`: the item, how the names named it,
// and the `command` with the names that name it alone.
std::vector<std::string> ItemLines(const std::vector<NamedItem>& named, const std::string& command)
{
    std::vector<std::string> lines;
    for (const NamedItem& each : named) {
        const std::string how =
            each.service == each.account
                ? std::string("the names ") + (each.service == Way::AsGiven ? "as given" : "as list shows them")
                : std::string("the service ") + WayText(each.service) + ", the account " + WayText(each.account);
        lines.push_back(NamedAloneLine(Quoted(each.item.service) + " " + Quoted(each.item.account), how,
                                       command + " --as-listed " + ShellQuoted(TextInQuotes(each.item.service)) + " "
                                           + ShellQuoted(TextInQuotes(each.item.account))));
    }
    return lines;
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

// The item of `service` and `account` as given, a new one where there is
// none; with `--as-listed` in front, the item that list shows so. Without
// either, names that list shows for another item name two: that item and
// the one given, which may be new.
int SetPassword(const std::vector<std::string>& args)
{
    const std::string usage = "set-password takes SERVICE ACCOUNT, after --as-given or --as-listed at most, and "
                              "optionally --password-file FILE";
    std::vector<std::string> names;
    std::string passwordFile;
    std::optional<Way> only;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::optional<Way> option = WayOption(args[i], {Way::AsGiven, Way::AsListed});
        if (args[i] == "--password-file" && i + 1 < args.size() && passwordFile.empty())
            passwordFile = args[++i];
        else if (option && !only && names.empty())
            only = option;
        else if (names.size() < 2 && !args[i].starts_with("--"))
            names.push_back(args[i]);
        else
            return Usage(usage);
    }
    if (names.size() != 2)
        return Usage(usage);
    // As for an import, the store is checked before the password is asked.
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store, Making::WholePath)))
        return kFailed;
    PasswordItem target {names[0], names[1]};
    if (only != Way::AsGiven) {
        std::vector<PasswordItem> items;
        HRESULT hr = store->ListPasswords(&items);
        if (FAILED(hr))
            return Fail("cannot list the password items", hr);
        const std::vector<NamedItem> named = NamedItems(items, names[0], names[1], only);
        const bool given = std::any_of(named.begin(), named.end(), AsGiven);
        if (only && named.empty())
            return FailText("no " + ItemName(names[0], names[1]) + " as list shows it; nothing was stored");
        if (only)
            target = named[0].item;
        else if (named.size() > 1 || (named.size() == 1 && !given)) {
            std::vector<std::string> lines = ItemLines(named, "set-password");
            if (!given)
                lines.push_back(Quoted(names[0]) + " " + Quoted(names[1])
                                + ", a new item of the names as given: kestrin-keystore set-password --as-given "
                                + ShellGiven(names[0]) + " " + ShellGiven(names[1]));
            return NamesMoreThanOne(Quoted(names[0]) + " " + Quoted(names[1]), "password item", "stored", lines);
        }
    }
    const std::string item = ItemName(target.service, target.account);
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
    HRESULT hr = store->SetPassword(target.service, target.account, password.span());
    if (FAILED(hr))
        return Fail("cannot set the " + item, hr);
    std::printf("set the %s\n", item.c_str());
    return kDone;
}

// `service` and `account`, each as it was given or as `list` shows it; both
// one way with `--as-given` or `--as-listed` in front.
int RemovePassword(std::vector<std::string> args)
{
    const std::optional<Way> only = LeadingWay(&args, 2, {Way::AsGiven, Way::AsListed});
    if (args.size() != 2)
        return Usage("remove-password takes SERVICE ACCOUNT, after --as-given or --as-listed at most");
    const std::string& service = args[0];
    const std::string& account = args[1];
    std::unique_ptr<KeyStore> store;
    if (FAILED(OpenStore(&store)))
        return kFailed;
    std::vector<PasswordItem> items;
    HRESULT hr = store->ListPasswords(&items);
    if (FAILED(hr))
        return Fail("cannot list the password items", hr);
    const std::vector<NamedItem> named = NamedItems(items, service, account, only);
    if (named.size() > 1)
        return NamesMoreThanOne(Quoted(service) + " " + Quoted(account), "password item", "removed",
                                ItemLines(named, "remove-password"));
    if (!named.empty()) {
        const PasswordItem& found = named[0].item;
        const std::string item = ItemName(found.service, found.account);
        hr = store->DeletePassword(found.service, found.account);
        if (FAILED(hr))
            return Fail("cannot remove the " + item, hr);
        if (hr == S_OK) {
            std::printf("removed the %s\n", item.c_str());
            return kDone;
        }
    }
    return FailText("no " + ItemName(service, account) + NamedHow(only) + kSeeNames);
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
        return Delete(rest);
    if (command == "trust")
        return rest.size() == 1 ? Trust(rest[0]) : Usage("trust takes one CERT.pem");
    if (command == "untrust")
        return Untrust(rest);
    if (command == "set-password")
        return SetPassword(rest);
    if (command == "remove-password")
        return RemovePassword(rest);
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

/*
 * Serves a password-protected PSE file as a PSE object: its identities, trusted certificates,
 * signing and decryption. OpenFilePse reads the file without a password, and loginWithPassword
 * reads it again with one, which is then kept for later reads and writes. Nearly every operation
 * takes the object's mutex and calls Refresh, which follows a replaced folder and rereads the file
 * when its stamp has changed. Changes go through Change, which also takes a lock file, edits a
 * fresh copy and renames a finished temporary over the file, so readers need no file lock.
 */
#include "file_pse.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "checked_folder.h"
#include "keychain_algs.h"
#include "keychain_name.h"
#include "keychain_objects.h"
#include "keystore.h"
#include "lib_lists.h"
#include "lib_object.h"
#include "own_filter.h"
#include "pse_dir.h"
#include "pse_file.h"
#include "pse_keys.h"
#include "qev_attributes.h"
#include "qev_config.h"
#include "qev_results.h"
#include "qev_trace.h"
#include "sec_attr.h"
#include "types_values.h"
#include "zelk_fd.h"
#include "zelk_private_files.h"

namespace kestrin::qevcrypto {
namespace {

using filepse::Bytes;
using filepse::PseImage;
using filepse::SecretBytes;
using keystore::CheckedFolder;
using FolderPtr = std::unique_ptr<CheckedFolder>;

constexpr char kFilePseType[] = "FILEPSE";
constexpr size_t kMaxPathCertificates = 32;

using runtime::Fd;

// What identifies the file's present content.
struct Stamp {
    // The default size of -1 matches no real file, so a default stamp always counts as changed and
    // forces a read.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime {};
    bool operator==(const Stamp& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec
               && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

constexpr const char* kFileName = SEC_PSE_FILE_NAME;

void Trace(unsigned int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qev_trace_write(level, "qevcrypto", format, args);
    va_end(args);
}

// The PSE file's folder, checked and held; nothing is made unless `make`.
// E_PSE_NOPSE when it is not there (no folder, no file); a folder refused
// answers E_ACCESSDENIED, nothing in it is read or written, and the line
// `traced` (when given) names it and the cause.
HRESULT OpenFolder(bool make, FolderPtr* out, unsigned int traced)
{
    std::string dir;
    HRESULT hr = PseDirPath(&dir);
    if (FAILED(hr))
        return hr;
    std::string message;
    hr = CheckedFolder::Open(dir, make, out, &message);
    if (hr == keystore::KEYSTORE_E_NOT_FOUND)
        return E_PSE_NOPSE;
    // The cause goes to the trace only; the caller sees E_ACCESSDENIED for every refusal except
    // lack of memory, which keeps its own code.
    if (FAILED(hr)) {
        if (traced != 0)
            Trace(traced, "PSE file \"%s/%s\": %s; it is neither read nor written", dir.c_str(), kFileName,
                  message.c_str());
        return hr == E_OUTOFMEMORY ? hr : E_ACCESSDENIED;
    }
    return S_OK;
}

// The file in the held folder `dir`: never through a link, and never
// waiting on a FIFO put there.
HRESULT ReadFile(int dir, Bytes* bytes, Stamp* stamp)
{
    Fd file(openat(dir, kFileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0)
        return errno == ENOENT ? E_PSE_NOPSE : E_ACCESSDENIED;
    // The stamp comes from the open descriptor, not from the name, so it describes the very file
    // whose bytes are read even when a writer renames a new one into place meanwhile.
    struct stat st;
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return E_PSE_CORRUPT;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<uint64_t>(st.st_size) > filepse::kMaxPseFileSize)
        return E_PSE_CORRUPT;
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
        ssize_t n = read(file.get(), bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 before the expected size means the file became shorter after fstat, and a
        // partial image is not handed on.
        if (n <= 0)
            return E_PSE_CORRUPT;
        done += static_cast<size_t>(n);
    }
    *stamp = Stamp {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return S_OK;
}

// Looks at the name without opening the file, which keeps the check for changes cheap. A link is
// described as itself and not followed, in keeping with ReadFile.
HRESULT CurrentStamp(int dir, Stamp* stamp)
{
    struct stat st;
    if (fstatat(dir, kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? E_PSE_NOPSE : E_FAIL;
    *stamp = Stamp {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return S_OK;
}

// Removes the temporaries "<file>.XXXXXX" (mkostemp's six letters or
// digits) of the PSE file in the folder that writers killed before their
// rename left behind.
// Called with the write lock held: every writer holds it from making its
// temporary to renaming it, so no live writer owns one of them.
void RemoveStaleTemporaries(int folder)
{
    const std::string prefix = std::string(kFileName) + ".";
    // A descriptor of its own, read from the start.
    const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (dir == nullptr) {
        // The descriptor belongs to the DIR only once fdopendir has succeeded; after that closedir
        // closes it, and before that it must be closed here.
        if (listed >= 0)
            close(listed);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        // Exactly six characters must follow the dot, so the lock file, with the four of "lock",
        // is never taken for a temporary.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
            continue;
        if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            continue;
        struct stat st;
        // Only regular files of the process's own effective user are removed. A link, a folder or
        // another user's file with a fitting name stays.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            && st.st_uid == geteuid())
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// Held while a change is written: the lock file beside the PSE file.
class WriteLock {
public:
    // Waits without a time limit until no other holder is left. The lock belongs to this opening
    // of the file and ends when the descriptor is closed with the object, also when the process
    // dies. The lock file itself is never deleted: a waiter could otherwise hold a lock on an
    // unlinked file while another process locks a new one.
    HRESULT Take(int folder)
    {
        const std::string name = std::string(kFileName) + ".lock";
        m_fd.reset(openat(folder, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                          ZELK_PRIVATE_FILE_MODE));
        if (m_fd.get() < 0 || !ZELK_NarrowOpen(m_fd.get(), ZELK_PRIVATE_FILE_MODE))
            return E_ACCESSDENIED;
        while (flock(m_fd.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                return E_FAIL;
        // Must come after flock has succeeded, since only then is no temporary in use by a live
        // writer.
        RemoveStaleTemporaries(folder);
        return S_OK;
    }

private:
    Fd m_fd;
};

// A new private file "<file>.XXXXXX" in the folder, as mkostemp makes one
// beside a path.
int MakeTemporary(int folder, std::string* name)
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        // Fewer random bytes than asked for count as failure, so a name is never built from
        // unfilled bytes.
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        *name = std::string(kFileName) + ".";
        // The terminating NUL of kLetters is left out of the range, which gives 62 characters. A
        // byte of 65 picks index 3, "D".
        for (unsigned char r : random)
            *name += kLetters[r % (sizeof kLetters - 1)];
        const int fd =
            openat(folder, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ZELK_PRIVATE_FILE_MODE);
        // Only a name already taken leads to another attempt with new random letters; success and
        // every other error end the loop at once.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes the bytes to a new private file in the folder, synced to disk;
// `temporary` receives its name there.
HRESULT WriteTemporary(int folder, const Bytes& der, std::string* temporary)
{
    std::string name;
    Fd file(MakeTemporary(folder, &name));
    if (file.get() < 0)
        return E_ACCESSDENIED;
    // The mode given to openat is narrowed by the umask, so it is set again on the descriptor to
    // be exactly 0600.
    bool ok = fchmod(file.get(), 0600) == 0 && ZELK_NarrowOpen(file.get(), ZELK_PRIVATE_FILE_MODE);
    for (size_t done = 0; ok && done < der.size();) {
        ssize_t n = write(file.get(), der.data() + done, der.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take fewer bytes than offered, so the loop goes on from done; a result of 0
        // counts as failure, which keeps it from spinning.
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The content must be on disk before the caller gives it the final name. Otherwise a power
    // loss could leave that name on an empty or partial file.
    ok = ok && fsync(file.get()) == 0;
    if (!ok) {
        unlinkat(folder, name.c_str(), 0);
        return E_FAIL;
    }
    *temporary = std::move(name);
    return S_OK;
}

// Returns null when the bytes are no certificate, which the callers check. The decoder moves the
// pointer it is given, so it gets a copy.
ossl::X509Ptr Parse(const Bytes& der)
{
    const unsigned char* p = der.data();
    return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The copy comes from malloc and belongs to whoever receives it; null means out of memory.
char* CopyText(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The key identifier is the SHA-1 of the whole certificate in DER, as 40 lower-case hex digits. It
// is not the key identifier extension, so a renewed certificate for the same key gets a new one.
std::string KeyIdOf(const Bytes& der)
{
    uint8_t sha1[20];
    SHA1(der.data(), der.size(), sha1);
    return keychain::HexLower(sha1, sizeof sha1);
}

// The issuers of a certificate among `pool`, by name and signature: the
// path above it and the self-signed root apart.
void PathOf(const Bytes& certificate, const std::vector<const Bytes*>& pool, std::vector<const Bytes*>* path,
            const Bytes** root)
{
    ossl::X509Ptr current = Parse(certificate);
    *root = nullptr;
    // A self-signed certificate has nothing above it, so both results stay empty, as they do for
    // bytes that do not parse.
    if (!current || X509_check_issued(current.get(), current.get()) == X509_V_OK)
        return;
    while (path->size() < kMaxPathCertificates) {
        const Bytes* found = nullptr;
        ossl::X509Ptr issuer;
        for (const Bytes* candidate : pool) {
            ossl::X509Ptr x509 = Parse(*candidate);
            // X509_check_issued compares names and key identifiers but does not verify the
            // signature; that follows below, so a certificate that merely bears the issuer's name
            // is passed over.
            if (!x509 || X509_cmp(x509.get(), current.get()) == 0
                || X509_check_issued(x509.get(), current.get()) != X509_V_OK) {
                continue;
            }
            EVP_PKEY* key = X509_get0_pubkey(x509.get());
            if (key != nullptr && X509_verify(current.get(), key) == 1) {
                found = candidate;
                issuer = std::move(x509);
                break;
            }
        }
        if (found == nullptr)
            return;
        // The self-signed end is reported only through root and never added to the path.
        if (X509_check_issued(issuer.get(), issuer.get()) == X509_V_OK) {
            *root = found;
            return;
        }
        path->push_back(found);
        current = std::move(issuer);
    }
}

// A certificate that does not parse, or whose key is neither plain RSA nor EC, is Other; a key
// restricted to RSA-PSS has an OpenSSL identifier of its own and falls there too.
kestrin::keystore::KeyType KeyTypeOf(const Bytes& certificate)
{
    ossl::X509Ptr x509 = Parse(certificate);
    EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    int id = key != nullptr ? EVP_PKEY_get_base_id(key) : 0;
    return id == EVP_PKEY_RSA  ? kestrin::keystore::KeyType::Rsa
           : id == EVP_PKEY_EC ? kestrin::keystore::KeyType::Ec
                               : kestrin::keystore::KeyType::Other;
}

// The PSE object over one file. m_lock guards the folder, the image, the stamp and the login
// state, and private methods that touch them expect it to be held. Pointers into m_image last only
// until the lock is released or the image is replaced, so what leaves the object is copied first.
class FilePse final : public LibObject<PSE> {
public:
    FilePse(FolderPtr folder, PseImage image, Stamp stamp)
        : m_path(folder->Path() + "/" + kFileName)
        , m_folder(std::move(folder))
        , m_image(std::move(image))
        , m_stamp(stamp)
    {}

    const char* getType() override { return kFilePseType; }
    int cmp(const PSE* other) override { return other == this ? 0 : 1; }
    HRESULT print(char** out, const char*, PRINT_CTX*) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = CopyText(m_path);
        return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT getOwnCertificate(const History*, SECAttribute* filter, SET_OF_PersonalCertificateInfo** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_lock);
        // Refresh comes before Identities, whose results point into the image that Refresh may
        // replace.
        Refresh();
        SET_OF_PersonalCertificateInfo** cursor = out;
        for (const Identity& identity : Identities()) {
            PersonalCertificateInfo* info = nullptr;
            HRESULT hr = MakeInfo(identity, &info);
            if (FAILED(hr))
                return hr;
            // The filter judges the finished info, so one is built for each identity and freed
            // again when it does not pass. Once appended, the info belongs to the list.
            if (!filepse::PassesOwnFilter(info, filter)) {
                FreeTyped(SEC_TYPE_PersonalCertificateInfo, info);
                continue;
            }
            hr = AppendNode(SEC_TYPE_SET_OF_PersonalCertificateInfo, cursor, info);
            if (FAILED(hr)) {
                FreeTyped(SEC_TYPE_PersonalCertificateInfo, info);
                return hr;
            }
        }
        return S_OK;
    }

    HRESULT encryptDigest(const History*, SECAttribute* attributes, const unsigned char* digest,
                          unsigned long digestLength, unsigned char* out, unsigned long* outLength) override
    {
        return KeyOperation(attributes, SEC_ATTR_SIGNATURE_ALGORITHM, digest, digestLength, out, outLength, true);
    }
    HRESULT decryptKey(const History*, SECAttribute* attributes, const unsigned char* in, unsigned long inLength,
                       unsigned char* out, unsigned long* outLength) override
    {
        return KeyOperation(attributes, SEC_ATTR_DECRYPT_ALGORITHM, in, inLength, out, outLength, false);
    }

    HRESULT searchCertificate(SECAttribute* filter, SET_OF_Certificate** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        const DName* issuer = nullptr;
        const DName* subject = nullptr;
        const OctetString* serial = nullptr;
        // Attributes already marked answered are skipped, and when a criterion occurs twice the
        // later one counts. Unknown attributes do not narrow the search.
        for (SECAttribute* a = filter; a != nullptr; a = a->next) {
            if (a->answered)
                continue;
            if (a->id == SEC_ATTR_ISSUER)
                issuer = static_cast<const DName*>(a->value);
            else if (a->id == SEC_ATTR_SUBJECT || a->id == SEC_ATTR_SUBJECT_NAME)
                subject = static_cast<const DName*>(a->value);
            else if (a->id == SEC_ATTR_SERIAL)
                serial = static_cast<const OctetString*>(a->value);
        }
        const SEC_TYPE_TABLE* names = TypeTable(SEC_TYPE_DName);
        const SEC_TYPE_TABLE* octets = TypeTable(SEC_TYPE_OctetString);
        std::lock_guard<std::mutex> lock(m_lock);
        Refresh();
        // Searches the identities' certificates and the trusted ones alike, in that order; a
        // certificate held in both places is reported twice.
        std::vector<const Bytes*> all;
        for (const auto& c : m_image.certificates)
            all.push_back(&c.der);
        for (const auto& c : m_image.trusted)
            all.push_back(&c);
        SET_OF_Certificate** cursor = out;
        for (const Bytes* der : all) {
            Certificate* c = nullptr;
            HRESULT hr = values::CertificateFromDer(der->data(), der->size(), &c);
            if (FAILED(hr))
                return hr;
            // Every criterion given must match, and an absent one matches everything, so an empty
            // filter returns all certificates.
            bool match = (issuer == nullptr || names->compare(c->getIssuer(), issuer) == 0)
                         && (subject == nullptr || names->compare(c->getSubject(), subject) == 0)
                         && (serial == nullptr || octets->compare(c->getSerialNumber(), serial) == 0);
            if (match)
                hr = AppendNode(SEC_TYPE_SET_OF_Certificate, cursor, c);
            // The list takes over the reference only on a successful append; in the other cases it
            // is released here.
            if (!match || FAILED(hr))
                c->Release();
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    HRESULT readApplObject(const char*, OctetString** out) override { return Unsupported(out); }
    HRESULT writeApplObject(const char*, OctetString*) override { return E_PSE_NOTSUPPORTED; }
    HRESULT listApplObjects(SET_OF_String** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        return S_OK;
    }
    // The identity's objects, as the key store's: the token name is not read
    // (the file has one), the key identifier and label choose.
    HRESULT getPrivateKey(const char*, const char* keyId, TokenObjectPrivateKey** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        keychain::IdentityPtr identity;
        keychain::SourcePtr source;
        // The login is not checked here: the object can be fetched before it, and SignFor and
        // DecryptFor answer E_PSE_NOTLOGGEDIN when it is used too early.
        HRESULT hr = FindIdentity(keyId, nullptr, &identity, &source);
        return FAILED(hr) ? hr : keychain::NewPrivateKeyObject(source, identity, out);
    }
    HRESULT getCertificate(const char*, const char* keyId, const char* label, TokenObjectCertificate** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        keychain::IdentityPtr identity;
        keychain::SourcePtr source;
        HRESULT hr = FindIdentity(keyId, label, &identity, &source);
        return FAILED(hr) ? hr : keychain::NewCertificateObject(source, identity, out);
    }
    HRESULT searchSlotInfos(SET_OF_SecSlotInfo** out) override { return Unsupported(out); }
    HRESULT writeSlotInfos(SET_OF_SecSlotInfo*) override { return E_PSE_NOTSUPPORTED; }
    HRESULT readSlotInfos(SET_OF_SecSlotInfo** out) override { return Unsupported(out); }
    HRESULT getSlotByName(SecSlot** out, const char*, unsigned char) override { return Unsupported(out); }
    HRESULT getSlots(SecSlot**, unsigned long*) override { return E_PSE_NOTSUPPORTED; }
    HRESULT getTokenByName(SecToken** out, const char*, unsigned char) override { return Unsupported(out); }
    HRESULT getSlotEvents(SecSlotEvents** out) override { return Unsupported(out); }

    // Answers 1 for a trusted certificate and 0 for any other, so callers must compare the value:
    // both pass as success codes. The comparison is on the complete DER, and a certificate that
    // cannot be encoded is not trusted.
    HRESULT isInTrustedCerts(const Certificate* certificate) override
    {
        X509* x509 = values::CertificateX509(const_cast<Certificate*>(certificate));
        Bytes der;
        unsigned char* bytes = nullptr;
        int length = x509 != nullptr ? i2d_X509(x509, &bytes) : 0;
        if (length > 0)
            der.assign(bytes, bytes + length);
        OPENSSL_free(bytes);
        std::lock_guard<std::mutex> lock(m_lock);
        Refresh();
        for (const Bytes& t : m_image.trusted)
            if (!der.empty() && t == der)
                return 1;
        return 0;
    }
    HRESULT getAllTrustedCerts(SET_OF_Certificate** out) override { return getTrustedCertList(out); }
    HRESULT getTrustedCertList(SET_OF_Certificate** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        std::lock_guard<std::mutex> lock(m_lock);
        Refresh();
        // Built in a local list so that the caller gets either the complete list or NULL, never a
        // part of it.
        SET_OF_Certificate* list = nullptr;
        SET_OF_Certificate** cursor = &list;
        for (const Bytes& der : m_image.trusted) {
            Certificate* c = nullptr;
            HRESULT hr = values::CertificateFromDer(der.data(), der.size(), &c);
            if (SUCCEEDED(hr))
                hr = AppendNode(SEC_TYPE_SET_OF_Certificate, cursor, c);
            if (FAILED(hr)) {
                if (c != nullptr)
                    c->Release();
                FreeTyped(SEC_TYPE_SET_OF_Certificate, list);
                return hr;
            }
        }
        *out = list;
        return S_OK;
    }
    HRESULT addTrustedCertListItem(const Certificate* certificate) override
    {
        X509* x509 = values::CertificateX509(const_cast<Certificate*>(certificate));
        if (x509 == nullptr)
            return E_INVALIDARG;
        Bytes der;
        unsigned char* bytes = nullptr;
        int length = i2d_X509(x509, &bytes);
        if (length <= 0)
            return E_FAIL;
        der.assign(bytes, bytes + length);
        OPENSSL_free(bytes);
        // The check for a duplicate runs on the copy that Change has just read under the file
        // lock, so it also sees certificates another process added. S_FALSE then leaves the file
        // unwritten.
        return Change([&](PseImage& image) {
            for (const Bytes& t : image.trusted)
                if (t == der)
                    return S_FALSE;
            if (image.trusted.size() >= filepse::kMaxBags)
                return E_INVALIDARG;
            image.trusted.push_back(der);
            return S_OK;
        });
    }
    HRESULT deleteTrustedCertListItem(const DName* name, unsigned long) override
    {
        if (name == nullptr)
            return E_INVALIDARG;
        const SEC_TYPE_TABLE* names = TypeTable(SEC_TYPE_DName);
        return Change([&](PseImage& image) {
            size_t before = image.trusted.size();
            // Removes every trusted certificate with that subject, not just the first. One that
            // does not parse cannot be compared and is kept.
            std::erase_if(image.trusted, [&](const Bytes& der) {
                Certificate* c = nullptr;
                if (FAILED(values::CertificateFromDer(der.data(), der.size(), &c)))
                    return false;
                bool same = names->compare(c->getSubject(), name) == 0;
                c->Release();
                return same;
            });
            return image.trusted.size() != before ? S_OK : S_FALSE;
        });
    }

    HRESULT getCertInfoList(SET_OF_PersonalCertificateInfo** out) override { return Unsupported(out); }
    HRESULT addCertInfoListItem(const PersonalCertificateInfo*) override { return E_PSE_NOTSUPPORTED; }
    HRESULT deleteCertInfoListItem(const char*, const char*, const char*, unsigned long) override
    {
        return E_PSE_NOTSUPPORTED;
    }
    HRESULT getPasswordList(SET_OF_PIN_Info** out) override { return Unsupported(out); }
    HRESULT addPasswordListItem(const char*, const char*, const char*, const char*, const char*) override
    {
        return E_PSE_NOTSUPPORTED;
    }
    HRESULT deletePasswordListItem(const char*, const char*, const char*, const char*, const char*,
                                   unsigned long) override
    {
        return E_PSE_NOTSUPPORTED;
    }
    HRESULT releaseTokenCache(const char*) override { return S_OK; }
    // The pointer is to the object's own string: the caller must not free it, and it lasts as long
    // as the object.
    HRESULT getPseFileName(const char** name) override
    {
        if (name == nullptr)
            return E_POINTER;
        *name = m_path.c_str();
        return S_OK;
    }
    HRESULT cred_list(SET_OF_String** out) override { return Unsupported(out); }
    HRESULT cred_getParameters(const char*, CredType*, unsigned char*, unsigned long*) override
    {
        return E_PSE_NOTSUPPORTED;
    }
    HRESULT cred_initCredUpdate() override { return E_PSE_NOTSUPPORTED; }
    HRESULT loginBySystemParameters(const char*) override { return E_PSE_NOTSUPPORTED; }
    // The login is proved by parsing the file with the password. Image, stamp, password and login
    // flag change together only after that succeeded, so a wrong password leaves an earlier login
    // in force. NULL with length 0 is the empty password.
    HRESULT loginWithPassword(const char*, const unsigned char* password, unsigned long length) override
    {
        if ((password == nullptr && length > 0) || length > filepse::kMaxPasswordLength)
            return E_INVALIDARG;
        std::string text;
        if (password != nullptr)
            text.assign(reinterpret_cast<const char*>(password), length);
        if (text.find('\0') != std::string::npos) {
            // Each way out after the copy was made wipes it, as OPENSSL_cleanse is not optimized
            // away like a plain memset could be.
            OPENSSL_cleanse(text.data(), text.size());
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        Bytes der;
        Stamp stamp;
        HRESULT hr = FollowFolder() ? ReadFile(m_folder->fd(), &der, &stamp) : E_ACCESSDENIED;
        PseImage image;
        if (SUCCEEDED(hr))
            hr = filepse::ParsePseFile(der.data(), der.size(), text.c_str(), text.size(), &image);
        if (SUCCEEDED(hr)) {
            m_image = std::move(image);
            m_stamp = stamp;
            m_password.assign(text.begin(), text.end());
            m_loggedIn = true;
        }
        OPENSSL_cleanse(text.data(), text.size());
        return hr;
    }
    HRESULT cred_delete(const char*) override { return E_PSE_NOTSUPPORTED; }
    HRESULT cred_addPassword(const char*, const unsigned char*, unsigned long, const unsigned char*,
                             unsigned long) override
    {
        return E_PSE_NOTSUPPORTED;
    }
    HRESULT cred_addSystemParameters(const char*, const char*) override { return E_PSE_NOTSUPPORTED; }
    HRESULT cred_change(const char*, const unsigned char*, unsigned long, const char*, unsigned long) override
    {
        return E_PSE_NOTSUPPORTED;
    }
    HRESULT cred_finalCredUpdate() override { return E_PSE_NOTSUPPORTED; }
    HRESULT control(SECAttribute*, SECAttribute*) override { return E_PSE_NOTSUPPORTED; }

    // What the identity objects of this file ask of it.
    HRESULT HasIdentity(const std::string& keyId)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Refresh();
        return FindKey(keyId.c_str()) != nullptr ? S_OK : E_TOKEN_NOKEY;
    }
    HRESULT SignFor(const std::string& keyId, const AlgId* algorithm, bool digestInput, std::span<const uint8_t> input,
                    std::vector<uint8_t>* signature)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Refresh();
        const filepse::KeyBag* key = FindKey(keyId.c_str());
        if (key == nullptr)
            return E_TOKEN_NOKEY;
        // The key can be in the image without its private part, which shows as an empty pkcs8;
        // both cases tell the caller to log in.
        if (!m_loggedIn || key->pkcs8.empty())
            return E_PSE_NOTLOGGEDIN;
        return filepse::SignWithKey(key->pkcs8, algorithm, digestInput, input.data(), input.size(), signature);
    }
    HRESULT DecryptFor(const std::string& keyId, const AlgId* algorithm, std::span<const uint8_t> input,
                       SecretBytes* plain)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Refresh();
        const filepse::KeyBag* key = FindKey(keyId.c_str());
        if (key == nullptr)
            return E_TOKEN_NOKEY;
        if (!m_loggedIn || key->pkcs8.empty())
            return E_PSE_NOTLOGGEDIN;
        return filepse::DecryptWithKey(key->pkcs8, algorithm, input.data(), input.size(), plain);
    }
    HRESULT PathFor(const Bytes& certificate, std::vector<Bytes>* path, Bytes* root)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Refresh();
        std::vector<const Bytes*> pool;
        for (const auto& c : m_image.certificates)
            if (c.der != certificate)
                pool.push_back(&c.der);
        std::vector<const Bytes*> found;
        const Bytes* end = nullptr;
        PathOf(certificate, pool, &found, &end);
        // The certificates are copied out because the pointers found are valid only under the
        // lock.
        path->clear();
        for (const Bytes* c : found)
            path->push_back(*c);
        *root = end != nullptr ? *end : Bytes();
        return S_OK;
    }

private:
    const GUID& Iid() const override { return IID_PSE; }

    // The key of the identity whose certificate has that key identifier
    // (NULL: the first identity), with the lock held.
    const filepse::KeyBag* FindKey(const char* keyId) const
    {
        // The comparison ignores case, so upper-case hex from a caller finds the lower-case form
        // KeyIdOf makes.
        for (const Identity& identity : Identities())
            if (keyId == nullptr || strcasecmp(keyId, KeyIdOf(identity.certificate->der).c_str()) == 0)
                return identity.key;
        return nullptr;
    }

    HRESULT FindIdentity(const char* keyId, const char* label, keychain::IdentityPtr* out, keychain::SourcePtr* source);

    template <class T>
    static HRESULT Unsupported(T** out)
    {
        if (out != nullptr)
            *out = nullptr;
        return E_PSE_NOTSUPPORTED;
    }

    // Both pointers lead into m_image; an Identity must not be kept across a Refresh or beyond the
    // lock.
    struct Identity {
        const filepse::CertificateBag* certificate;
        const filepse::KeyBag* key;
    };

    // Keys paired with their certificates by local key identifier, file order.
    std::vector<Identity> Identities() const
    {
        std::vector<Identity> identities;
        for (const auto& key : m_image.keys) {
            // A key without an identifier is skipped, as it would otherwise pair with any
            // certificate that lacks one too.
            if (key.localKeyId.empty())
                continue;
            for (const auto& c : m_image.certificates) {
                // The first certificate with the identifier wins, so each key yields one identity
                // at most, and a key without a certificate yields none.
                if (c.localKeyId == key.localKeyId) {
                    identities.push_back({&c, &key});
                    break;
                }
            }
        }
        return identities;
    }

    // Takes in a folder put at the folder's path, as at the opening (held
    // lock): what the old one held is not answered for again, and while the
    // folder there is refused, or none is there, the PSE holds nothing.
    // False then.
    bool FollowFolder()
    {
        if (m_folder != nullptr && m_folder->Named())
            return true;
        // Remembers whether a folder was held, so that the loss is traced once and not again by
        // every later call while the folder stays away.
        const bool held = m_folder != nullptr;
        m_folder.reset();
        m_image = PseImage {};
        // With the stamp reset, the next Refresh reads the new folder's file whatever its size or
        // time. The login and its password stay, so that file is opened with the same password.
        m_stamp = Stamp {};
        FolderPtr folder;
        // Told once, when the folder held goes.
        HRESULT hr = OpenFolder(false, &folder, held ? 1 : 0);
        if (FAILED(hr)) {
            if (held && hr == E_PSE_NOPSE)
                Trace(2, "PSE file \"%s\": its folder is not there", m_path.c_str());
            return false;
        }
        m_folder = std::move(folder);
        return true;
    }

    // Takes in another process's change of the file (held lock).
    void Refresh()
    {
        Stamp now;
        // An unchanged stamp ends here without opening the file. If the folder is still there but
        // the file cannot be examined, the image held stays as it was.
        if (!FollowFolder() || FAILED(CurrentStamp(m_folder->fd(), &now)) || now == m_stamp)
            return;
        Bytes der;
        Stamp stamp;
        PseImage image;
        if (FAILED(ReadFile(m_folder->fd(), &der, &stamp)))
            return;
        // Before a login the file is parsed without a password, as OpenFilePse does; after it the
        // stored one is used, so the private keys stay usable.
        const char* password = m_loggedIn ? reinterpret_cast<const char*>(m_password.data()) : nullptr;
        std::string text(password != nullptr ? password : "", m_password.size());
        HRESULT hr =
            filepse::ParsePseFile(der.data(), der.size(), m_loggedIn ? text.c_str() : nullptr, text.size(), &image);
        OPENSSL_cleanse(text.data(), text.size());
        // If parsing fails, for instance because another process changed the password, both image
        // and stamp stay. The stamps then still differ, and the next call tries again.
        if (SUCCEEDED(hr)) {
            m_image = std::move(image);
            m_stamp = stamp;
        }
    }

    HRESULT MakeInfo(const Identity& identity, PersonalCertificateInfo** out) const
    {
        *out = nullptr;
        const SEC_TYPE_TABLE* infoType = TypeTable(SEC_TYPE_PersonalCertificateInfo);
        void* made = nullptr;
        if (infoType == nullptr || FAILED(infoType->new_node(&made)))
            return E_OUTOFMEMORY;
        auto* info = static_cast<PersonalCertificateInfo*>(made);
        const Bytes& der = identity.certificate->der;
        std::vector<const Bytes*> pool;
        // Left out by address, which works here because the identity points into the same image;
        // PathFor has only a copy and compares content.
        for (const auto& c : m_image.certificates)
            if (&c != identity.certificate)
                pool.push_back(&c.der);
        std::vector<const Bytes*> path;
        const Bytes* root = nullptr;
        PathOf(der, pool, &path, &root);
        info->keyId = CopyText(KeyIdOf(der));
        // The key's label comes first and the certificate's is the fallback. FindIdentity uses the
        // same rule, so a label reported here finds the same identity there.
        info->label = CopyText(identity.key->label.empty() ? identity.certificate->label : identity.key->label);
        HRESULT hr = info->keyId != nullptr && info->label != nullptr ? S_OK : E_OUTOFMEMORY;
        if (SUCCEEDED(hr))
            hr = values::CertificateFromDer(der.data(), der.size(), &info->certificate);
        if (SUCCEEDED(hr) && root != nullptr)
            hr = values::CertificateFromDer(root->data(), root->size(), &info->pathEnd);
        SEQUENCE_OF_Certificate** cursor = &info->path;
        for (size_t i = 0; SUCCEEDED(hr) && i < path.size(); ++i) {
            Certificate* c = nullptr;
            hr = values::CertificateFromDer(path[i]->data(), path[i]->size(), &c);
            if (SUCCEEDED(hr))
                hr = AppendNode(SEC_TYPE_SEQUENCE_OF_Certificate, cursor, c);
            // A certificate that was made but not appended still belongs to this method.
            if (FAILED(hr) && c != nullptr)
                c->Release();
        }
        if (SUCCEEDED(hr))
            hr = keychain::SignatureAlgorithms(KeyTypeOf(der), &info->sigAlgs);
        if (FAILED(hr)) {
            infoType->free(info);
            return hr;
        }
        *out = info;
        return S_OK;
    }

    // Signs or decrypts for the public calls: picks key and algorithm from the attributes, runs
    // the operation into a local buffer and copies the result out. Input is limited to 1 to 65536
    // bytes, and without a key identifier the first identity is used.
    HRESULT KeyOperation(SECAttribute* attributes, uint32_t algorithmId, const unsigned char* in,
                         unsigned long inLength, unsigned char* out, unsigned long* outLength, bool sign)
    {
        if (outLength == nullptr)
            return E_POINTER;
        if (in == nullptr || inLength == 0 || inLength > (64u << 10))
            return E_INVALIDARG;
        const char* keyId = nullptr;
        const AlgId* algorithm = nullptr;
        for (const SECAttribute* a = attributes; a != nullptr; a = a->next) {
            if (a->id == SEC_ATTR_KEY_ID)
                keyId = static_cast<const char*>(a->value);
            else if (a->id == algorithmId)
                algorithm = static_cast<const AlgId*>(a->value);
        }
        std::lock_guard<std::mutex> lock(m_lock);
        Refresh();
        // Checked before the key is looked up, so a caller who is not logged in gets the same
        // answer whether or not the key exists.
        if (!m_loggedIn)
            return E_PSE_NOTLOGGEDIN;
        const filepse::KeyBag* key = FindKey(keyId);
        if (key == nullptr || key->pkcs8.empty())
            return E_PSE_NOTFOUND;
        HRESULT hr;
        SecretBytes result;
        if (sign) {
            Bytes signature;
            hr = filepse::SignWithKey(key->pkcs8, algorithm, true, in, inLength, &signature);
            result.assign(signature.begin(), signature.end());
        } else {
            hr = filepse::DecryptWithKey(key->pkcs8, algorithm, in, inLength, &result);
        }
        if (FAILED(hr))
            return hr;
        // The operation has already run when the size is checked, so asking with a NULL buffer
        // costs a complete one. For a 256-byte signature and *outLength of 128, the caller gets
        // 256 and E_BUFFERTOOSMALL, and must call again with a larger buffer.
        if (out == nullptr || *outLength < result.size()) {
            *outLength = result.size();
            return E_BUFFERTOOSMALL;
        }
        std::memcpy(out, result.data(), result.size());
        *outLength = result.size();
        return S_OK;
    }

    // Runs a change on the file as it is now and writes it; the object
    // takes the new content only once the file has it. `change` answers
    // S_FALSE when there is nothing to write.
    HRESULT Change(const std::function<HRESULT(PseImage&)>& change)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_loggedIn)
            return E_PSE_NOTLOGGEDIN;
        if (!FollowFolder())
            return E_ACCESSDENIED;
        const int folder = m_folder->fd();
        WriteLock fileLock;
        // The object's mutex is taken before the file lock, and the file is read only after both.
        // Reading earlier could lose a change that another process writes in between.
        HRESULT hr = fileLock.Take(folder);
        if (FAILED(hr))
            return hr;
        std::string password(reinterpret_cast<const char*>(m_password.data()), m_password.size());
        Bytes der;
        Stamp stamp;
        PseImage image;
        hr = ReadFile(folder, &der, &stamp);
        if (SUCCEEDED(hr))
            hr = filepse::ParsePseFile(der.data(), der.size(), password.c_str(), password.size(), &image);
        if (SUCCEEDED(hr))
            hr = change(image);
        Bytes written;
        // Compared with S_OK and not tested with SUCCEEDED, because S_FALSE is a success code too
        // and must not lead to a write.
        if (hr == S_OK)
            hr = filepse::BuildPseFile(image, password.c_str(), password.size(), &written);
        OPENSSL_cleanse(password.data(), password.size());
        if (hr != S_OK) {
            // Nothing needs writing, but the file was read and parsed just now, so its content is
            // taken in as Refresh would do.
            if (hr == S_FALSE) {
                m_image = std::move(image);
                m_stamp = stamp;
            }
            return hr;
        }
        std::string temporary;
        hr = WriteTemporary(folder, written, &temporary);
        if (FAILED(hr))
            return hr;
        // The rename swaps the file in one step: a reader opens either the old content or the new,
        // never a mixture.
        if (renameat(folder, temporary.c_str(), folder, kFileName) != 0) {
            unlinkat(folder, temporary.c_str(), 0);
            return E_FAIL;
        }
        // Syncs the folder, since the new name is an entry there and could otherwise be lost in a
        // power failure although the content is on disk.
        fsync(folder);
        m_image = std::move(image);
        // The new file has its own inode and time; without taking its stamp the next Refresh would
        // read back what was just written. The file lock is still held here.
        CurrentStamp(folder, &m_stamp);
        return S_OK;
    }

    // Declared before m_folder because members are initialized in this order: the constructor
    // reads the path from the folder pointer before moving it away.
    const std::string m_path;
    // Not fork-handled: held around OpenSSL work of the process's own, which a child does not do (see qev_fork.h).
    std::mutex m_lock;
    // The folder checked and held; null while none acceptable is at its path.
    FolderPtr m_folder;
    PseImage m_image;
    Stamp m_stamp;
    bool m_loggedIn = false;
    SecretBytes m_password;  // kept for the writes of this login
};

// The PSE file as the source of its identities' token objects; each holds
// one reference of the file's PSE object.
class FileSource final : public keychain::IdentitySource {
public:
    // The reference keeps the PSE object alive while a token object still uses it, even after the
    // caller has released the PSE.
    explicit FileSource(FilePse* pse) : m_pse(pse) { m_pse->AddRef(); }
    ~FileSource() override { m_pse->Release(); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    HRESULT Present(const keychain::IdentityInfo& identity) override { return m_pse->HasIdentity(identity.keyId); }
    HRESULT Sign(const keychain::IdentityInfo& identity, const AlgId* algorithm, bool digestInput,
                 std::span<const uint8_t> input, std::vector<uint8_t>* signature) override
    {
        return m_pse->SignFor(identity.keyId, algorithm, digestInput, input, signature);
    }
    HRESULT Decrypt(const keychain::IdentityInfo& identity, const AlgId* algorithm, std::span<const uint8_t> input,
                    SecretBytes* plain) override
    {
        return m_pse->DecryptFor(identity.keyId, algorithm, input, plain);
    }
    HRESULT Path(const keychain::IdentityInfo& identity, std::vector<Bytes>* path, Bytes* root) override
    {
        return m_pse->PathFor(identity.certificate, path, root);
    }

private:
    FilePse* m_pse;
};

HRESULT FilePse::FindIdentity(const char* keyId, const char* label, keychain::IdentityPtr* out,
                              keychain::SourcePtr* source)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Refresh();
    for (const Identity& identity : Identities()) {
        const std::string& name = identity.key->label.empty() ? identity.certificate->label : identity.key->label;
        const Bytes& der = identity.certificate->der;
        // Each criterion counts only when given, and both must match; the key identifier is
        // compared without regard to case, the label exactly.
        if ((keyId != nullptr && strcasecmp(keyId, KeyIdOf(der).c_str()) != 0) || (label != nullptr && name != label))
            continue;
        // The info holds copies, so it stays valid after the lock is released and the image is
        // replaced. Exceptions end here as E_OUTOFMEMORY.
        try {
            auto info = std::make_shared<keychain::IdentityInfo>();
            SHA1(der.data(), der.size(), info->sha1.data());
            info->certificate = der;
            info->printName = name;
            info->keyType = KeyTypeOf(der);
            info->keyId = KeyIdOf(der);
            *source = std::make_shared<FileSource>(this);
            *out = std::move(info);
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    return E_PSE_NOTFOUND;
}

}  // namespace

HRESULT OpenFilePse(PSE** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    FolderPtr folder;
    HRESULT hr = OpenFolder(false, &folder, 1);
    if (FAILED(hr))
        return hr;
    Bytes der;
    Stamp stamp;
    hr = ReadFile(folder->fd(), &der, &stamp);
    if (FAILED(hr))
        return hr;
    PseImage image;
    // No password is given, so the object starts logged out; its signing, decryption and changes
    // wait for loginWithPassword.
    hr = filepse::ParsePseFile(der.data(), der.size(), nullptr, 0, &image);
    if (FAILED(hr))
        return hr;
    try {
        *out = new FilePse(std::move(folder), std::move(image), stamp);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT InitializeFilePse(const char* name, const char* password)
{
    // Only the default file can be made, so a name is refused, and so is an empty password.
    if (name != nullptr || password == nullptr || *password == 0)
        return E_INVALIDARG;
    // Looks at no more than one byte past the limit, enough to tell a password that is too long.
    size_t length = strnlen(password, filepse::kMaxPasswordLength + 1);
    if (length > filepse::kMaxPasswordLength)
        return E_INVALIDARG;
    FolderPtr folder;
    HRESULT hr = OpenFolder(true, &folder, 1);
    if (FAILED(hr))
        return hr;
    WriteLock lock;
    hr = lock.Take(folder->fd());
    if (FAILED(hr))
        return hr;
    Bytes der;
    // Starts from an empty image: the new file has no keys and no certificates but is already
    // bound to the password.
    hr = filepse::BuildPseFile(PseImage {}, password, length, &der);
    if (FAILED(hr))
        return hr;
    std::string temporary;
    hr = WriteTemporary(folder->fd(), der, &temporary);
    if (FAILED(hr))
        return hr;
    // A link never replaces an existing file.
    int rc = linkat(folder->fd(), temporary.c_str(), folder->fd(), kFileName, 0);
    // Saved at once, because the unlinkat below may overwrite errno before it is examined.
    int error = errno;
    // The temporary name goes in either case: after success the file lives on under its final
    // name, after failure nothing is left behind.
    unlinkat(folder->fd(), temporary.c_str(), 0);
    if (rc != 0)
        return error == EEXIST ? E_PSE_EXISTS : E_FAIL;
    fsync(folder->fd());
    return S_OK;
}

}  // namespace kestrin::qevcrypto

// Import of an identity from PKCS#12 bytes.
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "keystore_impl.h"
#include "ossl_util.h"

namespace kestrin::keystore {
namespace {

using detail::EvpPkeyPtr;
using detail::X509Ptr;

// The password as PKCS#12 functions want it, wiped when done.
class Password {
public:
    // text_ holds the password and one closing zero, so "secret" takes 7 bytes and an empty
    // password takes 1. The buffer is therefore never empty, and get() can hand out a C string.
    explicit Password(std::string_view text)
    {
        // Sized once, so that no unwiped copy is left behind by a reallocation.
        text_.reserve(text.size() + 1);
        text_.assign(text.begin(), text.end());
        text_.push_back('\0');
    }
    // Wipes the capacity rather than the size, so bytes of the buffer beyond the current end are
    // covered as well.
    ~Password() { OPENSSL_cleanse(text_.data(), text_.capacity()); }
    // A copy would be a second buffer holding the password, so the helpers below take it by
    // reference.
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    // Null with a zero length: the "no password" form of some files.
    void UseNull() { null_ = true; }
    // To be passed together with length(). An empty password gives a pointer to the zero byte, the
    // null form a null pointer, both with length 0; PKCS#12 key derivation treats the two
    // differently.
    const char* get() const { return null_ ? nullptr : text_.data(); }
    // The closing zero is not counted. The cast to int relies on ImportPkcs12 having limited the
    // password to kMaxSecretSize.
    int length() const { return null_ ? 0 : static_cast<int>(text_.size() - 1); }

private:
    std::vector<char> text_;
    bool null_ = false;
};

// A certificate with the friendly name of its bag; the name is empty when the bag carries none.
struct Bag {
    X509Ptr cert;
    std::string friendlyName;
};

// Collected over all safes of the file. The key stays null until the first one is met, and the
// certificates keep the file's order; which of them belongs to the key is decided later, in
// ImportPkcs12.
struct Contents {
    EvpPkeyPtr key;
    std::string keyName;
    std::vector<Bag> certs;
};

// The library allocates the name it returns, so it is copied and then released here. A bag without
// a name gives an empty string.
std::string FriendlyName(const PKCS12_SAFEBAG* bag)
{
    char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    if (name == nullptr)
        return {};
    std::string text(name);
    OPENSSL_free(name);
    return text;
}

// Plain and decrypted keys both end here. The key and its name are set together, so keyName
// belongs to the key that was kept.
HRESULT TakeKey(const PKCS8_PRIV_KEY_INFO* p8, const PKCS12_SAFEBAG* bag, Contents* out)
{
    if (out->key)
        return S_OK;  // only the first key counts
    EvpPkeyPtr key(EVP_PKCS82PKEY_ex(p8, detail::LibCtx(), nullptr));
    if (!key)
        return KEYSTORE_E_PKCS12_FORMAT;
    out->key = std::move(key);
    out->keyName = FriendlyName(bag);
    return S_OK;
}

// Adds the bags of one list to out and calls itself for nested lists. The first failure ends the
// walk, and out may then be partly filled.
HRESULT ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const Password& password, int depth, Contents* out)
{
    // The file decides how deep the lists nest, so the recursion needs a bound: ParsePkcs12 starts
    // at 0, depths 0 to 4 are read, and a list at depth 5 fails.
    if (depth > 4)
        return KEYSTORE_E_PKCS12_FORMAT;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        HRESULT hr = S_OK;
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            hr = TakeKey(PKCS12_SAFEBAG_get0_p8inf(bag), bag, out);
            break;
        case NID_pkcs8ShroudedKeyBag: {
            // Checked before decrypting, so a further key neither costs a key derivation nor fails
            // the import when it has another password.
            if (out->key)
                break;
            detail::Pkcs8Ptr p8(
                PKCS12_decrypt_skey_ex(bag, password.get(), password.length(), detail::LibCtx(), nullptr));
            // Every failure to decrypt the key counts as a wrong password, even after the MAC has
            // been verified.
            if (!p8)
                return KEYSTORE_E_PKCS12_PASSWORD;
            hr = TakeKey(p8.get(), bag, out);
            break;
        }
        case NID_certBag: {
            // Certificates of other kinds are passed over, not treated as an error.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
                break;
            X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
            if (!cert)
                return KEYSTORE_E_PKCS12_FORMAT;
            out->certs.push_back({std::move(cert), FriendlyName(bag)});
            break;
        }
        case NID_safeContentsBag:
            hr = ReadBags(PKCS12_SAFEBAG_get0_safes(bag), password, depth + 1, out);
            break;
        // Other bags, such as CRLs, do not matter for an identity and are ignored.
        default:
            break;
        }
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Frees the bags along with the stack. A named function is needed because OsslDeleter takes it as
// a template argument.
void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags)
{
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
void FreeAuthsafes(STACK_OF(PKCS7) * safes)
{
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), detail::OsslDeleter<FreeBags>>;
using AuthsafesPtr = std::unique_ptr<STACK_OF(PKCS7), detail::OsslDeleter<FreeAuthsafes>>;

// Checks the MAC, then reads each safe into out. The password is not const: the MAC check may
// switch it to the null form, which the decryption after it must use too.
HRESULT ParsePkcs12(std::span<const uint8_t> data, Password& password, Contents* out)
{
    detail::LibCtxScope scope;
    const unsigned char* p = data.data();
    detail::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
    if (!p12)
        return KEYSTORE_E_PKCS12_FORMAT;
    // Without a MAC nothing checks the password up front; a wrong one then shows only when
    // something fails to decrypt.
    bool mac = PKCS12_mac_present(p12.get()) == 1;
    if (mac && !PKCS12_verify_mac(p12.get(), password.get(), password.length())) {
        // Only an empty password gets a second try, in the null form. "secret" has length 6, so a
        // mismatch is final at once.
        if (password.length() != 0)
            return KEYSTORE_E_PKCS12_PASSWORD;
        password.UseNull();
        if (!PKCS12_verify_mac(p12.get(), nullptr, 0))
            return KEYSTORE_E_PKCS12_PASSWORD;
    }
    AuthsafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes)
        return KEYSTORE_E_PKCS12_FORMAT;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        BagsPtr bags;
        switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
            bags.reset(PKCS12_unpack_p7data(p7));
            if (!bags)
                return KEYSTORE_E_PKCS12_FORMAT;
            break;
        case NID_pkcs7_encrypted:
            bags.reset(PKCS12_unpack_p7encdata(p7, password.get(), password.length()));
            // After a verified MAC the password is known to be right, so the data must be damaged.
            // Without a MAC a wrong password is the likelier cause.
            if (!bags)
                return mac ? KEYSTORE_E_PKCS12_FORMAT : KEYSTORE_E_PKCS12_PASSWORD;
            break;
        // Safes of other types, such as those encrypted to a public key, are skipped and do not
        // fail the file.
        default:
            continue;
        }
        HRESULT hr = ReadBags(bags.get(), password, 0, out);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Writes the key as unencrypted PKCS#8 DER, the form kept in the pkcs8 column.
HRESULT EncodeKey(EVP_PKEY* key, SecretBytes* out)
{
    detail::Pkcs8Ptr p8(EVP_PKEY2PKCS8(key));
    if (!p8)
        return KEYSTORE_E_UNSUPPORTED;
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (len <= 0)
        return KEYSTORE_E_UNSUPPORTED;
    HRESULT hr = out->Assign({der, static_cast<size_t>(len)});
    // The library's buffer holds the private key in clear, so it is wiped as it is freed, also
    // when Assign failed.
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return hr;
}

}  // namespace

// Parses the file, finds the certificate of its key, lets accept decide, and only then writes to
// the database. Each check before Change can therefore fail without a trace in the store.
HRESULT KeyStore::ImportPkcs12(std::span<const uint8_t> data, std::string_view password, Pkcs12Import* out,
                               const std::function<HRESULT(const Identity&)>& accept)
{
    // These limits also keep the later casts of the sizes to long and int in range.
    if (data.empty() || data.size() > kMaxPkcs12Size || password.size() > kMaxSecretSize)
        return E_INVALIDARG;
    return NoThrow([&] {
        Contents contents;
        {
            // The inner block ends the password's life right after parsing, before accept is
            // called or the database is touched.
            Password pass(password);
            HRESULT hr = ParsePkcs12(data, pass, &contents);
            if (FAILED(hr))
                return hr;
        }
        if (!contents.key)
            return KEYSTORE_E_PKCS12_NO_IDENTITY;
        // The count itself means "none found": with 3 certificates the indexes are 0 to 2 and leaf
        // stays 3. The loop stops at the first match, and an empty list fails the check below as
        // well.
        size_t leaf = contents.certs.size();
        for (size_t i = 0; i < contents.certs.size() && leaf == contents.certs.size(); ++i) {
            if (X509_check_private_key(contents.certs[i].cert.get(), contents.key.get()) == 1)
                leaf = i;
        }
        if (leaf == contents.certs.size())
            return KEYSTORE_E_PKCS12_NO_IDENTITY;

        Pkcs12Import result;
        Identity& identity = result.identity;
        HRESULT hr = detail::EncodeCertificate(contents.certs[leaf].cert.get(), &identity.certificate, &identity.sha1);
        if (FAILED(hr))
            return hr;
        // The name on the key's bag wins over the one on its certificate; with neither, the print
        // name is empty.
        identity.printName = !contents.keyName.empty() ? contents.keyName : contents.certs[leaf].friendlyName;
        detail::DescribeKey(contents.key.get(), &identity.keyType, &identity.keyBits);
        // The service offers RSA and EC keys only: any other would sit in the store unused.
        if (identity.keyType == KeyType::Other)
            return KEYSTORE_E_KEY_TYPE;
        // Only a failure code refuses the identity, and the caller gets that code back; S_FALSE
        // lets the import go on.
        if (accept) {
            hr = accept(identity);
            if (FAILED(hr))
                return hr;
        }
        // The leaf goes first, whatever its place in the file, and the others follow in file
        // order. Those others are only handed back: the change below stores the leaf alone.
        result.chain.push_back({identity.sha1, identity.certificate, true});
        for (size_t i = 0; i < contents.certs.size(); ++i) {
            if (i == leaf)
                continue;
            Certificate cert;
            hr = detail::EncodeCertificate(contents.certs[i].cert.get(), &cert.der, &cert.sha1);
            if (FAILED(hr))
                return hr;
            result.chain.push_back(std::move(cert));
        }
        // Taken from the leaf certificate, this id links the row in keys with the row in
        // certificates.
        Fingerprint keyId;
        hr = detail::PublicKeyId(contents.certs[leaf].cert.get(), &keyId);
        if (FAILED(hr))
            return hr;
        SecretBytes pkcs8;
        hr = EncodeKey(contents.key.get(), &pkcs8);
        // Released before the result is checked, so the parsed key is gone on both paths and the
        // database change works from pkcs8 alone.
        contents.key.reset();
        if (FAILED(hr))
            return hr;

        hr = impl_->Change(kIdentitiesChanged, [&] {
            sqlite3* db = impl_->db;
            detail::Statement before;
            HRESULT step = before.Prepare(db, "SELECT print_name FROM keys WHERE key_id = ?1");
            before.Bind(1, std::span<const uint8_t>(keyId));
            if (SUCCEEDED(step))
                step = before.Step();
            if (FAILED(step))
                return step;
            // S_OK means a row was found. The old name has to be read now, because the insert
            // below overwrites it.
            result.keyWasPresent = step == S_OK;
            if (result.keyWasPresent)
                result.previousPrintName = before.Text(0);
            detail::Statement key;
            // For a known key only the PKCS#8 bytes and the print name are replaced, so importing
            // again renames the identity. Type and size stay, being the same for the same key.
            step = key.Prepare(db, "INSERT INTO keys(key_id, pkcs8, print_name, key_type, key_bits)"
                                   " VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(key_id) DO UPDATE SET"
                                   " pkcs8 = excluded.pkcs8, print_name = excluded.print_name");
            key.Bind(1, std::span<const uint8_t>(keyId));
            key.Bind(2, pkcs8.span());
            key.Bind(3, std::string_view(identity.printName));
            key.Bind(4, static_cast<int64_t>(identity.keyType));
            key.Bind(5, static_cast<int64_t>(identity.keyBits));
            if (SUCCEEDED(step))
                step = key.Step();
            if (FAILED(step))
                return step;
            detail::Statement cert;
            // A certificate already present keeps its row as it is.
            step = cert.Prepare(
                db, "INSERT INTO certificates(sha1, key_id, der) VALUES(?1, ?2, ?3) ON CONFLICT(sha1) DO NOTHING");
            cert.Bind(1, std::span<const uint8_t>(identity.sha1));
            cert.Bind(2, std::span<const uint8_t>(keyId));
            cert.Bind(3, std::span<const uint8_t>(identity.certificate));
            if (SUCCEEDED(step))
                step = cert.Step();
            if (FAILED(step))
                return step;
            // The conflict clause leaves the change count at 0 when the row existed. It must be
            // read before another statement changes rows on this connection.
            result.certificateWasPresent = sqlite3_changes(db) == 0;
            return S_OK;
        });
        if (FAILED(hr))
            return hr;
        // Handed over only once the change succeeded, so a failed import leaves the caller's
        // object alone. A null out is allowed.
        if (out != nullptr)
            *out = std::move(result);
        return S_OK;
    });
}

}  // namespace kestrin::keystore

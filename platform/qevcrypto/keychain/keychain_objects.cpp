/*
 * Presents key store identities as token objects: certificate, public key and private key, all
 * over one shared identity record. MakeIdentity copies an identity into such a record, ListObjects
 * filters the records and creates objects, and an object can create its siblings from the same
 * source and record. Descriptive answers come from the copied record, but the source is first
 * asked whether the identity is still present. Signing and decryption go straight to the source,
 * which plans the algorithm and calls the key store by the certificate's SHA-1.
 */
#include "keychain_objects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <strings.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "keychain_algs.h"
#include "keychain_name.h"
#include "keychain_path.h"
#include "lib_lists.h"
#include "lib_object.h"
#include "p11_attributes.h"
#include "qev_results.h"
#include "types_values.h"

namespace kestrin::qevcrypto::keychain {
namespace {

using kestrin::keystore::KeyType;

// Turns any exception from allocation or construction into null, so that none crosses the HRESULT
// interfaces; callers report null as E_OUTOFMEMORY.
template <class T, class... Args>
T* NewObject(Args&&... args)
{
    try {
        return new T(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

// Gives a missing identity the token layer's own code; other results pass unchanged.
HRESULT StoreResult(HRESULT hr)
{
    return hr == kestrin::keystore::KEYSTORE_E_NOT_FOUND ? E_TOKEN_NOKEY : hr;
}

// The IdentitySource backed by the key store. It keeps no state per identity, so one instance
// serves all objects of a listing.
class StoreSource final : public IdentitySource {
public:
    explicit StoreSource(StorePtr store) : m_store(std::move(store)) {}

    // Looks the identity up again at each call, so a removal since the listing is noticed. A
    // success code other than S_OK counts as not found.
    HRESULT Present(const IdentityInfo& identity) override
    {
        kestrin::keystore::Identity found;
        HRESULT hr = m_store->FindIdentity(identity.sha1, &found);
        if (FAILED(hr))
            return hr;
        return hr == S_OK ? S_OK : E_TOKEN_NOKEY;
    }
    // The plan picks one of three store calls. With sha256WithRSAEncryption, a 32-byte digest goes
    // to SignDigest and undigested data goes to Sign, which is told the digest to use. An RSA key
    // with no algorithm goes to SignRawPkcs1. Errors from planning are returned before the store
    // is touched.
    HRESULT Sign(const IdentityInfo& identity, const AlgId* algorithm, bool digestInput, std::span<const uint8_t> input,
                 std::vector<uint8_t>* signature) override
    {
        SignPlan plan;
        HRESULT hr = PlanSignature(algorithm, identity.keyType, digestInput, input.size(), &plan);
        if (FAILED(hr))
            return hr;
        switch (plan.mode) {
        case SignPlan::Mode::RawPkcs1:
            hr = m_store->SignRawPkcs1(identity.sha1, input, signature);
            break;
        case SignPlan::Mode::Digest:
            hr = m_store->SignDigest(identity.sha1, plan.digest, plan.padding, input, signature);
            break;
        case SignPlan::Mode::Data:
            hr = m_store->Sign(identity.sha1, plan.digest, plan.padding, input, signature);
            break;
        }
        return StoreResult(hr);
    }
    // padding is set only when PlanDecryption succeeds, so the early return must stay ahead of its
    // use.
    HRESULT Decrypt(const IdentityInfo& identity, const AlgId* algorithm, std::span<const uint8_t> input,
                    ossl::SecretBytes* plain) override
    {
        kestrin::keystore::DecryptPadding padding;
        HRESULT hr = PlanDecryption(algorithm, &padding);
        if (FAILED(hr))
            return hr;
        kestrin::keystore::SecretBytes bytes;
        hr = m_store->Decrypt(identity.sha1, padding, input, &bytes);
        if (FAILED(hr))
            return StoreResult(hr);
        plain->assign(bytes.data(), bytes.data() + bytes.size());
        return S_OK;
    }
    HRESULT Path(const IdentityInfo& identity, std::vector<std::vector<uint8_t>>* path,
                 std::vector<uint8_t>* root) override
    {
        return BuildPath(*m_store, identity.certificate, path, root);
    }

private:
    StorePtr m_store;
};

// d2i_X509 advances the pointer it is given, hence the local p. Null means the DER did not decode;
// callers then leave out the attributes that depend on it.
ossl::X509Ptr ParseCertificate(const std::vector<uint8_t>& der)
{
    const unsigned char* p = der.data();
    return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Big-endian without leading zeros, so the exponent 65537 becomes 01 00 01. Zero has no bytes and
// gives an empty vector.
std::vector<uint8_t> BignumBytes(const BIGNUM* bn)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
    if (!bytes.empty())
        BN_bn2bin(bn, bytes.data());
    return bytes;
}

// The public parts of the key that every object of an identity answers.
void AddKeyAttributes(const IdentityInfo& identity, std::vector<P11Value>& values)
{
    values.push_back(P11Ulong(CKA_KEY_TYPE, identity.keyType == KeyType::Rsa ? CKK_RSA : CKK_EC));
    ossl::X509Ptr x509 = ParseCertificate(identity.certificate);
    // Borrowed from x509, so it must not be freed or outlive it. Without a readable key, only
    // CKA_KEY_TYPE is answered.
    EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    if (key == nullptr)
        return;
    if (identity.keyType == KeyType::Rsa) {
        // Both must start as null: EVP_PKEY_get_bn_param then allocates them, and BN_free accepts
        // whichever was never set.
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1
            && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
            values.push_back(P11Bytes(CKA_MODULUS, BignumBytes(n)));
            values.push_back(P11Bytes(CKA_PUBLIC_EXPONENT, BignumBytes(e)));
        }
        BN_free(n);
        BN_free(e);
    } else {
        // The curve is read from the certificate's public key algorithm. algorithm and parameters
        // point into x509 and are not freed here.
        const void* parameters = nullptr;
        int type = 0;
        X509_ALGOR* algorithm = nullptr;
        X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(x509.get()));
        X509_ALGOR_get0(nullptr, &type, &parameters, algorithm);
        // Only a curve named by its object identifier is answered; with any other form of
        // parameters CKA_EC_PARAMS is left out.
        if (type == V_ASN1_OBJECT) {
            // A null der makes i2d allocate the buffer, which is why it goes back through
            // OPENSSL_free after being copied.
            unsigned char* der = nullptr;
            int length = i2d_ASN1_OBJECT(static_cast<const ASN1_OBJECT*>(parameters), &der);
            if (length > 0)
                values.push_back(P11Bytes(CKA_EC_PARAMS, {der, static_cast<size_t>(length)}));
            OPENSSL_free(der);
        }
    }
}

// CKA_ID is the raw SHA-1 of the certificate and the same for all three objects of an identity,
// which lets a PKCS#11 caller pair a key with its certificate.
void AddCommonAttributes(const IdentityInfo& identity, CK_OBJECT_CLASS objectClass, std::vector<P11Value>& values)
{
    values.push_back(P11Ulong(CKA_CLASS, objectClass));
    values.push_back(P11Bytes(CKA_ID, identity.id));
    values.push_back(
        P11Bytes(CKA_LABEL, {reinterpret_cast<const uint8_t*>(identity.printName.data()), identity.printName.size()}));
    values.push_back(P11Bool(CKA_TOKEN, true));
}

// What the three object kinds share. Each object holds the source and the identity through shared
// pointers, so it stays usable after the listing, or the object it came from, is gone. Changing
// attributes and removal are refused, since these objects only read the key store.
template <class I>
class KeychainObject : public LibObject<I, TokenObject> {
public:
    KeychainObject(SourcePtr source, IdentityPtr identity)
        : m_source(std::move(source)), m_identity(std::move(identity))
    {}

    // Tests equality only: 0 for the same kind of object and the same SHA-1, 1 otherwise, with no
    // ordering. Two separate objects for one identity compare equal.
    int cmp(const TokenObject* other) override
    {
        if (other == this)
            return 0;
        auto* o = const_cast<TokenObject*>(other);
        // The type text must match before the cast below, because that cast is valid only when
        // other is an object of this same kind.
        if (o == nullptr || std::strcmp(o->getType(), this->getType()) != 0)
            return 1;
        return static_cast<KeychainObject*>(static_cast<I*>(o))->m_identity->sha1 == m_identity->sha1 ? 0 : 1;
    }
    HRESULT print(char**, const char*, PRINT_CTX*) override { return E_NOTIMPL; }
    HRESULT setP11Attributes(CK_ATTRIBUTE*, unsigned long) override { return E_PSE_NOTSUPPORTED; }
    HRESULT remove() override { return E_PSE_NOTSUPPORTED; }

    // The text belongs to the identity record, so the caller must not free it or use it after the
    // object is released. An empty key identifier gives S_OK with null.
    HRESULT getKeyId(const char** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        HRESULT hr = m_source->Present(*m_identity);
        if (SUCCEEDED(hr) && !m_identity->keyId.empty())
            *out = m_identity->keyId.c_str();
        return hr;
    }

    // Each call builds a new list, which the caller owns. It depends on the key type alone, not on
    // the certificate.
    HRESULT getSigAlgs(SEQUENCE_OF_AlgId** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        HRESULT hr = m_source->Present(*m_identity);
        return FAILED(hr) ? hr : SignatureAlgorithms(m_identity->keyType, out);
    }

    // The last step of every getP11Attributes. Presence is checked here, after the values are
    // built, so a removed identity fails without touching the caller's template.
    HRESULT AnswerAttributes(CK_ATTRIBUTE* attributes, unsigned long count, const std::vector<P11Value>& values)
    {
        HRESULT hr = m_source->Present(*m_identity);
        return FAILED(hr) ? hr : AnswerTemplate(attributes, count, values);
    }

protected:
    SourcePtr m_source;
    IdentityPtr m_identity;
};

// cmp tells object kinds apart by these texts, so each class needs its own.
constexpr char kCertificateType[] = "KeychainCertificate";
constexpr char kPrivateKeyType[] = "KeychainPrivateKey";
constexpr char kPublicKeyType[] = "KeychainPublicKey";

// The certificate of an identity, and the only kind that keeps state of its own: the chain, built
// on first demand and then reused.
class CertificateObject final : public KeychainObject<TokenObjectCertificate> {
public:
    using KeychainObject::KeychainObject;

    const char* getType() override { return kCertificateType; }
    TOKEN_OBJECT_TYPE getObjectType() override { return TOKEN_OBJECT_CERTIFICATE; }
    // A certificate that OpenSSL cannot decode still answers its class, identifier, label and raw
    // value; only subject, issuer and serial number are missing. The try block is there because
    // growing the vectors can throw.
    HRESULT getP11Attributes(CK_ATTRIBUTE* attributes, unsigned long count) override
    {
        std::vector<P11Value> values;
        try {
            AddCommonAttributes(*m_identity, CKO_CERTIFICATE, values);
            values.push_back(P11Bytes(CKA_VALUE, m_identity->certificate));
            ossl::X509Ptr x509 = ParseCertificate(m_identity->certificate);
            if (x509) {
                AddDer(CKA_SUBJECT, X509_get_subject_name(x509.get()), i2d_X509_NAME, values);
                AddDer(CKA_ISSUER, X509_get_issuer_name(x509.get()), i2d_X509_NAME, values);
                AddDer(CKA_SERIAL_NUMBER, X509_get0_serialNumber(x509.get()), i2d_ASN1_INTEGER, values);
            }
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return AnswerAttributes(attributes, count, values);
    }
    // Each output is optional and is cleared first, so a failure leaves no stale pointers. Asking
    // for the certificate alone builds no chain. Presence is checked on every call, even when the
    // chain is already cached.
    HRESULT getCertPath(Certificate** certificate, SEQUENCE_OF_Certificate** path, Certificate** pathEnd) override
    {
        if (certificate)
            *certificate = nullptr;
        if (path)
            *path = nullptr;
        if (pathEnd)
            *pathEnd = nullptr;
        HRESULT hr = m_source->Present(*m_identity);
        if (FAILED(hr))
            return hr;
        // Held until the chain has been handed out, not just while it is built, because
        // HandOutPath reads the cached members. A second caller waits for the first build and
        // reuses it.
        std::lock_guard<std::mutex> lock(m_pathLock);
        if (!m_pathBuilt && (path != nullptr || pathEnd != nullptr)) {
            hr = m_source->Path(*m_identity, &m_path, &m_pathEnd);
            if (FAILED(hr))
                return hr;
            // Set only after success, so a failed build is tried again at the next call.
            m_pathBuilt = true;
        }
        return HandOutPath(m_identity->certificate, m_path, m_pathEnd, certificate, path, pathEnd);
    }
    // The new object shares the source and identity but not this object, so either may be released
    // first.
    HRESULT getPrivateKeyObj(TokenObjectPrivateKey** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        HRESULT hr = m_source->Present(*m_identity);
        return FAILED(hr) ? hr : NewPrivateKeyObject(m_source, m_identity, out);
    }

private:
    const GUID& Iid() const override { return IID_TokenObjectCertificate; }

    // encode is the i2d function matching T and allocates der because der starts as null. If it
    // fails or yields nothing, the attribute is left out rather than answered empty.
    template <class T>
    static void AddDer(CK_ATTRIBUTE_TYPE type, const T* value, int (*encode)(const T*, unsigned char**),
                       std::vector<P11Value>& values)
    {
        unsigned char* der = nullptr;
        int length = encode(value, &der);
        if (length > 0)
            values.push_back(P11Bytes(type, {der, static_cast<size_t>(length)}));
        OPENSSL_free(der);
    }

    // Not fork-handled: held around OpenSSL work of the process's own, which a child does not do (see qev_fork.h).
    std::mutex m_pathLock;
    // Guarded by m_pathLock, like the two members below. A separate flag is needed because an
    // empty chain without a root is a valid result and must not cause a rebuild.
    bool m_pathBuilt = false;
    std::vector<std::vector<uint8_t>> m_path;  // DER, the issuer of the certificate first
    std::vector<uint8_t> m_pathEnd;            // DER of the self-signed root; empty: none found
};

// The public key of an identity, taken from its certificate; nothing is read from the key store
// beyond the presence check.
class PublicKeyObject final : public KeychainObject<TokenObjectPublicKey> {
public:
    using KeychainObject::KeychainObject;

    const char* getType() override { return kPublicKeyType; }
    TOKEN_OBJECT_TYPE getObjectType() override { return TOKEN_OBJECT_PUBLIC_KEY; }
    HRESULT getP11Attributes(CK_ATTRIBUTE* attributes, unsigned long count) override
    {
        std::vector<P11Value> values;
        try {
            AddCommonAttributes(*m_identity, CKO_PUBLIC_KEY, values);
            AddKeyAttributes(*m_identity, values);
            values.push_back(P11Bool(CKA_SIGN, false));
            values.push_back(P11Bool(CKA_DECRYPT, false));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return AnswerAttributes(attributes, count, values);
    }
    HRESULT getKeyInfo(KeyInfo** out) override { return PublicKeyInfo(out); }
    HRESULT getPrivateKeyObj(TokenObjectPrivateKey** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        HRESULT hr = m_source->Present(*m_identity);
        return FAILED(hr) ? hr : NewPrivateKeyObject(m_source, m_identity, out);
    }

    // Decodes the key from the certificate at each call and caches nothing, so the caller gets a
    // result of its own.
    HRESULT PublicKeyInfo(KeyInfo** out)
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        HRESULT hr = m_source->Present(*m_identity);
        if (FAILED(hr))
            return hr;
        return CertificatePublicKey(m_identity->certificate, out);
    }

private:
    const GUID& Iid() const override { return IID_TokenObjectPublicKey; }
};

// The private key of an identity. The key itself never passes through this class: input goes to
// the source and only the signature or plaintext comes back.
class PrivateKeyObject final : public KeychainObject<TokenObjectPrivateKey> {
public:
    using KeychainObject::KeychainObject;

    const char* getType() override { return kPrivateKeyType; }
    TOKEN_OBJECT_TYPE getObjectType() override { return TOKEN_OBJECT_PRIVATE_KEY; }
    HRESULT getP11Attributes(CK_ATTRIBUTE* attributes, unsigned long count) override
    {
        std::vector<P11Value> values;
        try {
            AddCommonAttributes(*m_identity, CKO_PRIVATE_KEY, values);
            AddKeyAttributes(*m_identity, values);
            values.push_back(P11Bool(CKA_SIGN, true));
            // Agrees with decrypt, which refuses a key that is not RSA.
            values.push_back(P11Bool(CKA_DECRYPT, m_identity->keyType == KeyType::Rsa));
            values.push_back(P11Bool(CKA_SENSITIVE, true));
            values.push_back(P11Bool(CKA_EXTRACTABLE, false));
            // The secret parts are listed as sensitive instead of being left out, so a template
            // asking for one finds an entry that carries no value.
            for (CK_ATTRIBUTE_TYPE secret : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                             CKA_EXPONENT_2, CKA_COEFFICIENT}) {
                values.push_back(P11Sensitive(secret));
            }
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return AnswerAttributes(attributes, count, values);
    }
    HRESULT getOps(unsigned int* operations) override
    {
        if (operations == nullptr)
            return E_POINTER;
        *operations = 0;
        HRESULT hr = m_source->Present(*m_identity);
        if (FAILED(hr))
            return hr;
        *operations = m_identity->keyType == KeyType::Rsa ? 3u : 1u;
        return S_OK;
    }
    // Makes no PIN object: a present identity gives S_OK with a null result, so callers must check
    // the pointer as well.
    HRESULT getObjectPIN(TokenPIN** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        return m_source->Present(*m_identity);
    }
    // Bit 0 of flag says that the input is already a digest; the other bits are ignored. Empty
    // input is refused. The length of the result is known only after signing, so a call with a
    // null signature, made to learn the length, performs a complete signature, and the call that
    // follows signs again.
    HRESULT sign(const AlgId* algorithm, unsigned char flag, const unsigned char* digest, unsigned long digestLength,
                 unsigned char* signature, unsigned long* signatureLength, SECAttribute*) override
    {
        if (signatureLength == nullptr)
            return E_POINTER;
        if ((digest == nullptr && digestLength > 0) || digestLength == 0 || digestLength > kMaxInput)
            return E_INVALIDARG;
        std::vector<uint8_t> result;
        HRESULT hr = m_source->Sign(*m_identity, algorithm, (flag & 1) != 0, {digest, digestLength}, &result);
        if (FAILED(hr))
            return hr;
        return Deliver(result.data(), result.size(), signature, signatureLength);
    }
    // As with signing, the operation runs before the buffer is measured, so asking for the length
    // decrypts once and fetching the plaintext decrypts again.
    HRESULT decrypt(const AlgId* algorithm, const unsigned char* in, unsigned long inLength, unsigned char* out,
                    unsigned long* outLength, SECAttribute*) override
    {
        if (outLength == nullptr)
            return E_POINTER;
        if (in == nullptr || inLength == 0 || inLength > kMaxInput)
            return E_INVALIDARG;
        if (m_identity->keyType != KeyType::Rsa)
            return E_INVALIDARG;
        ossl::SecretBytes plain;
        HRESULT hr = m_source->Decrypt(*m_identity, algorithm, {in, inLength}, &plain);
        if (FAILED(hr))
            return hr;
        return Deliver(plain.data(), plain.size(), out, outLength);
    }
    // publicKey, certificates and count are each optional. An identity has exactly one
    // certificate, so on success count becomes 1.
    HRESULT getCertObjs(TokenObjectPublicKey** publicKey, TokenObjectCertificate** certificates,
                        unsigned long* count) override
    {
        if (publicKey != nullptr)
            *publicKey = nullptr;
        HRESULT hr = m_source->Present(*m_identity);
        if (FAILED(hr))
            return hr;
        if (publicKey != nullptr) {
            hr = NewPublicKeyObject(m_source, m_identity, publicKey);
            if (FAILED(hr))
                return hr;
        }
        // Without count the size of the certificates array is unknown, so nothing is written to
        // it.
        if (count == nullptr)
            return S_OK;
        // On entry count is the room in the array. A null array makes the call report the number
        // only.
        if (certificates != nullptr && *count > 0) {
            hr = NewCertificateObject(m_source, m_identity, &certificates[0]);
            if (FAILED(hr)) {
                // Takes back the public key made above, so that a failed call hands out no object
                // the caller would have to release.
                if (publicKey != nullptr && *publicKey != nullptr) {
                    (*publicKey)->Release();
                    *publicKey = nullptr;
                }
                return hr;
            }
        }
        *count = 1;
        return S_OK;
    }
    HRESULT getPublicKeyInfo(KeyInfo** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        HRESULT hr = m_source->Present(*m_identity);
        return FAILED(hr) ? hr : CertificatePublicKey(m_identity->certificate, out);
    }

private:
    const GUID& Iid() const override { return IID_TokenObjectPrivateKey; }

    // 65536 bytes, the bound for the input of both sign and decrypt, checked before the source is
    // called.
    static constexpr unsigned long kMaxInput = 64 << 10;

    // The caller's buffer takes the result whole, or learns the length it needs.
    static HRESULT Deliver(const uint8_t* bytes, size_t length, unsigned char* out, unsigned long* outLength)
    {
        // outLength is the room on entry and the length on return. A 256-byte signature offered a
        // 128-byte buffer sets it to 256, returns E_BUFFERTOOSMALL and writes no bytes.
        if (out == nullptr || *outLength < length) {
            *outLength = length;
            return E_BUFFERTOOSMALL;
        }
        std::memcpy(out, bytes, length);
        *outLength = length;
        return S_OK;
    }
};

}  // namespace

// Derives both identifiers from the certificate's SHA-1: id is the 20 raw bytes, keyId their 40
// lower-case hexadecimal digits. The result is assigned last, so a failure leaves out unchanged.
HRESULT MakeIdentity(const kestrin::keystore::Identity& identity, IdentityPtr* out)
{
    if (out == nullptr)
        return E_POINTER;
    try {
        auto info = std::make_shared<IdentityInfo>();
        info->sha1 = identity.sha1;
        info->certificate = identity.certificate;
        info->printName = identity.printName;
        info->keyType = identity.keyType;
        info->keyId = HexLower(identity.sha1.data(), identity.sha1.size());
        info->id.assign(identity.sha1.begin(), identity.sha1.end());
        *out = std::move(info);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Null means that memory ran out; ListObjects accepts such a source and reports E_OUTOFMEMORY for
// it.
SourcePtr KeyStoreSource(StorePtr store)
{
    try {
        return std::make_shared<StoreSource>(std::move(store));
    } catch (...) {
        return nullptr;
    }
}

// Does not ask the key store anything; a missing identity shows only when the object is used. The
// caller owns the object and releases it.
HRESULT NewCertificateObject(SourcePtr source, IdentityPtr identity, TokenObjectCertificate** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = NewObject<CertificateObject>(std::move(source), std::move(identity));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT NewPrivateKeyObject(SourcePtr source, IdentityPtr identity, TokenObjectPrivateKey** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = NewObject<PrivateKeyObject>(std::move(source), std::move(identity));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT NewPublicKeyObject(SourcePtr source, IdentityPtr identity, TokenObjectPublicKey** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = NewObject<PublicKeyObject>(std::move(source), std::move(identity));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Lists the objects of one type, with keyId and label as optional filters. count is the room on
// entry and the number of matches on return, which may be larger than the room: with three matches
// and room for two, two objects are made and count is 3. A null objects array therefore just
// counts.
HRESULT ListObjects(const SourcePtr& source, const std::vector<IdentityPtr>& identities, TokenObject** objects,
                    unsigned long* count, TOKEN_OBJECT_TYPE type, const char* keyId, const char* label)
{
    if (count == nullptr)
        return E_POINTER;
    const unsigned long room = objects != nullptr ? *count : 0;
    // The slots must be null from the start, because the cleanup after a failure releases every
    // slot that is not.
    for (unsigned long i = 0; i < room; ++i)
        objects[i] = nullptr;
    *count = 0;
    // An object type this key store does not have gives an empty list, not an error.
    if (type != TOKEN_OBJECT_CERTIFICATE && type != TOKEN_OBJECT_PUBLIC_KEY && type != TOKEN_OBJECT_PRIVATE_KEY)
        return S_OK;
    if (!source)
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    unsigned long matching = 0;
    for (const IdentityPtr& info : identities) {
        // Comparing one character more than the identifier's length includes its terminator, so
        // neither a shortened nor a lengthened keyId matches. Case is ignored for keyId but counts
        // for label.
        if ((keyId != nullptr && strncasecmp(keyId, info->keyId.c_str(), info->keyId.size() + 1) != 0)
            || (label != nullptr && info->printName != label)) {
            continue;
        }
        if (matching < room) {
            switch (type) {
            case TOKEN_OBJECT_CERTIFICATE:
                hr = NewCertificateObject(source, info, reinterpret_cast<TokenObjectCertificate**>(&objects[matching]));
                break;
            case TOKEN_OBJECT_PUBLIC_KEY:
                hr = NewPublicKeyObject(source, info, reinterpret_cast<TokenObjectPublicKey**>(&objects[matching]));
                break;
            default:
                hr = NewPrivateKeyObject(source, info, reinterpret_cast<TokenObjectPrivateKey**>(&objects[matching]));
                break;
            }
            // This stands outside the switch, so the break ends the loop over the identities and
            // leads to the cleanup.
            if (FAILED(hr))
                break;
        }
        ++matching;
    }
    // All or nothing: objects already made are released and their slots cleared, and count stays 0
    // as set above.
    if (FAILED(hr)) {
        for (unsigned long i = 0; i < room; ++i) {
            if (objects[i] != nullptr) {
                reinterpret_cast<IUnknown*>(objects[i])->Release();
                objects[i] = nullptr;
            }
        }
        return hr;
    }
    *count = matching;
    return S_OK;
}

}  // namespace kestrin::qevcrypto::keychain

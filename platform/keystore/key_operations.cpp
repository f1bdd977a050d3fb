// Signing and decryption with an identity's private key, which is never
// handed out. Each operation has a context of its own on the shared key, so
// that signers run in parallel.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "keystore_impl.h"
#include "ossl_util.h"

namespace kestrin::keystore {
namespace {

using detail::SharedKey;

// In bytes, 65,536. SignRawPkcs1 and Decrypt turn away longer input with this before they load a
// key; the RSA key's own, much smaller limit applies later.
constexpr size_t kMaxCiphertextSize = 64 << 10;

// The name by which Sign asks OpenSSL for the digest. A value cast from outside the enum falls
// past the switch and gives nullptr, which Sign answers with E_INVALIDARG.
const char* DigestName(Digest digest)
{
    switch (digest) {
    case Digest::Sha1:
        return "SHA1";
    case Digest::Sha256:
        return "SHA256";
    case Digest::Sha384:
        return "SHA384";
    case Digest::Sha512:
        return "SHA512";
    }
    return nullptr;
}

// The length in bytes that SignDigest demands of a ready-made hash. It must agree with
// DigestMethod for each digest, or correct hashes would be refused.
size_t DigestSize(Digest digest)
{
    switch (digest) {
    case Digest::Sha1:
        return 20;
    case Digest::Sha256:
        return 32;
    case Digest::Sha384:
        return 48;
    case Digest::Sha512:
        return 64;
    }
    return 0;
}

// Fetches the stored PKCS#8 bytes for LoadKey's cache. The join runs through key_id, so a
// certificate without a key gives no row, just like an unknown fingerprint.
HRESULT ReadKeyRecord(KeyStore::Impl& impl, const Fingerprint& identity, std::vector<uint8_t>* der)
{
    // Held until the bytes are copied out: FollowPath may close impl.db and put another handle in
    // its place, which must not happen under a running statement.
    std::lock_guard lock(impl.mutex);
    // Has to come before Prepare, so that the statement is made on the database now at the path
    // and not on a handle about to be closed.
    impl.FollowPath();
    detail::Statement st;
    HRESULT hr = st.Prepare(impl.db, "SELECT k.pkcs8 FROM certificates c JOIN keys k ON k.key_id = c.key_id"
                                     " WHERE c.sha1 = ?1");
    st.Bind(1, std::span<const uint8_t>(identity));
    if (SUCCEEDED(hr))
        hr = st.Step();
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE)
        return KEYSTORE_E_NOT_FOUND;
    auto record = st.Blob(0);
    der->assign(record.begin(), record.end());
    return S_OK;
}

// The identity's key, decoded once and shared by every signer until the
// identities change.
HRESULT LoadKey(KeyStore::Impl& impl, const Fingerprint& identity, SharedKey* out)
{
    // Taken before the record is read: a change between the two can pair a newer record with the
    // older number, but not an old record with the newer number.
    uint64_t generation = 0;
    HRESULT hr = impl.IdentityGeneration(&generation);
    if (FAILED(hr))
        return hr;
    return impl.keys.Get(
        identity, generation, [&](std::vector<uint8_t>* der) { return ReadKeyRecord(impl, identity, der); }, out);
}

// Call it only after the context is initialised for signing, since OpenSSL refuses padding
// settings before that. ECDSA has no padding, so for other than RSA keys Pkcs1 stands for "nothing
// to set" and Pss is refused.
HRESULT SetSignPadding(EVP_PKEY* key, EVP_PKEY_CTX* ctx, SignPadding padding)
{
    bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    if (!rsa)
        return padding == SignPadding::Pkcs1 ? S_OK : KEYSTORE_E_UNSUPPORTED;
    if (padding == SignPadding::Pkcs1) {
        // These OpenSSL setters report failure as zero or a negative number, so the test is for a
        // positive result, not for non-zero.
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 ? S_OK : KEYSTORE_E_CRYPTO;
    }
    // The mode goes first, as the salt length belongs to PSS alone. Salt and digest must both fit
    // the key: SHA-512 needs 64 + 64 + 2 = 130 bytes, so a 1024-bit key with its 128 bytes fails
    // when signing.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0
        || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) <= 0) {
        return KEYSTORE_E_CRYPTO;
    }
    return S_OK;
}

// SetSignPadding accepts Pkcs1 for whatever is not RSA, so this check is what keeps other key
// types, such as Ed25519, from getting that far.
HRESULT CheckSignable(EVP_PKEY* key)
{
    int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_EC ? S_OK : KEYSTORE_E_UNSUPPORTED;
}

}  // namespace

// The result is a constant object owned by OpenSSL, which the caller must not free. A value
// outside the enum gives nullptr.
const EVP_MD* DigestMethod(Digest digest)
{
    switch (digest) {
    case Digest::Sha1:
        return EVP_sha1();
    case Digest::Sha256:
        return EVP_sha256();
    case Digest::Sha384:
        return EVP_sha384();
    case Digest::Sha512:
        return EVP_sha512();
    }
    return nullptr;
}

// Hashes and signs in one pass over `data`. The result is built in a local vector and moved out
// last, so a failure leaves `*signature` as it was.
HRESULT KeyStore::Sign(const Fingerprint& identity, Digest digest, SignPadding padding, std::span<const uint8_t> data,
                       std::vector<uint8_t>* signature)
{
    if (signature == nullptr)
        return E_POINTER;
    const char* md = DigestName(digest);
    if (md == nullptr || (padding != SignPadding::Pkcs1 && padding != SignPadding::Pss))
        return E_INVALIDARG;
    return NoThrow([&] {
        SharedKey key;
        HRESULT hr = LoadKey(*impl_, identity, &key);
        if (SUCCEEDED(hr))
            hr = CheckSignable(key.get());
        if (FAILED(hr))
            return hr;
        detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx)
            return E_OUTOFMEMORY;
        // Set by the init call below and owned by `ctx`; freeing it here would free it twice.
        EVP_PKEY_CTX* pctx = nullptr;
        if (EVP_DigestSignInit_ex(ctx.get(), &pctx, md, detail::LibCtx(), nullptr, key.get(), nullptr) != 1) {
            return KEYSTORE_E_CRYPTO;
        }
        hr = SetSignPadding(key.get(), pctx, padding);
        if (FAILED(hr))
            return hr;
        // An empty span may carry a null pointer. Empty data is still a valid message to sign, so
        // OpenSSL gets a real address with length 0.
        static const uint8_t kNothing = 0;
        const uint8_t* bytes = data.empty() ? &kNothing : data.data();
        size_t length = 0;
        // With no output buffer this only asks for the largest possible size; nothing is signed
        // yet.
        if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1)
            return KEYSTORE_E_CRYPTO;
        std::vector<uint8_t> result(length);
        if (EVP_DigestSign(ctx.get(), result.data(), &length, bytes, data.size()) != 1)
            return KEYSTORE_E_CRYPTO;
        // The second call sets `length` to the bytes written. A DER-encoded ECDSA signature
        // varies: for P-256 room is made for 72 bytes and often 70 or 71 are used, so the rest is
        // cut off.
        result.resize(length);
        *signature = std::move(result);
        return S_OK;
    });
}

// Signs a hash the caller has already computed, so it uses a plain key context instead of Sign's
// digest context. Key checks and padding rules are the same as in Sign.
HRESULT KeyStore::SignDigest(const Fingerprint& identity, Digest digest, SignPadding padding,
                             std::span<const uint8_t> hash, std::vector<uint8_t>* signature)
{
    if (signature == nullptr)
        return E_POINTER;
    const EVP_MD* md = DigestMethod(digest);
    // The length must match exactly, for example 32 bytes for Sha256; a truncated hash or a whole
    // message is refused before the key is loaded.
    if (md == nullptr || (padding != SignPadding::Pkcs1 && padding != SignPadding::Pss)
        || hash.size() != DigestSize(digest)) {
        return E_INVALIDARG;
    }
    return NoThrow([&] {
        SharedKey key;
        HRESULT hr = LoadKey(*impl_, identity, &key);
        if (SUCCEEDED(hr))
            hr = CheckSignable(key.get());
        if (FAILED(hr))
            return hr;
        detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(detail::LibCtx(), key.get(), nullptr));
        if (!ctx)
            return E_OUTOFMEMORY;
        // Initialising comes first because the digest is a setting of the signing operation. For
        // PKCS#1 v1.5 the digest also decides the DigestInfo put around the hash; without it the
        // bare bytes would be signed, as SignRawPkcs1 does.
        if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
            return KEYSTORE_E_CRYPTO;
        hr = SetSignPadding(key.get(), ctx.get(), padding);
        if (FAILED(hr))
            return hr;
        // The key's largest signature: no call to ask for it.
        const int size = EVP_PKEY_get_size(key.get());
        if (size <= 0)
            return KEYSTORE_E_CRYPTO;
        // Goes in as the room in the buffer and comes back as the bytes written: 256 both times
        // for a 2048-bit RSA key, often less for an EC key.
        size_t length = static_cast<size_t>(size);
        std::vector<uint8_t> result(length);
        if (EVP_PKEY_sign(ctx.get(), result.data(), &length, hash.data(), hash.size()) != 1)
            return KEYSTORE_E_CRYPTO;
        result.resize(length);
        *signature = std::move(result);
        return S_OK;
    });
}

// No signature digest is set on the context, which is why OpenSSL pads the input as it stands and
// adds no DigestInfo.
HRESULT KeyStore::SignRawPkcs1(const Fingerprint& identity, std::span<const uint8_t> input,
                               std::vector<uint8_t>* signature)
{
    if (signature == nullptr)
        return E_POINTER;
    // The upper bound also keeps the addition of 11 further down from wrapping round.
    if (input.empty() || input.size() > kMaxCiphertextSize)
        return E_INVALIDARG;
    return NoThrow([&] {
        SharedKey key;
        HRESULT hr = LoadKey(*impl_, identity, &key);
        if (FAILED(hr))
            return hr;
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
            return KEYSTORE_E_UNSUPPORTED;
        // The padding takes at least 11 bytes: 00 01, eight FF bytes and a closing 00. A 2048-bit
        // key of 256 bytes thus takes up to 245 bytes of input.
        if (input.size() + 11 > static_cast<size_t>(EVP_PKEY_get_size(key.get())))
            return E_INVALIDARG;
        detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(detail::LibCtx(), key.get(), nullptr));
        if (!ctx)
            return E_OUTOFMEMORY;
        if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
            return KEYSTORE_E_CRYPTO;
        size_t length = 0;
        if (EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size()) != 1)
            return KEYSTORE_E_CRYPTO;
        std::vector<uint8_t> result(length);
        if (EVP_PKEY_sign(ctx.get(), result.data(), &length, input.data(), input.size()) != 1)
            return KEYSTORE_E_CRYPTO;
        result.resize(length);
        *signature = std::move(result);
        return S_OK;
    });
}

// RSA only. `*plain` is replaced only once everything has succeeded.
HRESULT KeyStore::Decrypt(const Fingerprint& identity, DecryptPadding padding, std::span<const uint8_t> ciphertext,
                          SecretBytes* plain)
{
    if (plain == nullptr)
        return E_POINTER;
    if (ciphertext.empty() || ciphertext.size() > kMaxCiphertextSize)
        return E_INVALIDARG;
    // With other values ruled out here, the OAEP branch below can take whatever is not OaepSha1 to
    // be OaepSha256.
    if (padding != DecryptPadding::Pkcs1 && padding != DecryptPadding::OaepSha1
        && padding != DecryptPadding::OaepSha256) {
        return E_INVALIDARG;
    }
    return NoThrow([&] {
        SharedKey key;
        HRESULT hr = LoadKey(*impl_, identity, &key);
        if (FAILED(hr))
            return hr;
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
            return KEYSTORE_E_UNSUPPORTED;
        detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(detail::LibCtx(), key.get(), nullptr));
        if (!ctx)
            return E_OUTOFMEMORY;
        if (EVP_PKEY_decrypt_init(ctx.get()) != 1)
            return KEYSTORE_E_CRYPTO;
        if (padding == DecryptPadding::Pkcs1) {
            if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
                return KEYSTORE_E_CRYPTO;
        } else {
            // One hash serves both OAEP and its mask function MGF1. Data encrypted with two
            // different hashes, such as SHA-256 with MGF1 over SHA-1, will not decrypt.
            const char* md = padding == DecryptPadding::OaepSha1 ? "SHA1" : "SHA256";
            if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0
                || EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), md, nullptr) <= 0
                || EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), md, nullptr) <= 0) {
                return KEYSTORE_E_CRYPTO;
            }
        }
        // The first call gives an upper bound, not the length of the plain text; the second one
        // sets the true length.
        size_t length = 0;
        if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) != 1) {
            return KEYSTORE_E_CRYPTO;
        }
        SecretBytes buffer;
        std::vector<uint8_t> scratch(length);
        int rc = EVP_PKEY_decrypt(ctx.get(), scratch.data(), &length, ciphertext.data(), ciphertext.size());
        if (rc == 1)
            hr = buffer.Assign({scratch.data(), length});
        // Done before either result is looked at, so that both failure returns below also pass the
        // wipe. It covers the whole buffer, not just `length` bytes, as a failed call may have
        // left something behind.
        OPENSSL_cleanse(scratch.data(), scratch.size());
        if (rc != 1)
            return KEYSTORE_E_CRYPTO;
        if (FAILED(hr))
            return hr;
        *plain = std::move(buffer);
        return S_OK;
    });
}

}  // namespace kestrin::keystore

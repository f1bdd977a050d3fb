/*
 * Signs and decrypts with OpenSSL, using a private key handed over as decrypted PrivateKeyInfo
 * DER. No key is kept between calls: SignWithKey and DecryptWithKey both parse the DER anew, and
 * the handles are freed on return. The keychain planners turn the caller's AlgId into a digest,
 * mode or padding, and the code here applies that plan to an OpenSSL context. Output is produced
 * in two passes, one that asks for an upper bound of the size and one that writes the bytes.
 */
#include "pse_keys.h"

#include <openssl/rsa.h>

#include "keychain_algs.h"

namespace kestrin::qevcrypto::filepse {
namespace {

using kestrin::keystore::Digest;
using kestrin::keystore::KeyType;
using keychain::SignPlan;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Null when the DER does not parse or OpenSSL cannot build a key from it, so callers test the
// result. The parser advances its pointer, hence the local copy.
ossl::EvpPkeyPtr LoadKey(const SecretBytes& pkcs8)
{
    const unsigned char* p = pkcs8.data();
    ossl::P8InfPtr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
    return ossl::EvpPkeyPtr(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
}

// An RSA key restricted to PSS has an id of its own in OpenSSL and therefore counts as Other, as
// does Ed25519.
KeyType TypeOf(EVP_PKEY* key)
{
    int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA ? KeyType::Rsa : id == EVP_PKEY_EC ? KeyType::Ec : KeyType::Other;
}

// EC signatures take no padding, so other key types pass untouched. The PSS salt is as long as the
// digest, for example 32 bytes with SHA-256.
bool SetPadding(EVP_PKEY_CTX* ctx, KeyType type, const SignPlan& plan)
{
    if (type != KeyType::Rsa)
        return true;
    if (plan.padding == kestrin::keystore::SignPadding::Pss)
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0
               && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
}

}  // namespace

HRESULT SignWithKey(const SecretBytes& pkcs8, const AlgId* algorithm, bool digestInput, const uint8_t* input,
                    size_t length, Bytes* signature)
{
    ossl::EvpPkeyPtr key = LoadKey(pkcs8);
    if (!key)
        return E_FAIL;
    KeyType type = TypeOf(key.get());
    if (type == KeyType::Other)
        return E_INVALIDARG;
    SignPlan plan;
    HRESULT hr = keychain::PlanSignature(algorithm, type, digestInput, length, &plan);
    if (FAILED(hr))
        return hr;
    size_t size = 0;
    // In Data mode OpenSSL hashes the input itself. The pctx it hands back belongs to md and must
    // not be freed separately.
    if (plan.mode == SignPlan::Mode::Data) {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        if (!md
            || EVP_DigestSignInit(md.get(), &pctx, kestrin::keystore::DigestMethod(plan.digest), nullptr, key.get())
                   != 1
            || !SetPadding(pctx, type, plan) || EVP_DigestSign(md.get(), nullptr, &size, input, length) != 1) {
            return E_FAIL;
        }
        signature->resize(size);
        if (EVP_DigestSign(md.get(), signature->data(), &size, input, length) != 1)
            return E_FAIL;
        // The first size was only a maximum. A DER-encoded ECDSA signature varies in length: P-256
        // reserves 72 bytes but often yields 70 or 71.
        signature->resize(size);
        return S_OK;
    }
    // PKCS#1 v1.5 padding needs at least 11 bytes, so a 2048-bit key (256 bytes) takes at most 245
    // bytes of raw input.
    if (plan.mode == SignPlan::Mode::RawPkcs1 && length + 11 > static_cast<size_t>(EVP_PKEY_get_size(key.get())))
        return E_INVALIDARG;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !SetPadding(ctx.get(), type, plan))
        return E_FAIL;
    // Naming the digest makes PKCS#1 padding wrap the hash in a DigestInfo. Raw input skips this
    // and is padded as it stands.
    if (plan.mode == SignPlan::Mode::Digest
        && EVP_PKEY_CTX_set_signature_md(ctx.get(), kestrin::keystore::DigestMethod(plan.digest)) != 1)
        return E_FAIL;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &size, input, length) != 1)
        return E_FAIL;
    signature->resize(size);
    if (EVP_PKEY_sign(ctx.get(), signature->data(), &size, input, length) != 1)
        return E_FAIL;
    signature->resize(size);
    return S_OK;
}

HRESULT DecryptWithKey(const SecretBytes& pkcs8, const AlgId* algorithm, const uint8_t* input, size_t length,
                       SecretBytes* plain)
{
    kestrin::keystore::DecryptPadding padding;
    // Planned before the key is parsed, so an algorithm the planner refuses returns its own error
    // whatever the key.
    HRESULT hr = keychain::PlanDecryption(algorithm, &padding);
    if (FAILED(hr))
        return hr;
    ossl::EvpPkeyPtr key = LoadKey(pkcs8);
    if (!key)
        return E_FAIL;
    if (TypeOf(key.get()) != KeyType::Rsa)
        return E_INVALIDARG;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1)
        return E_FAIL;
    if (padding == kestrin::keystore::DecryptPadding::Pkcs1) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
            return E_FAIL;
    } else {
        // One digest serves both the OAEP label hash and MGF1. Both are set explicitly, and they
        // must match what the sender used.
        const EVP_MD* md = padding == kestrin::keystore::DecryptPadding::OaepSha1 ? EVP_sha1() : EVP_sha256();
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0
            || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0) {
            return E_FAIL;
        }
    }
    size_t size = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, input, length) != 1)
        return E_FAIL;
    SecretBytes out(size);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, input, length) != 1)
        return E_FAIL;
    // The buffer was sized for the largest plaintext; a 32-byte secret under a 2048-bit key
    // shrinks it to 32 here. The caller's buffer is assigned only after success.
    out.resize(size);
    *plain = std::move(out);
    return S_OK;
}

}  // namespace kestrin::qevcrypto::filepse

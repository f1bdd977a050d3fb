// A certificate under construction signed through a token's private-key
// object (a small fake over an OpenSSL key), checked by `openssl verify`.
#include "ca/ca_sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/core_bindings.h"
#include "test_process.h"
#include "zelk_module.h"

namespace kestrin::base::test {
namespace {

// The private-key object of a token whose key is an OpenSSL key; it signs
// the digest it is given, the way the token layer's keys do.
class FakePrivateKey final : public TokenObjectPrivateKey {
public:
    // Takes ownership of the key, which the destructor frees.
    explicit FakePrivateKey(EVP_PKEY* key) : key_(key) {}
    ~FakePrivateKey() { EVP_PKEY_free(key_); }

    HRESULT QueryInterface(const GUID&, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The tests keep this object on the stack, so the counts are constant and Release never
    // deletes it.
    long AddRef() override { return 1; }
    long Release() override { return 1; }
    const char* getType() override { return "TokenObjectPrivateKey"; }
    HRESULT cpy(TokenObject**) override { return E_NOTIMPL; }
    int cmp(const TokenObject* other) override { return other == this ? 0 : 1; }
    HRESULT print(char**, const char*, PRINT_CTX*) override { return E_NOTIMPL; }
    TOKEN_OBJECT_TYPE getObjectType() override { return TOKEN_OBJECT_PRIVATE_KEY; }
    HRESULT getP11Attributes(CK_ATTRIBUTE*, unsigned long) override { return E_NOTIMPL; }
    HRESULT setP11Attributes(CK_ATTRIBUTE*, unsigned long) override { return E_NOTIMPL; }
    HRESULT remove() override { return E_NOTIMPL; }
    HRESULT getKeyId(const char**) override { return E_NOTIMPL; }
    HRESULT getOps(unsigned int*) override { return E_NOTIMPL; }
    HRESULT getObjectPIN(TokenPIN**) override { return E_NOTIMPL; }
    // Counts the call and notes the digest length before anything can fail, so a test can also see
    // calls that were refused. It then signs with OpenSSL, accepting only flag 1, which marks the
    // input as a digest.
    HRESULT sign(const AlgId*, unsigned char flag, const unsigned char* digest, unsigned long digestLength,
                 unsigned char* signature, unsigned long* signatureLength, SECAttribute*) override
    {
        ++calls;
        lastDigestLength = digestLength;
        if (failWith != S_OK)
            return failWith;
        if (flag != 1)
            return E_INVALIDARG;
        // The digest's length alone selects the hash: 20 bytes mean SHA-1, 32 SHA-256, 48 SHA-384
        // and any other length SHA-512.
        const EVP_MD* md = digestLength == 20   ? EVP_sha1()
                           : digestLength == 32 ? EVP_sha256()
                           : digestLength == 48 ? EVP_sha384()
                                                : EVP_sha512();
        // EVP_PKEY_sign works on a finished digest and does no hashing. Naming the hash still
        // matters: for RSA it makes OpenSSL put the hash's identifier into the PKCS#1 padding,
        // without which the signature would not verify.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
        // Goes in as the buffer's capacity and comes out as the signature's size: with an RSA key
        // of 2048 bits, 2048 becomes 256.
        size_t length = *signatureLength;
        bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1
                  && EVP_PKEY_sign(ctx, signature, &length, digest, digestLength) == 1;
        EVP_PKEY_CTX_free(ctx);
        *signatureLength = static_cast<unsigned long>(length);
        return ok ? S_OK : E_FAIL;
    }
    HRESULT decrypt(const AlgId*, const unsigned char*, unsigned long, unsigned char*, unsigned long*,
                    SECAttribute*) override
    {
        return E_NOTIMPL;
    }
    HRESULT getCertObjs(TokenObjectPublicKey**, TokenObjectCertificate**, unsigned long*) override { return E_NOTIMPL; }
    HRESULT getPublicKeyInfo(KeyInfo**) override { return E_NOTIMPL; }
    HRESULT getSigAlgs(SEQUENCE_OF_AlgId**) override { return E_NOTIMPL; }

    // Lets a test prove that a refusal came before the key was ever asked.
    int calls = 0;
    unsigned long lastDigestLength = 0;
    // Any value but S_OK is returned by sign as it stands, before the flag is looked at.
    HRESULT failWith = S_OK;

private:
    EVP_PKEY* key_;
};

// Gives each test its own folder and an initialized library. The openssl program and the code
// under test exchange keys and certificates as files in that folder.
class SignWithToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kestrin::testsupport::NewRunFolder("ca-sign-");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(ZELK_Initialize(), S_OK);
        // Certificate_SignWithToken hashes through this table and would answer E_FAIL without it.
        ASSERT_NE(fptr__crypt, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(ZELK_Finalize(), S_OK);
        std::filesystem::remove_all(dir_);
    }

    // Every command starts a new shell, so each one changes into the folder first. The result is 0
    // only when the whole chain succeeded.
    int Run(const std::string& command) const
    {
        return std::system(("cd '" + dir_ + "' && " + command + " >/dev/null 2>&1").c_str());
    }
    // A file that cannot be opened gives an empty vector.
    std::vector<unsigned char> Read(const std::string& name) const
    {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

    const SEC_TYPE_TABLE* Type(unsigned int index) const { return CommonType(index); }

    // The caller releases the certificate. `s` only borrows the bytes of `der`, which end with
    // this function.
    Certificate* Decode(const std::string& file) const
    {
        std::vector<unsigned char> der = Read(file);
        OctetString s {der.size(), der.data()};
        void* cert = nullptr;
        EXPECT_EQ(Type(SEC_TYPE_Certificate)->decode(&s, &cert), S_OK);
        return static_cast<Certificate*>(cert);
    }

    // Null when the file is missing or holds no readable key; otherwise the caller owns the key.
    EVP_PKEY* LoadKey(const std::string& file) const
    {
        FILE* f = std::fopen((dir_ + "/" + file).c_str(), "r");
        EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            std::fclose(f);
        return key;
    }

    // A certificate under construction for the subject key of `holder`,
    // issued by "CN=Token CA".
    Certificate* Unsigned(Certificate* holder) const
    {
        void* made = nullptr;
        EXPECT_EQ(Type(SEC_TYPE_Certificate)->new_node(&made), S_OK);
        auto* cert = static_cast<Certificate*>(made);
        auto* names = static_cast<const SEC_DNAME_TYPE_TABLE*>(Type(SEC_TYPE_DName));
        DName* subject = nullptr;
        DName* issuer = nullptr;
        EXPECT_EQ(names->from_text("CN=Token User, O=Kestrin", &subject), S_OK);
        // Must equal the subject of ca.pem, because `openssl verify` finds the issuer by name
        // before it checks the signature.
        EXPECT_EQ(names->from_text("CN=Token CA", &issuer), S_OK);
        unsigned char serialBytes[] = {0x01, 0x02};
        OctetString serial {2, serialBytes};
        KeyInfo* key = nullptr;
        // Only the public key is taken from `holder`; the subject is the one made above.
        EXPECT_EQ(holder->getPublicKeyInfo(&key), S_OK);
        EXPECT_EQ(cert->setSubject(subject), S_OK);
        EXPECT_EQ(cert->setIssuer(issuer), S_OK);
        EXPECT_EQ(cert->setSerialNumber(&serial), S_OK);
        // The two dates use the two X.509 time forms: a two-digit year up to 2049, here 2025, and
        // a four-digit year from 2050 on.
        EXPECT_EQ(cert->setNotBefore("250101000000Z"), S_OK);
        EXPECT_EQ(cert->setNotAfter("20510101000000Z"), S_OK);
        EXPECT_EQ(cert->setSubjectPublicKey(key), S_OK);
        names->free(subject);
        names->free(issuer);
        Type(SEC_TYPE_KeyInfo)->free(key);
        return cert;
    }

    // 0 when `openssl verify` accepts the certificate as issued by ca.pem.
    int Verify(Certificate* cert) const
    {
        OctetString* der = nullptr;
        EXPECT_EQ(Type(SEC_TYPE_Certificate)->encode(cert, &der), S_OK);
        // Without an encoding there is nothing to check, and -1 keeps the result apart from the 0
        // of success.
        if (!der)
            return -1;
        std::ofstream(dir_ + "/signed.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(der->data), static_cast<std::streamsize>(der->length));
        Type(SEC_TYPE_OctetString)->free(der);
        // The certificate is turned into PEM first, and a failure there also makes the result
        // nonzero.
        return Run("openssl x509 -inform DER -in signed.der -out signed.pem && openssl verify -CAfile ca.pem "
                   "signed.pem");
    }

    // The identifier is allocated by the library, so each result needs a matching Free.
    AlgId Algorithm(const char* oid) const
    {
        AlgId a {nullptr, nullptr};
        EXPECT_EQ(static_cast<const SEC_OBJID_TYPE_TABLE*>(Type(SEC_TYPE_ObjId))->from_text(oid, &a.objid), S_OK);
        return a;
    }
    void Free(AlgId& a) const { Type(SEC_TYPE_ObjId)->free(a.objid); }

    std::string dir_;
};

// Signs one certificate per case, with RSA and ECDSA keys and three digest sizes, and lets OpenSSL
// judge the result. The code under test thus isn't checked only against itself.
TEST_F(SignWithToken, OpenSslAcceptsWhatTheTokensKeySigned)
{
    struct Case {
        const char* keyArgs;
        const char* algorithm;
        unsigned long digestLength;
    } cases[] = {
        {"rsa:2048", "1.2.840.113549.1.1.11", 32},                           // sha256WithRSAEncryption
        {"rsa:2048", "1.2.840.113549.1.1.13", 64},                           // sha512WithRSAEncryption
        {"ec -pkeyopt ec_paramgen_curve:P-256", "1.2.840.10045.4.3.2", 32},  // ecdsa-with-SHA256
        {"ec -pkeyopt ec_paramgen_curve:P-384", "1.2.840.10045.4.3.3", 48},  // ecdsa-with-SHA384
    };
    // The holder has an EC key of its own, unrelated to the CA keys below, and serves all the
    // cases.
    ASSERT_EQ(Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=Holder "
                  "-keyout holder.key -outform DER -out holder.der"),
              0);
    Certificate* holder = Decode("holder.der");
    ASSERT_NE(holder, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        // Overwrites ca.key and ca.pem in each round, so Verify checks against the CA of the
        // current case.
        ASSERT_EQ(Run(std::string("openssl req -x509 -newkey ") + c.keyArgs
                      + " -nodes -days 1 -subj '/CN=Token CA' -keyout ca.key -out ca.pem"),
                  0);
        FakePrivateKey key(LoadKey("ca.key"));
        AlgId algorithm = Algorithm(c.algorithm);
        Certificate* cert = Unsigned(holder);
        // Unsigned, it has no encoding.
        OctetString* der = nullptr;
        // Shows that the later success of Verify is due to the signing.
        EXPECT_NE(Type(SEC_TYPE_Certificate)->encode(cert, &der), S_OK);
        ASSERT_EQ(Certificate_SignWithToken(cert, &key, &algorithm), S_OK);
        EXPECT_EQ(key.calls, 1);
        // The length shows which hash was used: 32 bytes for SHA-256, 48 for SHA-384 and 64 for
        // SHA-512.
        EXPECT_EQ(key.lastDigestLength, c.digestLength);
        EXPECT_EQ(Verify(cert), 0);
        cert->Release();
        Free(algorithm);
    }
    holder->Release();
}

// Goes from refused arguments to a failing key and then to a finished certificate. The order
// matters, because key.calls adds up over the whole test.
TEST_F(SignWithToken, RefusalsAndTheKeysFailure)
{
    ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Token CA' -keyout ca.key "
                  "-outform DER -out ca.der"),
              0);
    Certificate* holder = Decode("ca.der");
    ASSERT_NE(holder, nullptr);
    FakePrivateKey key(LoadKey("ca.key"));
    Certificate* cert = Unsigned(holder);
    AlgId sha256 = Algorithm("1.2.840.113549.1.1.11");
    AlgId pss = Algorithm("1.2.840.113549.1.1.10");  // its hash is in its parameters
    // An algorithm whose identifier is null, as opposed to the null algorithm pointer tried as
    // well.
    AlgId none {nullptr, nullptr};
    EXPECT_EQ(Certificate_SignWithToken(nullptr, &key, &sha256), E_INVALIDARG);
    EXPECT_EQ(Certificate_SignWithToken(cert, nullptr, &sha256), E_INVALIDARG);
    EXPECT_EQ(Certificate_SignWithToken(cert, &key, nullptr), E_INVALIDARG);
    EXPECT_EQ(Certificate_SignWithToken(cert, &key, &none), E_INVALIDARG);
    // This identifier is well formed but not in the table, so the lookup itself has to refuse it.
    EXPECT_EQ(Certificate_SignWithToken(cert, &key, &pss), E_INVALIDARG);
    EXPECT_EQ(key.calls, 0);

    // The key's own answer comes back, and the certificate stays unsigned.
    key.failWith = ZELK_RC(0xA1D0010E);
    EXPECT_EQ(Certificate_SignWithToken(cert, &key, &sha256), ZELK_RC(0xA1D0010E));
    // Still 1 after six attempts: only the last one got as far as the key.
    EXPECT_EQ(key.calls, 1);
    // A certificate read from its encoding cannot be signed again.
    key.failWith = S_OK;
    // Neither the signing function nor the fake key produces E_ACCESSDENIED, so this answer comes
    // from the certificate and is passed on unchanged.
    EXPECT_EQ(Certificate_SignWithToken(holder, &key, &sha256), E_ACCESSDENIED);
    Free(sha256);
    Free(pss);
    cert->Release();
    holder->Release();
}

}  // namespace
}  // namespace kestrin::base::test

// The crypto library's signatures ("SEC_MZT_1" slots 2 and 4) over a PSE
// double that the test tree's provider hands out as the default context's
// PSE; openssl reads the data contents and verifies the signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qev_attributes.h"
#include "qev_doubles.h"
#include "qev_mzt.h"
#include "test_process.h"
#include "zelk_module.h"

namespace kestrin::webadapter::test {
namespace {

using kestrin::qevtest::FakePSE;
using kestrin::qevtest::Type;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const std::string& path, const unsigned char* data, uint64_t length)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// One signer for the whole program: the provider adopts the first PSE it is
// handed and keeps it, so the double and its identity are made once. It is
// never destroyed; its files go once they are read.
struct Signer {
    // A constructor cannot use the ASSERT macros, which return a value-less exit from the
    // function, so each step only records its failure and the next one still runs. A key that
    // could not be loaded stays null and is caught by SetUp.
    Signer()
    {
        TempFolder folder {"mzt"};
        EXPECT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Signer",
                              "-days", "2", "-keyout", folder.path() + "/key.pem", "-out", folder.path() + "/cert.pem"},
                             {}),
                  0);
        EXPECT_EQ(RunProgram({"openssl", "x509", "-in", folder.path() + "/cert.pem", "-outform", "DER", "-out",
                              folder.path() + "/cert.der"},
                             {}),
                  0);
        certPem = Read(folder.path() + "/cert.pem");
        std::string der = Read(folder.path() + "/cert.der");
        void* certificate = nullptr;
        OctetString encoded {der.size(), reinterpret_cast<unsigned char*>(der.data())};
        EXPECT_EQ(Type(SEC_TYPE_Certificate)->decode(&encoded, &certificate), S_OK);
        // The record borrows what it points to: two string literals and the decoded certificate.
        // That is why only the copy goes through the record type's free, and why the certificate
        // is freed by itself once the copy is made.
        PersonalCertificateInfo record {};
        record.tokenName = const_cast<char*>("tok:signer");
        record.keyId = const_cast<char*>("k1");
        record.certificate = static_cast<Certificate*>(certificate);
        void* copy = nullptr;
        EXPECT_EQ(Type(SEC_TYPE_PersonalCertificateInfo)->copy(&record, &copy), S_OK);
        Type(SEC_TYPE_Certificate)->free(certificate);
        pse->AddOwnCertificate(static_cast<PersonalCertificateInfo*>(copy));
        Type(SEC_TYPE_PersonalCertificateInfo)->free(copy);
        if (FILE* keyFile = std::fopen((folder.path() + "/key.pem").c_str(), "r")) {
            key.reset(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
            std::fclose(keyFile);
        }
        API_COMMON* table = nullptr;
        EXPECT_EQ(qevtest::Library()->get_api("zelkpse", "SEC_PSE_1", &table), S_OK);
        SECAttribute handOver {};
        handOver.id = SEC_ATTR_SERVICE_PSE;
        // The attribute carries an untyped pointer. Casting to PSE* first stores the address of
        // that base, which the receiver casts back to; the address of the whole FakePSE may
        // differ.
        handOver.value = static_cast<PSE*>(pse);
        PSE* out = nullptr;
        EXPECT_EQ(ZELK_ApiCast<SEC_PSE_TABLE>(table)->create_PSE(&out, nullptr, &handOver), S_OK);
    }

    std::string certPem;
    FakePSE* pse = new FakePSE();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key {nullptr, &EVP_PKEY_free};
};

// The first call builds the signer, inside the SetUp of whichever test runs first, so a failed
// openssl run is reported by that test. Later calls return the same object without trying again.
Signer& TheSigner()
{
    static Signer* s_signer = new Signer();
    return *s_signer;
}

// Each test gets the signing table and fresh hooks on the shared double. The hooks record what the
// library asks for, in filters and signedWith, and make the RSA signature with the signer's key.
class MztTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        API_COMMON* table = nullptr;
        ASSERT_EQ(qevtest::Library()->get_api(nullptr, SEC_MZT_API, &table), S_OK);
        mzt = ZELK_ApiCast<SEC_MZT_TABLE>(table);
        pse = TheSigner().pse;
        ASSERT_TRUE(TheSigner().key);
        // Accepts the certificate whatever the filter says, so the tests check the filter's text
        // and not how a PSE would apply it.
        pse->ownFilter = [this](const PersonalCertificateInfo*, SECAttribute* filter) {
            filters.push_back(Describe(filter));
            return true;
        };
        pse->onEncryptDigest = [this](SECAttribute* attributes, const unsigned char* digest, unsigned long length,
                                      unsigned char* out, unsigned long* outLength) {
            signedWith = Describe(attributes);
            if (signResult != S_OK)
                return signResult;
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
                EVP_PKEY_CTX_new(TheSigner().key.get(), nullptr), &EVP_PKEY_CTX_free);
            // outLength brings in the room at out and takes back the length used. EVP_PKEY_sign
            // needs a size_t for this and fails when the room is too small; the 2048-bit key takes
            // 256 bytes.
            size_t room = *outLength;
            // Naming SHA-256 makes OpenSSL wrap the digest in the structure a PKCS #1 signature
            // carries, and refuse a digest that is not 32 bytes long. Without it the bare digest
            // would be signed and the verification by openssl would fail.
            if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1
                || EVP_PKEY_sign(ctx.get(), out, &room, digest, length) != 1)
                return E_FAIL;
            *outLength = room;
            return S_OK;
        };
    }
    // The hooks capture this test object, while the double lives on for the next test. Left in
    // place, they would refer to a destroyed fixture.
    void TearDown() override
    {
        pse->ownFilter = nullptr;
        pse->onEncryptDigest = nullptr;
    }

    // "id=value" per attribute, texts shown, others by their id alone.
    static std::string Describe(SECAttribute* chain)
    {
        // Attributes appear in chain order, each followed by a space: 230 with the text MZT and
        // then 875 give "230=MZT 875 ". The expected strings in the tests depend on both the order
        // and the last space.
        std::string text;
        for (SECAttribute* a = chain; a != nullptr; a = a->next) {
            text += std::to_string(a->id);
            if ((a->id == SEC_ATTR_CALLER || a->id == SEC_ATTR_TOKEN_URI || a->id == SEC_ATTR_KEY_ID) && a->value)
                text += "=" + std::string(static_cast<const char*>(a->value));
            text += " ";
        }
        return text;
    }

    // The result is the caller's to release with std::free, so it is copied into a vector first. A
    // failed call that leaves out and length as set here yields an empty vector.
    std::vector<unsigned char> Encode(const std::string& data)
    {
        unsigned char* out = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(
            mzt->encode("PKCS7", 5, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &out, &length),
            S_OK);
        std::vector<unsigned char> bytes(out, out + length);
        std::free(out);
        return bytes;
    }

    // Signs with a list of one entry and stores the result for openssl. The path is set only on
    // success; after a refusal it keeps its old value.
    HRESULT Sign(const std::vector<unsigned char>& content, const std::string& profile, std::string* path)
    {
        std::string identity = "someone";
        SigRcpMztInformationStruct signer {};
        signer.identity = identity.c_str();
        signer.identityLength = identity.size();
        signer.profile = profile.c_str();
        signer.profileLength = profile.size();
        SigRcpMztInformationListStruct list {&signer, nullptr};
        unsigned char* out = nullptr;
        uint64_t length = 0;
        HRESULT hr = mzt->sign("PKCS7", 5, "DFAULT", 6, 1, 0, content.data(), content.size(), &list, &out, &length);
        if (SUCCEEDED(hr)) {
            *path = folder.path() + "/sig.der";
            Write(*path, out, length);
        }
        std::free(out);
        return hr;
    }

    const SEC_MZT_TABLE* mzt = nullptr;
    FakePSE* pse = nullptr;
    TempFolder folder {"mztrun"};
    std::vector<std::string> filters;
    std::string signedWith;
    HRESULT signResult = S_OK;
};

TEST_F(MztTest, DataContentHoldsTheBytesAsOpensslReadsThem)
{
    // The third text is given its length because it starts with a zero byte; without the length it
    // would be empty and repeat the second case.
    for (const std::string& data : {std::string("hello"), std::string(), std::string("\0\1\2", 3)}) {
        std::vector<unsigned char> der = Encode(data);
        Write(folder.path() + "/data.der", der.data(), der.size());
        std::string printed;
        ASSERT_EQ(
            RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", folder.path() + "/data.der"}, {}, &printed),
            0);
        // asn1parse prints an object identifier by name after a colon, so this checks the content
        // type. The bytes themselves are compared after the verification in the next test.
        EXPECT_NE(printed.find(":pkcs7-data"), std::string::npos) << printed;
    }
    unsigned char* out = nullptr;
    uint64_t length = 0;
    EXPECT_EQ(mzt->encode("CMS", 3, reinterpret_cast<const unsigned char*>("x"), 1, &out, &length), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
}

TEST_F(MztTest, SignatureVerifiesAndCarriesTheContent)
{
    const std::string data = "text to be signed";
    std::string path;
    ASSERT_EQ(Sign(Encode(data), "[reauth]tok:signer", &path), S_OK);
    const std::string ca = folder.path() + "/ca.pem";
    std::ofstream(ca) << TheSigner().certPem;
    std::string content;
    // The self-signed certificate serves as its own root. No separate content is passed, so the
    // text openssl prints comes out of the signature itself.
    ASSERT_EQ(RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", path, "-CAfile", ca, "-purpose", "any"},
                         {}, &content),
              0);
    EXPECT_EQ(content, data);
    std::string printed;
    ASSERT_EQ(RunProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", path}, {}, &printed), 0);
    for (const char* part : {"contentType", "messageDigest", "signingTime", "sha256"})
        EXPECT_NE(printed.find(part), std::string::npos) << part;
    ASSERT_EQ(filters.size(), 1u);
    // The profile splits after the bracket: "[reauth]" becomes attribute 875 and the rest,
    // "tok:signer", the text of attribute 240.
    EXPECT_EQ(filters[0], "230=MZT 875 240=tok:signer ");
    EXPECT_EQ(signedWith, "240=tok:signer 58=k1 500 ");
}

TEST_F(MztTest, ProfileTextSelectsTheFilter)
{
    struct Case {
        const char* profile;
        const char* filter;
    } cases[] = {
        {"[reauth]", "230=MZT 875 "},
        {"tok:signer", "230=MZT 240=tok:signer "},
        {"", "230=MZT "},
    };
    for (const Case& c : cases) {
        filters.clear();
        std::string path;
        EXPECT_EQ(Sign(Encode("x"), c.profile, &path), S_OK) << c.profile;
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0], c.filter) << c.profile;
    }
}

TEST_F(MztTest, PseCodesPassThroughAndBadInputIsRefused)
{
    std::string path;
    signResult = static_cast<HRESULT>(0xA1E00019);
    EXPECT_EQ(Sign(Encode("x"), "[reauth]", &path), static_cast<HRESULT>(0xA1E00019));
    signResult = S_OK;
    // No certificate matches from here on. signResult is back at S_OK first, so that 0xA1E00206
    // can only stem from the search.
    pse->ownFilter = [](const PersonalCertificateInfo*, SECAttribute*) { return false; };
    EXPECT_EQ(Sign(Encode("x"), "[reauth]", &path), static_cast<HRESULT>(0xA1E00206));
    // Not a data content: raw bytes, and a truncated content.
    std::vector<unsigned char> content = Encode("abcdef");
    // The hook still turns down every certificate, so E_INVALIDARG in place of 0xA1E00206 shows
    // that the content is checked before the search.
    EXPECT_EQ(Sign({'a', 'b'}, "", &path), E_INVALIDARG);
    EXPECT_EQ(Sign(std::vector<unsigned char>(content.begin(), content.end() - 1), "", &path), E_INVALIDARG);
    unsigned char* out = nullptr;
    uint64_t length = 0;
    SigRcpMztInformationStruct signer {};
    SigRcpMztInformationListStruct list {&signer, nullptr};
    EXPECT_EQ(mzt->sign("PKCS7", 5, "OTHER1", 6, 1, 0, content.data(), content.size(), &list, &out, &length),
              E_INVALIDARG);
    EXPECT_EQ(mzt->sign("PKCS7", 5, "DFAULT", 6, 0, 0, content.data(), content.size(), &list, &out, &length),
              E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace kestrin::webadapter::test

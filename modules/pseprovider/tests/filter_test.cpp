// The PSE over a token, its own-certificate filter and the file PSE, over
// certificates made by openssl: the filter through the key-store PSE's
// getOwnCertificate, the file PSE from files and folders of certificates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "provider_environment.h"
#include "qev_attributes.h"
#include "qev_results.h"
#include "test_pki.h"
#include "zelk_holders.h"
#include "zelk_secattribute.h"

namespace ZELK::ZELKPSE::test {
namespace {

using Names = std::set<std::string>;

// Looks up the function table of one type in the shared common-types list. Callers use the result
// without a null check, so index must be one that list knows.
const SEC_TYPE_TABLE* Type(unsigned int index)
{
    return SEC_TypeTable(fptr__common_types, index);
}

// A null certificate, a failed call and a null name all give an empty string, so in a set of names
// such a certificate shows up as "" and the comparison fails visibly instead of crashing.
std::string CommonName(Certificate* certificate)
{
    char* name = nullptr;
    std::string text;
    if (certificate != nullptr && SUCCEEDED(certificate->getSubjectCommonName(&name)) && name != nullptr)
        text = name;
    // Runs on every path, also with name still null, so the string type's free has to accept null.
    // The text was copied before this point.
    Type(SEC_TYPE_String)->free(name);
    return text;
}

// Decodes a DER file into a certificate that the caller must Release. The decode result is not
// looked at: a failure shows only as the null pointer that certificate started with, so callers
// check for null.
Certificate* ReadCertificate(const std::string& path)
{
    std::vector<uint8_t> der = ReadBytes(path);
    // Borrows the buffer of der without copying it, so der has to stay alive until decode returns.
    OctetString bytes {der.size(), der.data()};
    void* certificate = nullptr;
    Type(SEC_TYPE_Certificate)->decode(&bytes, &certificate);
    return static_cast<Certificate*>(certificate);
}

// The test PKI, made once for every suite of the program that needs it.
class TestPki : public ::testing::Test {
protected:
    // Runs once per suite, but the early return lets later suites reuse the folder. s_pki is set
    // only after both asserts hold, so a non-empty value means a complete PKI. After a failed
    // MakeTestPki the folder is still there, and a second suite then stops at mkdir.
    static void SetUpTestSuite()
    {
        if (!s_pki.empty())
            return;
        std::string folder = TestHome() + "/pki";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_TRUE(MakeTestPki(folder));
        s_pki = folder;
    }

    // One copy shared by all derived fixtures; empty until the PKI has been made.
    static inline std::string s_pki;
};

class TokenPSE : public TestPki {
protected:
    // Hides the base function of the same name, so it has to call it itself. A failed ASSERT there
    // only returns from that function, which is why s_pki is checked again before anything is
    // built on it. The store is filled before the PSE over it is opened.
    static void SetUpTestSuite()
    {
        TestPki::SetUpTestSuite();
        ASSERT_FALSE(s_pki.empty());
        std::unique_ptr<kestrin::keystore::KeyStore> store;
        ASSERT_EQ(kestrin::keystore::KeyStore::Open(kestrin::keystore::Options {}, &store), S_OK);
        for (const char* leaf : {"sign", "nonrep", "encipher", "nokeyusage", "noski", "other"})
            ASSERT_TRUE(ImportIdentity(*store, s_pki, leaf)) << leaf;
        // Added without keys: they can serve as links of a path but do not appear among the own
        // certificates. R2 is left out on purpose, as the last-issuer case of the path test
        // depends on it.
        for (const char* ca : {"R", "I", "I2"})
            ASSERT_EQ(store->AddCertificate(ReadBytes(s_pki + "/" + ca + ".der")), S_OK) << ca;
        s_keychain = NamedPSE("tokkeychain:cfg=KVWC+KVC");
        ASSERT_NE(s_keychain, nullptr);
    }
    static void TearDownTestSuite()
    {
        // Still null when set-up stopped before the PSE was opened.
        if (s_keychain != nullptr)
            s_keychain->Release();
        s_keychain = nullptr;
    }

    // The common names of the own certificates that pass the filter.
    static Names Passing(SECAttribute* filter)
    {
        // Has to start as null: when nothing passes, the call returns S_OK without writing here,
        // and the loop and the free below then work on an empty list.
        SET_OF_PersonalCertificateInfo* own = nullptr;
        EXPECT_EQ(s_keychain->getOwnCertificate(nullptr, filter, &own), S_OK);
        Names names;
        for (SET_OF_PersonalCertificateInfo* node = own; node != nullptr; node = node->next)
            names.insert(CommonName(node->element->certificate));
        // Frees the list together with its elements, so the names are copied out first.
        Type(SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(own);
        return names;
    }

    // The own certificate of that name (one reference), NULL when none.
    static PersonalCertificateInfo* Own(const std::string& name)
    {
        // The result of the call is not checked here; a failure ends as a null return, which the
        // tests assert against.
        SET_OF_PersonalCertificateInfo* own = nullptr;
        s_keychain->getOwnCertificate(nullptr, nullptr, &own);
        PersonalCertificateInfo* found = nullptr;
        for (SET_OF_PersonalCertificateInfo* node = own; node != nullptr; node = node->next)
            if (found == nullptr && CommonName(node->element->certificate) == name) {
                // The element belongs to the list, which is freed below. The extra reference keeps
                // it alive for the caller, who gives it back with the free of the same type. Only
                // the first match is taken, so no second reference can leak.
                found = node->element;
                Type(SEC_TYPE_PersonalCertificateInfo)->add_ref(found);
            }
        Type(SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(own);
        return found;
    }

    // Parses a distinguished name from text. from_text is reached through the larger DName table,
    // hence the cast. The caller owns the result and frees it through the DName type.
    static DName* Name(const char* text)
    {
        DName* name = nullptr;
        static_cast<const SEC_DNAME_TYPE_TABLE*>(Type(SEC_TYPE_DName))->from_text(text, &name);
        return name;
    }

    static inline PSE* s_keychain = nullptr;
};

const Names kUnderI = {"sign", "nonrep", "encipher", "nokeyusage", "noski"};
const Names kAll = {"sign", "nonrep", "encipher", "nokeyusage", "noski", "other"};

TEST_F(TokenPSE, TheOwnListHoldsTheEndEntitiesWithKeysAndAnEmptyFilterPassesThemAll)
{
    EXPECT_EQ(Passing(nullptr), kAll);
    const char* caller = "someone";
    // An attribute id the filter does not know is ignored, not failed: the result is the same as
    // with no filter at all.
    SECAttribute unknown = Attribute(999, caller);
    EXPECT_EQ(Passing(&unknown), kAll);
    // A token PSE leaves the exact-match and substring texts empty.
    SECAttribute substring = Attribute(SEC_ATTR_CALLER, "sign");
    EXPECT_EQ(Passing(&substring), Names {});
    SECAttribute exact = Attribute(SEC_ATTR_EXACT_MATCH, "sign");
    EXPECT_EQ(Passing(&exact), Names {});
    // Nothing passes: *out stays as the caller set it.
    SET_OF_PersonalCertificateInfo* untouched = nullptr;
    EXPECT_EQ(s_keychain->getOwnCertificate(nullptr, &exact, &untouched), S_OK);
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(TokenPSE, KeyUsageSelectors)
{
    // "nokeyusage" is in every row, so a certificate of that kind is never turned away by these
    // selectors. Row 16 is the union of rows 0 and 1, and row 17 holds the same names as row 2.
    // Selectors 5 and 18 restrict nothing.
    const struct {
        int selector;
        Names passing;
    } cases[] = {
        {0, {"sign", "noski", "other", "nokeyusage"}},
        {1, {"nonrep", "nokeyusage"}},
        {2, {"encipher", "nokeyusage"}},
        {3, {"nokeyusage"}},
        {16, {"sign", "nonrep", "noski", "other", "nokeyusage"}},
        {17, {"encipher", "nokeyusage"}},
        {5, kAll},
        {18, kAll},
    };
    for (const auto& c : cases) {
        // Holds the address of the selector in the table, so c must be a reference to the row,
        // which outlives the call.
        SECAttribute usage = Attribute(SEC_ATTR_KEY_USAGE, &c.selector);
        EXPECT_EQ(Passing(&usage), c.passing) << c.selector;
    }
    // A selector that is not an integer is never read as one.
    SECAttribute text = Attribute(SEC_ATTR_KEY_USAGE, "0");
    // Overrides the type to make the mismatch explicit. Selector 0 would pass four certificates;
    // the empty result shows that a wrong type rejects all of them and is not skipped like an
    // unknown attribute.
    text.type = Type(SEC_TYPE_String);
    EXPECT_EQ(Passing(&text), Names {});
}

TEST_F(TokenPSE, IdentifiersNamesAndTokens)
{
    // The filters below point into this object (key id, token name, names, serial number), so the
    // reference is kept until the last of them has been used.
    PersonalCertificateInfo* sign = Own("sign");
    ASSERT_NE(sign, nullptr);
    ASSERT_NE(sign->keyId, nullptr);
    ASSERT_NE(sign->tokenName, nullptr);

    SECAttribute keyId = Attribute(SEC_ATTR_KEY_ID, sign->keyId);
    EXPECT_EQ(Passing(&keyId), Names {"sign"});
    int number = 1;
    SECAttribute badKeyId = Attribute(SEC_ATTR_KEY_ID, &number);
    badKeyId.type = Type(SEC_TYPE_int);
    EXPECT_EQ(Passing(&badKeyId), Names {});
    // A known attribute with a null value still counts as a condition, and no certificate meets
    // it.
    SECAttribute nullKeyId = Attribute(SEC_ATTR_KEY_ID, nullptr);
    EXPECT_EQ(Passing(&nullKeyId), Names {});

    const OctetString* ski = sign->certificate->getSubjectKeyIdentifier();
    ASSERT_NE(ski, nullptr);
    SECAttribute keyIdentifier = Attribute(SEC_ATTR_SUBJECT_KEY_ID, ski);
    EXPECT_EQ(Passing(&keyIdentifier), Names {"sign"});

    // Only borrows the issuer and serial number of the certificate. The casts are there because
    // the struct has non-const fields; nothing here is to be freed.
    IssuerAndSerial issuerAndSerial {const_cast<DName*>(sign->certificate->getIssuer()),
                                     const_cast<OctetString*>(sign->certificate->getSerialNumber())};
    SECAttribute byIssuer = Attribute(SEC_ATTR_ISSUER_AND_SERIAL, &issuerAndSerial);
    EXPECT_EQ(Passing(&byIssuer), Names {"sign"});

    SECAttribute subject = Attribute(SEC_ATTR_SUBJECT_NAME, sign->certificate->getSubject());
    EXPECT_EQ(Passing(&subject), Names {"sign"});

    // All six identities lie on the same token, so its name alone does not narrow the list.
    SECAttribute token = Attribute(SEC_ATTR_TOKEN_URI, sign->tokenName);
    EXPECT_EQ(Passing(&token), kAll);
    SECAttribute noToken = Attribute(SEC_ATTR_TOKEN_URI, nullptr);
    EXPECT_EQ(Passing(&noToken), Names {});
    SECAttribute otherToken = Attribute(SEC_ATTR_TOKEN_URI, "tokkeychain:cert=0000");
    EXPECT_EQ(Passing(&otherToken), Names {});

    // Every attribute must pass: the first that fails ends the walk.
    SECAttribute both = Attribute(SEC_ATTR_TOKEN_URI, sign->tokenName, &keyId);
    EXPECT_EQ(Passing(&both), Names {"sign"});
    Type(SEC_TYPE_PersonalCertificateInfo)->free(sign);
}

TEST_F(TokenPSE, PathsByIntermediateRootAndLastIssuer)
{
    DName* intermediate = Name("O=I Org");
    SECAttribute onPath = Attribute(SEC_ATTR_PATH_SUBJECT, intermediate);
    EXPECT_EQ(Passing(&onPath), kUnderI);
    // The root matches as well as the intermediate, so the search covers the path up to its end.
    // "other" is missing both times because its path contains neither name.
    DName* root = Name("CN=R, O=R Org");
    SECAttribute atRoot = Attribute(SEC_ATTR_PATH_SUBJECT, root);
    EXPECT_EQ(Passing(&atRoot), kUnderI);

    // 130: the path's end; without one (R2 is not in the store), the issuer
    // of the path's last certificate.
    SET_OF_DName roots {root, nullptr};
    SECAttribute byEnd = Attribute(SEC_ATTR_ROOT_ISSUERS, &roots);
    EXPECT_EQ(Passing(&byEnd), kUnderI);
    DName* root2 = Name("CN=R2, O=R2 Org");
    SET_OF_DName roots2 {root2, nullptr};
    // The path of "other" stops short of R2, yet R2 still matches as the issuer named in its last
    // certificate. The other five end at R and fail.
    SECAttribute byLastIssuer = Attribute(SEC_ATTR_ROOT_ISSUERS, &roots2);
    EXPECT_EQ(Passing(&byLastIssuer), Names {"other"});
    for (DName* name : {intermediate, root, root2})
        Type(SEC_TYPE_DName)->free(name);
}

TEST_F(TokenPSE, ACertificateWithoutSubjectKeyIdentifierFailsThatAttribute)
{
    PersonalCertificateInfo* noski = Own("noski");
    ASSERT_NE(noski, nullptr);
    EXPECT_EQ(noski->certificate->getSubjectKeyIdentifier(), nullptr);
    // Any value that no certificate carries will do. For "noski" the point is that a missing
    // identifier counts as a mismatch, not as a condition to skip.
    unsigned char bytes[20] = {};
    OctetString any {sizeof bytes, bytes};
    SECAttribute keyIdentifier = Attribute(SEC_ATTR_SUBJECT_KEY_ID, &any);
    EXPECT_EQ(Passing(&keyIdentifier), Names {});
    Type(SEC_TYPE_PersonalCertificateInfo)->free(noski);
}

TEST_F(TokenPSE, ControlSlotAndTokenLookUpsAndKeys)
{
    // The second list of control serves for output: the caller puts in an attribute with a null
    // value and control fills it in.
    SECAttribute config = Attribute(SEC_ATTR_CONNECTION_CONFIG, nullptr);
    SECAttribute start = Attribute(SEC_ATTR_ACTION, "ConnectionStart");
    EXPECT_EQ(s_keychain->control(&start, &config), S_OK);
    EXPECT_STREQ(SECAttributeArray_GetString(&config, SEC_ATTR_CONNECTION_CONFIG), "sr-ecdhe:cl-rsa:1993");
    SECAttributeArray_SetString(&config, SEC_ATTR_CONNECTION_CONFIG, nullptr);

    // Chained behind credential, so a single call fills both. The value is a pointer to an
    // integer, which is why it is checked for null before the 0 is read.
    SECAttribute keys = Attribute(SEC_ATTR_CREDENTIAL_TEMP_KEYS, nullptr);
    SECAttribute credential = Attribute(SEC_ATTR_CREDENTIAL, nullptr, &keys);
    SECAttribute get = Attribute(SEC_ATTR_ACTION, "GetCredentials");
    EXPECT_EQ(s_keychain->control(&get, &credential), S_OK);
    EXPECT_NE(credential.value, nullptr);
    ASSERT_NE(keys.value, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(keys.value), 0);
    for (SECAttribute* a : {&credential, &keys}) {
        // Only values marked as owned are the receiver's to free, each through its own type; the
        // attributes themselves are on the stack.
        if (a->owned)
            a->type->free(a->value);
    }

    // Starts as a non-null dummy so that the null check below proves the call clears the output
    // even when it rejects its arguments.
    SecSlot* slot = reinterpret_cast<SecSlot*>(0x1);
    EXPECT_EQ(s_keychain->getSlotByName(nullptr, "x", 0), E_PSE_NOARG);
    EXPECT_EQ(s_keychain->getSlotByName(&slot, nullptr, 0), E_PSE_NOARG);
    EXPECT_EQ(slot, nullptr);
    // An empty name is treated like a missing argument, while a well-formed name that matches
    // nothing gives E_PSE_NOTFOUND.
    EXPECT_EQ(s_keychain->getSlotByName(&slot, "", 0), E_PSE_NOARG);
    EXPECT_EQ(s_keychain->getSlotByName(&slot, "tokkeychain:other", 0), E_PSE_NOTFOUND);
    EXPECT_EQ(s_keychain->getSlotByName(&slot, "tokkeychain:cfg=KVWC+KVC", 0), S_OK);
    ASSERT_NE(slot, nullptr);
    slot->Release();
    SecToken* token = nullptr;
    EXPECT_EQ(s_keychain->getTokenByName(&token, "no such token", 0), E_PSE_NOTFOUND);

    PersonalCertificateInfo* sign = Own("sign");
    ASSERT_NE(sign, nullptr);
    EXPECT_EQ(s_keychain->getTokenByName(&token, sign->tokenName, 0), S_OK);
    ASSERT_NE(token, nullptr);
    token->Release();
    TokenObjectPrivateKey* key = nullptr;
    // The token name and the key id together select the key; the right key id under an unknown
    // token name is not enough, as the last call shows.
    EXPECT_EQ(s_keychain->getPrivateKey(sign->tokenName, sign->keyId, &key), S_OK);
    ASSERT_NE(key, nullptr);
    key->Release();
    EXPECT_EQ(s_keychain->getPrivateKey("no such token", sign->keyId, &key), E_PSE_NOTFOUND);

    unsigned char digest[32] = {1, 2, 3};
    unsigned char signature[256];
    // Carries the buffer size in and the signature length out. It is set again before the second
    // call, so that nothing the failed call may have left there counts as the size.
    unsigned long length = sizeof signature;
    SECAttribute unknownKey = Attribute(SEC_ATTR_KEY_ID, "00");
    EXPECT_EQ(s_keychain->encryptDigest(nullptr, &unknownKey, digest, sizeof digest, signature, &length),
              E_TOKEN_NOKEY);
    SECAttribute keyId = Attribute(SEC_ATTR_KEY_ID, sign->keyId);
    length = sizeof signature;
    EXPECT_EQ(s_keychain->encryptDigest(nullptr, &keyId, digest, sizeof digest, signature, &length), S_OK);
    EXPECT_GT(length, 0u);
    Type(SEC_TYPE_PersonalCertificateInfo)->free(sign);
}

// The file PSE over files and folders of certificates.
class FilePSE : public TestPki {
protected:
    // Collects names as Passing does: the list starts as null, so an empty trust list gives an
    // empty set, and the names are copied before the list is freed.
    static Names Trusted(PSE* pse)
    {
        SET_OF_Certificate* list = nullptr;
        EXPECT_EQ(pse->getTrustedCertList(&list), S_OK);
        Names names;
        for (SET_OF_Certificate* node = list; node != nullptr; node = node->next)
            names.insert(CommonName(node->element));
        Type(SEC_TYPE_SET_OF_Certificate)->free(list);
        return names;
    }
    // Returns a reference that the test has to Release.
    static PSE* File(const std::string& path) { return NamedPSE(("file:///" + path).c_str()); }
};

TEST_F(FilePSE, FilesAndFoldersOfCertificates)
{
    ASSERT_TRUE(Shell("cd '" + s_pki + "' && cat R.pem I.pem > two.pem"));
    PSE* pem = File(s_pki + "/two.pem");
    ASSERT_NE(pem, nullptr);
    EXPECT_EQ(Trusted(pem), (Names {"R", "I"}));
    PSE* der = File(s_pki + "/sign.der");
    ASSERT_NE(der, nullptr);
    EXPECT_EQ(Trusted(der), Names {"sign"});
    // A file that does not exist still gives a usable PSE, only with an empty trust list; it is
    // not reported by a null pointer.
    PSE* missing = File(s_pki + "/missing.pem");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(Trusted(missing), Names {});

    // A folder: its certificate files count, links to them too (a folder of
    // hash links is the usual trust folder); anything else adds nothing, and
    // folders, linked or not, are not entered.
    std::string folder = s_pki + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
    // The expected four come from r.pem (R), i2.der (I2), link.pem (other) and the hash link (I),
    // whose name ends in .0, so a .pem or .der ending is not required. R2 lies only in sub, so its
    // absence shows that neither sub nor sublink was entered.
    ASSERT_TRUE(Shell("cd '" + folder
                      + "' && cp ../R.pem r.pem && cp ../I2.der i2.der && cp ../R2.pem sub/ && "
                        "head -c 300 ../I.pem > truncated.pem && echo 'no certificate' > text.pem && "
                        "head -c 0 /dev/null > empty.pem && ln -s ../other.pem link.pem && "
                        "ln -s ../I.pem \"$(openssl x509 -in ../I.pem -noout -subject_hash).0\" && "
                        "ln -s sub sublink && ln -s ../missing.pem dangling.pem"));
    PSE* dir = File(folder);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(Trusted(dir), (Names {"R", "I2", "other", "I"}));

    // Trust is what the file held, nothing else.
    Certificate* root = ReadCertificate(s_pki + "/R.der");
    Certificate* leaf = ReadCertificate(s_pki + "/sign.der");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(dir->isInTrustedCerts(root), 1);
    EXPECT_EQ(dir->isInTrustedCerts(leaf), 0);
    EXPECT_EQ(missing->isInTrustedCerts(root), 0);

    // searchCertificate: a subject name in first place only.
    SET_OF_Certificate* found = nullptr;
    SECAttribute bySubject = Attribute(SEC_ATTR_SUBJECT, root->getSubject());
    EXPECT_EQ(pem->searchCertificate(&bySubject, &found), S_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(CommonName(found->element), "R");
    EXPECT_EQ(found->next, nullptr);
    Type(SEC_TYPE_SET_OF_Certificate)->free(found);
    // Cleared after the free so that the null check after the next search cannot see the old
    // pointer.
    found = nullptr;
    // Puts another attribute ahead of the subject that just matched. The search then returns S_OK
    // and an empty result, not an error.
    SECAttribute first = Attribute(SEC_ATTR_KEY_ID, "x", &bySubject);
    EXPECT_EQ(pem->searchCertificate(&first, &found), S_OK);
    EXPECT_EQ(found, nullptr);

    // No token: no keys, no slots; GetCredentials sets only 917.
    unsigned char digest[32] = {};
    unsigned char out[256];
    unsigned long length = sizeof out;
    EXPECT_EQ(pem->encryptDigest(nullptr, nullptr, digest, sizeof digest, out, &length), E_TOKEN_NOKEY);
    EXPECT_EQ(pem->decryptKey(nullptr, nullptr, digest, sizeof digest, out, &length), E_TOKEN_NOKEY);
    // Starts at 5 so that the 0 afterwards proves the call wrote it. The null array asks for the
    // count alone.
    unsigned long count = 5;
    EXPECT_EQ(pem->getSlots(nullptr, &count), S_OK);
    EXPECT_EQ(count, 0u);
    SecSlot* slot = nullptr;
    // The slot name that the key-store PSE resolves is unknown to this one.
    EXPECT_EQ(pem->getSlotByName(&slot, "tokkeychain:cfg=KVWC+KVC", 0), E_PSE_NOTFOUND);
    SECAttribute keys = Attribute(SEC_ATTR_CREDENTIAL_TEMP_KEYS, nullptr);
    SECAttribute credential = Attribute(SEC_ATTR_CREDENTIAL, nullptr, &keys);
    SECAttribute get = Attribute(SEC_ATTR_ACTION, "GetCredentials");
    EXPECT_EQ(pem->control(&get, &credential), S_OK);
    EXPECT_EQ(credential.value, nullptr);
    ASSERT_NE(keys.value, nullptr);
    keys.type->free(keys.value);
    // A dummy again: the output must be cleared even though the operation is not supported.
    OctetString* object = reinterpret_cast<OctetString*>(0x1);
    EXPECT_EQ(pem->readApplObject("Kerberos-CN=x", &object), E_PSE_NOTSUPPORTED);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(pem->readApplObject("x", nullptr), E_PSE_NOARG);

    root->Release();
    leaf->Release();
    for (PSE* pse : {pem, der, missing, dir})
        pse->Release();
}

}  // namespace
}  // namespace ZELK::ZELKPSE::test

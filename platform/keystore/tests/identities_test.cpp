// Identities: PKCS#12 import, print names, deletion, preferences,
// certificates without keys, and the private-key operations checked by openssl.
#include <openssl/sha.h>

#include "pki.h"

namespace kestrin::keystore::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives a store with PKCS#12 files made by the Pki helper and lets the openssl command line judge
// the cryptographic results, so the store is not checked against itself. Most tests make a
// certificate, export it, import it, and then use the SHA-1 of the returned identity as the handle
// for signing, decrypting, deleting or preferring. Data passes to and from openssl through files
// in the folder of temp_. Result codes are compared exactly, because S_FALSE and the failure codes
// mean different things to callers.
Bytes Text(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Computes the expected fingerprint over the whole DER encoding without asking the store.
Fingerprint Sha1Of(const Bytes& der)
{
    Fingerprint f;
    SHA1(der.data(), der.size(), f.data());
    return f;
}

class IdentitiesTest : public StoreTest {
protected:
    Pki& pki_ = Pki::Get();

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
    // import the test goes on with an empty identity.
    Identity Import(const std::string& p12)
    {
        Pkcs12Import imported;
        EXPECT_EQ(store_->ImportPkcs12(pki_.P12(p12), "secret", &imported), S_OK) << p12;
        return imported.identity;
    }

    // Lets openssl check a signature made by the store.
    bool OpensslVerifies(const std::string& cert, const Bytes& data, const Bytes& signature, const std::string& digest,
                         bool pss)
    {
        // Each call overwrites the same two files, so only the latest data and signature are
        // there.
        std::string dataFile = temp_.path() + "/data.bin";
        std::string sigFile = temp_.path() + "/sig.bin";
        WriteFile(dataFile, data);
        WriteFile(sigFile, signature);
        // For PSS, openssl is told to demand a salt as long as the digest, 64 bytes for SHA-512; a
        // signature with another salt length would fail.
        return Shell("openssl dgst -" + digest + " -verify " + pki_.Path(cert + ".pub") + " -signature " + sigFile
                     + (pss ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest" : "") + " " + dataFile);
    }
};

// One round of the import test: the names of the PKCS#12 and of its certificate, the key type, and
// the flag handed to ExportPkcs12.
struct ImportCase {
    const char* p12;
    const char* cert;
    const char* keyType;
    bool legacy;
};

TEST_F(IdentitiesTest, ImportedKeysSignWhatOpensslVerifies)
{
    // Both key types in both export forms, so each certificate name is used twice.
    const ImportCase cases[] = {
        {"rsa-default", "ee-rsa", "rsa", false},
        {"rsa-legacy", "ee-rsa", "rsa", true},
        {"ec-default", "ee-ec", "ec", false},
        {"ec-legacy", "ee-ec", "ec", true},
    };
    const Bytes data = Text("data signed by a key that never leaves the store");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p12);
        pki_.MakeEndEntity(c.cert, c.keyType, "user01", "clientAuth");
        pki_.ExportPkcs12(c.p12, c.cert, "QEV Kestrin (user01)", c.legacy);
        // Removes the identity of the round before. The result is not checked, as the first round
        // has nothing to delete.
        store_->DeleteIdentitiesByPrintName("QEV Kestrin ", NameMatch::Prefix);

        Pkcs12Import imported;
        ASSERT_EQ(store_->ImportPkcs12(pki_.P12(c.p12), "secret", &imported), S_OK);
        const Identity& id = imported.identity;
        EXPECT_EQ(id.printName, "QEV Kestrin (user01)");
        EXPECT_EQ(id.certificate, pki_.Der(c.cert));
        EXPECT_EQ(id.sha1, Sha1Of(pki_.Der(c.cert)));
        EXPECT_EQ(id.keyType, std::string(c.keyType) == "rsa" ? KeyType::Rsa : KeyType::Ec);
        // The leaf comes first, then the CA certificate that the file carried along.
        ASSERT_EQ(imported.chain.size(), 2u);
        EXPECT_EQ(imported.chain[0].der, pki_.Der(c.cert));
        EXPECT_EQ(imported.chain[1].der, pki_.Der("ca"));

        Bytes signature;
        ASSERT_EQ(store_->Sign(id.sha1, Digest::Sha256, SignPadding::Pkcs1, data, &signature), S_OK);
        EXPECT_TRUE(OpensslVerifies(c.cert, data, signature, "sha256", false));

        // The hash is made here and openssl verifies over the full data, so the check fails if
        // SignDigest hashes its input once more.
        Bytes hash(SHA384_DIGEST_LENGTH);
        SHA384(data.data(), data.size(), hash.data());
        ASSERT_EQ(store_->SignDigest(id.sha1, Digest::Sha384, SignPadding::Pkcs1, hash, &signature), S_OK);
        EXPECT_TRUE(OpensslVerifies(c.cert, data, signature, "sha384", false));

        if (id.keyType == KeyType::Rsa) {
            ASSERT_EQ(store_->Sign(id.sha1, Digest::Sha512, SignPadding::Pss, data, &signature), S_OK);
            EXPECT_TRUE(OpensslVerifies(c.cert, data, signature, "sha512", true));
            // Shows that the openssl check can fail at all, which gives weight to the positive
            // results.
            EXPECT_FALSE(OpensslVerifies(c.cert, Text("other data"), signature, "sha512", true));
        } else {
            // PSS is an RSA padding, so an EC key refuses it, while the calls with Pkcs1 above
            // succeed for EC too.
            EXPECT_EQ(store_->Sign(id.sha1, Digest::Sha256, SignPadding::Pss, data, &signature),
                      KEYSTORE_E_UNSUPPORTED);
        }
        // One byte short of the 32 that SHA-256 needs.
        EXPECT_EQ(store_->SignDigest(id.sha1, Digest::Sha256, SignPadding::Pkcs1, Bytes(31), &signature), E_INVALIDARG);
    }
}

TEST_F(IdentitiesTest, RawPkcs1SignsTheInputAsGiven)
{
    pki_.MakeEndEntity("ee-rsa", "rsa", "user01", "clientAuth");
    pki_.ExportPkcs12("rsa-default", "ee-rsa", "QEV Kestrin (user01)", false);
    Identity id = Import("rsa-default");
    // MD5 and SHA-1 side by side, as TLS 1.0 signs them: no DigestInfo around.
    const Bytes input(36, 0x5A);
    Bytes signature;
    ASSERT_EQ(store_->SignRawPkcs1(id.sha1, input, &signature), S_OK);
    WriteFile(temp_.path() + "/in.bin", input);
    WriteFile(temp_.path() + "/sig.bin", signature);
    // No digest is named, so openssl compares the recovered block with the 36 input bytes (16 of
    // MD5 and 20 of SHA-1) directly.
    EXPECT_TRUE(Shell("openssl pkeyutl -verify -pubin -inkey " + pki_.Path("ee-rsa.pub") + " -in " + temp_.path()
                      + "/in.bin -sigfile " + temp_.path() + "/sig.bin"));
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus leaves room for 245, and
    // 246 is the first length too long.
    EXPECT_EQ(store_->SignRawPkcs1(id.sha1, Bytes(256 - 10), &signature), E_INVALIDARG);
    EXPECT_EQ(store_->SignRawPkcs1(id.sha1, Bytes(), &signature), E_INVALIDARG);

    pki_.MakeEndEntity("ee-ec", "ec", "user02", "clientAuth");
    pki_.ExportPkcs12("ec-default", "ee-ec", "QEV Kestrin (user02)", false);
    // Raw PKCS#1 exists for RSA only; the input is the one accepted above, so the key type alone
    // causes the refusal.
    EXPECT_EQ(store_->SignRawPkcs1(Import("ec-default").sha1, input, &signature), KEYSTORE_E_UNSUPPORTED);
}

TEST_F(IdentitiesTest, DecryptsWhatOpensslEncrypted)
{
    pki_.MakeEndEntity("ee-rsa", "rsa", "user01", "clientAuth");
    pki_.ExportPkcs12("rsa-default", "ee-rsa", "QEV Kestrin (user01)", false);
    Identity id = Import("rsa-default");
    const Bytes plain = Text("session key material");
    WriteFile(temp_.path() + "/plain.bin", plain);
    // Pairs each padding of the store with the openssl options that produce it. The second case
    // names no hash and so relies on openssl's OAEP default, SHA-1.
    struct {
        DecryptPadding padding;
        const char* options;
    } cases[] = {
        {DecryptPadding::Pkcs1, "-pkeyopt rsa_padding_mode:pkcs1"},
        {DecryptPadding::OaepSha1, "-pkeyopt rsa_padding_mode:oaep"},
        {DecryptPadding::OaepSha256,
         "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_TRUE(Shell("openssl pkeyutl -encrypt -pubin -inkey " + pki_.Path("ee-rsa.pub") + " " + c.options
                          + " -in " + temp_.path() + "/plain.bin -out " + temp_.path() + "/cipher.bin"));
        SecretBytes out;
        ASSERT_EQ(store_->Decrypt(id.sha1, c.padding, ReadFile(temp_.path() + "/cipher.bin"), &out), S_OK);
        // SecretBytes is read through its pointer and size, and copied for the comparison.
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), plain);
    }
    SecretBytes out;
    // Reads the cipher.bin left by the last round of the loop, so the OaepSha256 case has to stay
    // last. It also shows that decryption works just before the failing case.
    EXPECT_EQ(store_->Decrypt(id.sha1, DecryptPadding::OaepSha256, ReadFile(temp_.path() + "/cipher.bin"), &out), S_OK);
    // A wrong padding fails. An OAEP block would pass a PKCS#1 v1.5 check now
    // and then by chance (its second byte 2 and a zero after it), so the
    // block is one that check never reads: its second byte is 0, encrypted
    // with no padding at all.
    Bytes block(256, 0x5A);
    // With no padding the block must be as long as the modulus, 256 bytes, and the leading zero
    // keeps its value below the modulus.
    block[0] = block[1] = 0;
    WriteFile(temp_.path() + "/block.bin", block);
    ASSERT_TRUE(Shell("openssl pkeyutl -encrypt -pubin -inkey " + pki_.Path("ee-rsa.pub")
                      + " -pkeyopt rsa_padding_mode:none -in " + temp_.path() + "/block.bin -out " + temp_.path()
                      + "/raw.bin"));
    EXPECT_EQ(store_->Decrypt(id.sha1, DecryptPadding::Pkcs1, ReadFile(temp_.path() + "/raw.bin"), &out),
              KEYSTORE_E_CRYPTO);

    pki_.MakeEndEntity("ee-ec", "ec", "user01", "clientAuth");
    pki_.ExportPkcs12("ec-default", "ee-ec", "QEV Kestrin (ec)", false);
    Identity ec = Import("ec-default");
    // The 64 bytes are no real ciphertext; the EC key is refused for its type.
    EXPECT_EQ(store_->Decrypt(ec.sha1, DecryptPadding::Pkcs1, Bytes(64, 1), &out), KEYSTORE_E_UNSUPPORTED);
}

TEST_F(IdentitiesTest, BadPkcs12LeavesTheStoreUnchanged)
{
    pki_.MakeEndEntity("ee-ec", "ec", "user01", "clientAuth");
    pki_.ExportPkcs12("ec-default", "ee-ec", "QEV Kestrin (user01)", false);
    pki_.ExportPkcs12("ec-legacy", "ee-ec", "QEV Kestrin (user01)", true);
    // Counts change notices and must still be 0 at the end. It is declared before sub and so
    // outlives it, as the callback writes to it by reference.
    int calls = 0;
    Subscription sub;
    ASSERT_EQ(store_->Subscribe(
                  kAllChanges, [&](unsigned) { ++calls; }, &sub),
              S_OK);

    Pkcs12Import imported;
    // The wrong password is tried on both export forms, which must report it alike.
    EXPECT_EQ(store_->ImportPkcs12(pki_.P12("ec-default"), "wrong", &imported), KEYSTORE_E_PKCS12_PASSWORD);
    EXPECT_EQ(store_->ImportPkcs12(pki_.P12("ec-legacy"), "wrong", &imported), KEYSTORE_E_PKCS12_PASSWORD);
    // An empty password takes the path with the second try in the null form, and must still end as
    // a wrong password.
    EXPECT_EQ(store_->ImportPkcs12(pki_.P12("ec-default"), "", &imported), KEYSTORE_E_PKCS12_PASSWORD);
    // A certificate is well-formed DER but has no PKCS#12 structure, so parsing fails before the
    // password matters.
    EXPECT_EQ(store_->ImportPkcs12(pki_.Der("ca"), "secret", &imported), KEYSTORE_E_PKCS12_FORMAT);
    EXPECT_EQ(store_->ImportPkcs12({}, "secret", &imported), E_INVALIDARG);
    // A PKCS#12 of certificates only holds no identity.
    ASSERT_TRUE(Shell("openssl pkcs12 -export -nokeys -in " + pki_.Path("ca.pem") + " -passout pass:secret -out "
                      + temp_.path() + "/certs.p12"));
    // Here the password is right and the file parses; the import stops because no key was found.
    EXPECT_EQ(store_->ImportPkcs12(ReadFile(temp_.path() + "/certs.p12"), "secret", &imported),
              KEYSTORE_E_PKCS12_NO_IDENTITY);

    std::vector<Identity> identities;
    std::vector<Certificate> certs;
    // After all the failed imports both lists are read, since a leftover certificate would not
    // show among the identities.
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    ASSERT_EQ(store_->ListCertificates(&certs), S_OK);
    EXPECT_TRUE(identities.empty());
    EXPECT_TRUE(certs.empty());
    EXPECT_EQ(calls, 0);
}

TEST_F(IdentitiesTest, PrintNamePrefixAndExactDeletion)
{
    // Each name tests one rule: n2 extends n1, so an exact match must leave it; n3 lacks the blank
    // that ends the prefix; n4 differs only in case; n5 is a second plain match.
    const struct {
        const char* cert;
        const char* friendly;
    } made[] = {
        {"n1", "QEV Kestrin (user01)"}, {"n2", "QEV Kestrin (user01) 2"}, {"n3", "QEV Kestrin"},
        {"n4", "qev kestrin (user01)"}, {"n5", "QEV Kestrin (user02)"},
    };
    for (const auto& m : made) {
        // The short name also becomes the user of the certificate, which the common name check at
        // the end reads back.
        pki_.MakeEndEntity(m.cert, "ec", m.cert, "clientAuth");
        pki_.ExportPkcs12(m.cert, m.cert, m.friendly, false);
        Import(m.cert);
    }
    // The matching rules without a store: the blank at the end of a prefix counts, case counts, an
    // empty prefix matches nothing, and Exact takes no longer name.
    EXPECT_TRUE(PrintNameMatches("QEV Kestrin (user01)", "QEV Kestrin ", NameMatch::Prefix));
    EXPECT_FALSE(PrintNameMatches("QEV Kestrin", "QEV Kestrin ", NameMatch::Prefix));
    EXPECT_FALSE(PrintNameMatches("qev kestrin (user01)", "QEV Kestrin ", NameMatch::Prefix));
    EXPECT_FALSE(PrintNameMatches("anything", "", NameMatch::Prefix));
    EXPECT_FALSE(PrintNameMatches("QEV Kestrin (user01) 2", "QEV Kestrin (user01)", NameMatch::Exact));

    std::vector<Identity> deleted;
    ASSERT_EQ(store_->DeleteIdentitiesByPrintName("QEV Kestrin (user01)", NameMatch::Exact, &deleted), S_OK);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].printName, "QEV Kestrin (user01)");
    EXPECT_EQ(deleted[0].certificate, pki_.Der("n1"));
    // The certificate is already deleted, yet the missing output is what gets reported: the
    // argument is checked before the lookup result counts.
    EXPECT_EQ(store_->FindCertificate(Sha1Of(pki_.Der("n1")), nullptr), E_POINTER);
    Certificate cert;
    EXPECT_EQ(store_->FindCertificate(Sha1Of(pki_.Der("n1")), &cert), S_FALSE);

    ASSERT_EQ(store_->DeleteIdentitiesByPrintName("QEV Kestrin ", NameMatch::Prefix, &deleted), S_OK);
    std::vector<std::string> names;
    for (const auto& d : deleted)
        names.push_back(d.printName);
    // The order is part of the comparison: n2 before n5.
    EXPECT_EQ(names, (std::vector<std::string> {"QEV Kestrin (user01) 2", "QEV Kestrin (user02)"}));
    // deleted still holds two entries from the call before, so the next check proves that it is
    // emptied even when nothing matches.
    EXPECT_EQ(store_->DeleteIdentitiesByPrintName("QEV Kestrin ", NameMatch::Prefix, &deleted), S_FALSE);
    EXPECT_TRUE(deleted.empty());

    std::vector<Identity> left;
    ASSERT_EQ(store_->ListIdentities(&left), S_OK);
    names.clear();
    for (const auto& d : left)
        names.push_back(d.printName);
    EXPECT_EQ(names, (std::vector<std::string> {"QEV Kestrin", "qev kestrin (user01)"}));
    std::string cn;
    // left[0] is the certificate of n3 only because of the order checked just above.
    EXPECT_EQ(CertificateCommonName(left[0].certificate, &cn), S_OK);
    EXPECT_EQ(cn, "n3");
}

TEST_F(IdentitiesTest, KeyAndCertificateAreDeletedSeparately)
{
    pki_.MakeEndEntity("ee-ec", "ec", "user01", "clientAuth");
    pki_.ExportPkcs12("ec-default", "ee-ec", "QEV Kestrin (user01)", false);
    Identity id = Import("ec-default");
    Bytes signature;

    // Only the certificate goes. An identity needs both parts, so it can no longer be found
    // although its key is still stored.
    ASSERT_EQ(store_->DeleteIdentity(id.sha1, DeletePart::Certificate), S_OK);
    Identity found;
    EXPECT_EQ(store_->FindIdentity(id.sha1, &found), S_FALSE);
    // The key stayed: the certificate added again makes the identity whole.
    ASSERT_EQ(store_->AddCertificate(id.certificate), S_OK);
    ASSERT_EQ(store_->FindIdentity(id.sha1, &found), S_OK);
    EXPECT_EQ(found.printName, "QEV Kestrin (user01)");

    ASSERT_EQ(store_->DeleteIdentity(id.sha1, DeletePart::Key), S_OK);
    EXPECT_EQ(store_->FindIdentity(id.sha1, &found), S_FALSE);
    // Using an identity without its key is a failure, while looking it up is only S_FALSE.
    EXPECT_EQ(store_->Sign(id.sha1, Digest::Sha256, SignPadding::Pkcs1, Text("x"), &signature), KEYSTORE_E_NOT_FOUND);
    Certificate cert;
    ASSERT_EQ(store_->FindCertificate(id.sha1, &cert), S_OK);
    EXPECT_FALSE(cert.hasPrivateKey);
    // The certificate is still there, but the part asked for is not, so nothing is done.
    EXPECT_EQ(store_->DeleteIdentity(id.sha1, DeletePart::Key), S_FALSE);

    // Brings the key back beside the certificate that stayed, so that Both has two parts to
    // delete.
    Import("ec-default");
    ASSERT_EQ(store_->DeleteIdentity(id.sha1, DeletePart::Both), S_OK);
    EXPECT_EQ(store_->FindCertificate(id.sha1, &cert), S_FALSE);
    EXPECT_EQ(store_->DeleteIdentity(id.sha1, DeletePart::Both), S_FALSE);
}

// Two files hold the same key and certificate under different friendly names, so the second import
// meets both rows of the first.
TEST_F(IdentitiesTest, ImportingAgainKeepsOneIdentityWithTheNewName)
{
    pki_.MakeEndEntity("ee-ec", "ec", "user01", "clientAuth");
    pki_.ExportPkcs12("ec-default", "ee-ec", "QEV Kestrin (user01)", false);
    pki_.ExportPkcs12("ec-renamed", "ee-ec", "QEV Kestrin (renamed)", false);
    Pkcs12Import first;
    ASSERT_EQ(store_->ImportPkcs12(pki_.P12("ec-default"), "secret", &first), S_OK);
    EXPECT_FALSE(first.keyWasPresent);
    EXPECT_FALSE(first.certificateWasPresent);
    Pkcs12Import again;
    ASSERT_EQ(store_->ImportPkcs12(pki_.P12("ec-renamed"), "secret", &again), S_OK);
    EXPECT_TRUE(again.keyWasPresent);
    EXPECT_TRUE(again.certificateWasPresent);
    // The name from before the second import, read before it was overwritten.
    EXPECT_EQ(again.previousPrintName, "QEV Kestrin (user01)");
    std::vector<Identity> all;
    ASSERT_EQ(store_->ListIdentities(&all), S_OK);
    // Still one identity: the key's row was updated and the certificate's row left alone.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].printName, "QEV Kestrin (renamed)");
    EXPECT_EQ(all[0].sha1, again.identity.sha1);

    // The earlier name can be given back.
    EXPECT_EQ(store_->SetPrintName(again.identity.sha1, again.previousPrintName), S_OK);
    Identity found;
    ASSERT_EQ(store_->FindIdentity(again.identity.sha1, &found), S_OK);
    EXPECT_EQ(found.printName, "QEV Kestrin (user01)");
    // A fingerprint the store does not hold gives S_FALSE here, unlike SetPreferredIdentity, which
    // fails with KEYSTORE_E_NOT_FOUND.
    EXPECT_EQ(store_->SetPrintName(Fingerprint {}, "x"), S_FALSE);
}

TEST_F(IdentitiesTest, CertificatesWithoutKeys)
{
    // The CA certificate serves here because its key is never put in the store.
    Bytes ca = pki_.Der("ca");
    Fingerprint sha1 {};
    ASSERT_EQ(store_->AddCertificate(ca, &sha1), S_OK);
    EXPECT_EQ(sha1, Sha1Of(ca));
    // Adding it again changes nothing and says so; the fingerprint output may be left out.
    EXPECT_EQ(store_->AddCertificate(ca), S_FALSE);
    Certificate cert;
    ASSERT_EQ(store_->FindCertificate(sha1, &cert), S_OK);
    EXPECT_EQ(cert.der, ca);
    EXPECT_FALSE(cert.hasPrivateKey);
    std::vector<Certificate> all;
    ASSERT_EQ(store_->ListCertificates(&all), S_OK);
    EXPECT_EQ(all.size(), 1u);
    std::vector<Identity> identities;
    // A certificate without its key is listed as a certificate but never as an identity.
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_TRUE(identities.empty());

    // One byte after a valid certificate is enough to refuse it: the input must be exactly one DER
    // certificate.
    Bytes trailing = ca;
    trailing.push_back(0);
    EXPECT_EQ(store_->AddCertificate(trailing), KEYSTORE_E_BAD_CERTIFICATE);
    EXPECT_EQ(store_->AddCertificate(Text("not a certificate")), KEYSTORE_E_BAD_CERTIFICATE);
    // Empty input is an argument error, not a bad certificate.
    EXPECT_EQ(store_->AddCertificate({}), E_INVALIDARG);

    ASSERT_EQ(store_->DeleteCertificate(sha1), S_OK);
    EXPECT_EQ(store_->DeleteCertificate(sha1), S_FALSE);
    EXPECT_EQ(store_->FindCertificate(sha1, &cert), S_FALSE);
}

TEST_F(IdentitiesTest, IdentityPreferences)
{
    pki_.MakeEndEntity("ee-ec", "ec", "user01", "clientAuth");
    pki_.ExportPkcs12("ec-default", "ee-ec", "QEV Kestrin (user01)", false);
    Identity id = Import("ec-default");
    Identity found;
    EXPECT_EQ(store_->GetPreferredIdentity("portal.example", &found), S_FALSE);
    // The CA certificate was not added to the store, so no preference may point to it.
    EXPECT_EQ(store_->SetPreferredIdentity("portal.example", Sha1Of(pki_.Der("ca"))), KEYSTORE_E_NOT_FOUND);
    ASSERT_EQ(store_->SetPreferredIdentity("portal.example", id.sha1), S_OK);
    ASSERT_EQ(store_->GetPreferredIdentity("portal.example", &found), S_OK);
    EXPECT_EQ(found.sha1, id.sha1);
    // Names are compared with case, so "Portal.example" has no preference of its own.
    EXPECT_EQ(store_->GetPreferredIdentity("Portal.example", &found), S_FALSE);

    // A preference whose identity is gone names nothing, but can be cleared.
    ASSERT_EQ(store_->DeleteIdentity(id.sha1, DeletePart::Both), S_OK);
    // The row still exists, but the identity lookup behind it finds nothing. The clear below then
    // returns S_OK because it removes that row, and S_FALSE the second time.
    EXPECT_EQ(store_->GetPreferredIdentity("portal.example", &found), S_FALSE);
    EXPECT_EQ(store_->ClearPreferredIdentity("portal.example"), S_OK);
    EXPECT_EQ(store_->ClearPreferredIdentity("portal.example"), S_FALSE);
    // The empty name is refused before the identity is looked up, so it does not matter that the
    // identity is gone by now.
    EXPECT_EQ(store_->SetPreferredIdentity("", id.sha1), E_INVALIDARG);
}

}  // namespace
}  // namespace kestrin::keystore::test

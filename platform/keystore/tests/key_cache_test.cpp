// The identities and decoded keys the store keeps for signing: they follow
// every change of the identities, in this process and in others, and serve
// signers on many threads at once.
#include "key_cache.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>
#include <utility>

#include "pki.h"

namespace kestrin::keystore::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Whether OpenSSL verifies a SHA-256 signature with the certificate's key.
bool Verifies(const Bytes& certificate, const Bytes& data, const Bytes& signature)
{
    const unsigned char* p = certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())),
                                                     X509_free);
    if (!cert)
        return false;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1
           && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

class KeyCacheTest : public StoreTest {
protected:
    Pki& pki_ = Pki::Get();
    const Bytes data_ = {'s', 'i', 'g', 'n', 'e', 'd'};

    Identity Import(const std::string& cert, const std::string& keyType)
    {
        pki_.MakeEndEntity(cert, keyType, "user01", "clientAuth");
        pki_.ExportPkcs12(cert + "-p12", cert, "QEV Kestrin (user01)", false);
        Pkcs12Import imported;
        EXPECT_EQ(store_->ImportPkcs12(pki_.P12(cert + "-p12"), "secret", &imported), S_OK);
        return imported.identity;
    }

    HRESULT Sign(const Identity& id, Bytes* signature)
    {
        return store_->Sign(id.sha1, Digest::Sha256, SignPadding::Pkcs1, data_, signature);
    }

    // FindIdentity's answer and the print name it found.
    std::pair<HRESULT, std::string> Find(const Identity& id)
    {
        Identity found;
        HRESULT hr = store_->FindIdentity(id.sha1, &found);
        return {hr, found.printName};
    }
};

// Kept identities and keys go with every change of the identities before
// the changing call returns, whichever store object or process made it: no
// change notice is waited for.
TEST_F(KeyCacheTest, KeptIdentitiesAndKeysGoWithEveryChange)
{
    Identity id = Import("cache-ec", "ec");
    Bytes signature;
    ASSERT_EQ(Sign(id, &signature), S_OK);
    EXPECT_TRUE(Verifies(id.certificate, data_, signature));
    EXPECT_EQ(Find(id), std::make_pair(S_OK, std::string("QEV Kestrin (user01)")));

    // Through this store.
    ASSERT_EQ(store_->SetPrintName(id.sha1, "QEV Kestrin (renamed)"), S_OK);
    EXPECT_EQ(Find(id), std::make_pair(S_OK, std::string("QEV Kestrin (renamed)")));
    ASSERT_EQ(store_->DeleteIdentity(id.sha1, DeletePart::Key), S_OK);
    EXPECT_EQ(Sign(id, &signature), KEYSTORE_E_NOT_FOUND);
    EXPECT_EQ(Find(id).first, S_FALSE);
    Import("cache-ec", "ec");
    ASSERT_EQ(Sign(id, &signature), S_OK);
    EXPECT_EQ(Find(id).first, S_OK);

    // Through another store object of this process, with its own connection.
    std::unique_ptr<KeyStore> other = OpenStore();
    ASSERT_TRUE(other);
    ASSERT_EQ(other->SetPrintName(id.sha1, "QEV Kestrin (other)"), S_OK);
    EXPECT_EQ(Find(id), std::make_pair(S_OK, std::string("QEV Kestrin (other)")));
    ASSERT_EQ(other->DeleteIdentity(id.sha1, DeletePart::Both), S_OK);
    EXPECT_EQ(Sign(id, &signature), KEYSTORE_E_NOT_FOUND);
    EXPECT_EQ(Find(id).first, S_FALSE);
    other.reset();

    // Through another process.
    Import("cache-ec", "ec");
    ASSERT_EQ(Sign(id, &signature), S_OK);
    EXPECT_EQ(Find(id).first, S_OK);
    // The tool, a process started afresh: a fork of this one, which has the
    // folder watch's thread, could inherit a lock that thread held.
    ASSERT_TRUE(Shell("XDG_DATA_HOME=" + ShellWord(temp_.path() + "/data") + " " + ShellWord(ToolProgram()) + " delete "
                      + FingerprintHex(id.sha1)));
    EXPECT_EQ(Sign(id, &signature), KEYSTORE_E_NOT_FOUND);
    EXPECT_EQ(Find(id).first, S_FALSE);
}

// Whoever commits, the next signature sees it without a notice: a writer
// that is no key store (Python's sqlite3), also one that starts the WAL file
// again after a checkpoint.
TEST_F(KeyCacheTest, ACommitOfAnyWriterIsSeenAtTheNextSignature)
{
    const struct {
        const char* label;
        const char* sql;
    } cases[] = {
        {"in the same WAL file", "DELETE FROM keys"},
        {"after a checkpoint", "PRAGMA wal_checkpoint(TRUNCATE); DELETE FROM keys"},
    };
    for (const auto& c : cases) {
        Identity id = Import("cache-ec", "ec");
        Bytes signature;
        ASSERT_EQ(Sign(id, &signature), S_OK) << c.label;
        ASSERT_EQ(Find(id).first, S_OK) << c.label;
        ASSERT_TRUE(Shell("python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1], "
                          "isolation_level=None).executescript(sys.argv[2])' '"
                          + StorePath() + "' '" + c.sql + "'"))
            << c.label;
        EXPECT_EQ(Sign(id, &signature), KEYSTORE_E_NOT_FOUND) << c.label;
        EXPECT_EQ(Find(id).first, S_FALSE) << c.label;
    }
}

// A change notice lets go of every kept key at once: the next signer decodes
// the record again, and a key handed out before stays usable by its holder.
TEST(KeyCacheDrop, ANoticeLetsGoOfKeptKeysAndHoldersKeepTheirs)
{
    detail::EvpPkeyPtr generated(EVP_EC_gen("P-256"));
    ASSERT_TRUE(generated);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(generated.get()),
                                                                                 PKCS8_PRIV_KEY_INFO_free);
    ASSERT_TRUE(p8);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    ASSERT_GT(length, 0);
    const Bytes record(der, der + length);
    OPENSSL_free(der);

    detail::KeyCache cache;
    int loads = 0;
    const detail::KeyCache::Loader load = [&](std::vector<uint8_t>* out) {
        ++loads;
        *out = record;
        return S_OK;
    };
    const Fingerprint identity {1};
    detail::SharedKey first;
    detail::SharedKey again;
    ASSERT_EQ(cache.Get(identity, 1, load, &first), S_OK);
    ASSERT_EQ(cache.Get(identity, 1, load, &again), S_OK);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(first.get(), again.get());

    cache.Drop();
    detail::SharedKey afterDrop;
    ASSERT_EQ(cache.Get(identity, 1, load, &afterDrop), S_OK);
    EXPECT_EQ(loads, 2);
    EXPECT_NE(afterDrop.get(), first.get());
    EXPECT_EQ(EVP_PKEY_eq(first.get(), generated.get()), 1);
}

TEST_F(KeyCacheTest, SignersOnManyThreadsShareAKey)
{
    const Identity ids[] = {Import("cache-rsa", "rsa"), Import("cache-ec2", "ec")};
    constexpr int kThreads = 8;
    constexpr int kSignatures = 40;
    std::atomic<int> good {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Identity& id = ids[t % 2];
            for (int i = 0; i < kSignatures; ++i) {
                Bytes signature;
                if (Sign(id, &signature) == S_OK && Verifies(id.certificate, data_, signature))
                    ++good;
            }
        });
    }
    // A change in the middle of the signing drops the keys; signing goes on.
    ASSERT_EQ(store_->SetPrintName(ids[0].sha1, "QEV Kestrin (renamed)"), S_OK);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), kThreads * kSignatures);
}

}  // namespace
}  // namespace kestrin::keystore::test

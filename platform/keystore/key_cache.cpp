// The identity and decoded-key cache: look-ups under a shared lock of its
// own, reading and decoding outside it.
#include "key_cache.h"

#include <openssl/x509.h>

namespace kestrin::keystore::detail {
namespace {

// Keeps identities and decoded keys in two maps that share one mutex and one generation. Get and
// Find take the same path: look up under the shared lock, load with no lock held, then lock alone
// and store the result if Current allows it. Threads that miss together each load for themselves,
// and the last to store replaces the earlier entry.
HRESULT Decode(const std::vector<uint8_t>& der, SharedKey* out)
{
    // d2i moves the pointer it is given past what it read, hence a separate one.
    const unsigned char* p = der.data();
    Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!p8)
        return KEYSTORE_E_DATABASE;
    EvpPkeyPtr key(EVP_PKCS82PKEY_ex(p8.get(), LibCtx(), nullptr));
    if (!key)
        return KEYSTORE_E_DATABASE;
    *out = SharedKey(std::move(key));
    return S_OK;
}

// Wipes the record's copy before its memory is given back.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    // Covers every way out of Get, a failed load or decode included.
    ~WipedBytes()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

// With generation_ at 5, a reader that began at 4 gets false, and its result goes to its caller
// without being kept; one that comes with 6 empties both maps first.
bool KeyCache::Current(uint64_t generation)
{
    if (generation < generation_)
        return false;
    if (generation > generation_) {
        generation_ = generation;
        keys_.clear();
        identities_.clear();
    }
    return true;
}

void KeyCache::Drop()
{
    std::unique_lock lock(mutex_);
    keys_.clear();
    identities_.clear();
}

HRESULT KeyCache::Get(const Fingerprint& identity, uint64_t generation, const Loader& load, SharedKey* out)
{
    {
        std::shared_lock lock(mutex_);
        // Another generation is just a miss here: the shared lock does not allow clearing the
        // maps, which is left to Current.
        auto found = generation == generation_ ? keys_.find(identity) : keys_.end();
        if (found != keys_.end()) {
            *out = found->second;
            return S_OK;
        }
    }
    WipedBytes record;
    HRESULT hr = load(&record.bytes);
    if (FAILED(hr))
        return hr;
    SharedKey key;
    hr = Decode(record.bytes, &key);
    if (FAILED(hr))
        return hr;
    {
        std::unique_lock lock(mutex_);
        if (Current(generation)) {
            // At 256 entries the next one kept empties the map and stands alone in it; keys
            // already handed out live on through their shared_ptr.
            if (keys_.size() >= kMaxEntries)
                keys_.clear();
            keys_.insert_or_assign(identity, key);
        }
    }
    *out = std::move(key);
    return S_OK;
}

HRESULT KeyCache::Find(const Fingerprint& identity, uint64_t generation, const IdentityLoader& load, Identity* out)
{
    {
        std::shared_lock lock(mutex_);
        auto found = generation == generation_ ? identities_.find(identity) : identities_.end();
        if (found != identities_.end()) {
            *out = found->second;
            return S_OK;
        }
    }
    Identity read;
    HRESULT hr = load(&read);
    // Stops on S_FALSE too, so a missing identity is not remembered and the next call asks the
    // store again.
    if (hr != S_OK)
        return hr;
    {
        std::unique_lock lock(mutex_);
        if (Current(generation)) {
            if (identities_.size() >= kMaxEntries)
                identities_.clear();
            identities_.insert_or_assign(identity, read);
        }
    }
    *out = std::move(read);
    return S_OK;
}

}  // namespace kestrin::keystore::detail

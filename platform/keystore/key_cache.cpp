// The decoded-key cache: lookups under a short lock of its own, decoding
// outside every lock.
#include "key_cache.h"

#include <openssl/x509.h>

namespace kestrin::keystore::detail {
namespace {

HRESULT Decode(const std::vector<uint8_t>& der, EvpPkeyPtr* out)
{
    const unsigned char* p = der.data();
    Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!p8)
        return KEYSTORE_E_DATABASE;
    EvpPkeyPtr key(EVP_PKCS82PKEY_ex(p8.get(), LibCtx(), nullptr));
    if (!key)
        return KEYSTORE_E_DATABASE;
    *out = std::move(key);
    return S_OK;
}

// Wipes the record's copy before its memory is given back.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    ~WipedBytes()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

KeyCache::~KeyCache()
{
    // The notice may be running on the watcher's thread: it is waited for.
    subscription_.Reset();
}

HRESULT KeyCache::Get(const Fingerprint& identity, const Loader& load, const Subscriber& subscribe, EvpPkeyPtr* out)
{
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = keys_.find(identity);
        if (found != keys_.end()) {
            if (EVP_PKEY_up_ref(found->second.get()) != 1)
                return KEYSTORE_E_CRYPTO;
            out->reset(found->second.get());
            return S_OK;
        }
        generation = generation_;
    }
    // Watched before the record is read, so that a change made after the
    // read is told and drops what this call keeps.
    bool keep = Watched(subscribe);
    WipedBytes record;
    HRESULT hr = load(&record.bytes);
    if (FAILED(hr))
        return hr;
    EvpPkeyPtr key;
    hr = Decode(record.bytes, &key);
    if (FAILED(hr))
        return hr;
    if (keep && EVP_PKEY_up_ref(key.get()) == 1) {
        EvpPkeyPtr kept(key.get());
        std::lock_guard lock(mutex_);
        if (generation == generation_) {
            if (keys_.size() >= kMaxKeys)
                keys_.clear();
            keys_.emplace(identity, std::move(kept));
        }
    }
    *out = std::move(key);
    return S_OK;
}

bool KeyCache::Watched(const Subscriber& subscribe)
{
    std::lock_guard lock(subscribeMutex_);
    if (!subscribeTried_) {
        subscribeTried_ = true;
        subscribed_ = SUCCEEDED(subscribe([this] { DropAll(); }, &subscription_));
    }
    return subscribed_;
}

void KeyCache::DropAll()
{
    std::map<Fingerprint, EvpPkeyPtr> dropped;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        dropped.swap(keys_);
    }
}

size_t KeyCache::Size()
{
    std::lock_guard lock(mutex_);
    return keys_.size();
}

}  // namespace kestrin::keystore::detail

// Decoded private keys of the identities, kept in the signing process only so
// that a signature costs the key operation and not the decoding of the key's
// PKCS#8 record. Entries are dropped at every change of the identities (the
// store's change notice) and when the store closes; OpenSSL clears a key's
// secret parts when its last reference goes.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "keystore.h"
#include "ossl_util.h"

namespace kestrin::keystore::detail {

class KeyCache {
public:
    // Reads the identity's PKCS#8 record into `der` under whatever lock the
    // store's database needs; the decoding that follows runs outside it.
    using Loader = std::function<HRESULT(std::vector<uint8_t>* der)>;
    // Subscribes `drop` to the identities' change notice; called once, before
    // the first key is kept. A failure leaves every key decoded per call.
    using Subscriber = std::function<HRESULT(std::function<void()> drop, Subscription* out)>;

    KeyCache() = default;
    ~KeyCache();
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // A reference of its own to the identity's key.
    HRESULT Get(const Fingerprint& identity, const Loader& load, const Subscriber& subscribe, EvpPkeyPtr* out);
    void DropAll();
    size_t Size();

private:
    // Enough for every identity a user has; past it the cache starts again.
    static constexpr size_t kMaxKeys = 256;

    bool Watched(const Subscriber& subscribe);

    std::mutex mutex_;
    std::map<Fingerprint, EvpPkeyPtr> keys_;
    // Advanced by every drop, so that a key decoded from a record read before
    // a change is not kept after it.
    uint64_t generation_ = 0;
    std::mutex subscribeMutex_;
    bool subscribeTried_ = false;
    bool subscribed_ = false;
    Subscription subscription_;
};

}  // namespace kestrin::keystore::detail

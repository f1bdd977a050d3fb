// Identities and their decoded private keys, kept in the signing process only
// so that a signature costs the key operation and not a query of the store
// and the decoding of the key's PKCS#8 record. Every entry belongs to the
// store's identity generation it was read at (see KeyStore::Impl) and is
// used only while that generation lasts; OpenSSL clears a key's secret parts
// when its last holder lets it go.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "fork_handled.h"
#include "keystore.h"
#include "ossl_util.h"

namespace kestrin::keystore::detail {

// A decoded key, shared by the cache and the operations using it. The count
// is the holder's and not OpenSSL's own: whichever thread lets go last, a
// change notice's or a signer's, frees the key after every other holder's
// use of it, in a way the thread checker sees.
using SharedKey = std::shared_ptr<EVP_PKEY>;

class KeyCache {
public:
    // Reads the identity's PKCS#8 record into `der` under whatever lock the
    // store's database needs; the decoding that follows runs outside it.
    using Loader = std::function<HRESULT(std::vector<uint8_t>* der)>;
    // Reads the identity: S_OK, S_FALSE when there is none, or a failure.
    // Only an identity found is kept.
    using IdentityLoader = std::function<HRESULT(Identity* found)>;

    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // A holder of its own of the identity's key. `generation` is the store's
    // identity generation taken before anything is read.
    HRESULT Get(const Fingerprint& identity, uint64_t generation, const Loader& load, SharedKey* out);
    // A copy of the identity, read through `load` when it is not kept.
    HRESULT Find(const Fingerprint& identity, uint64_t generation, const IdentityLoader& load, Identity* out);
    // Lets go of every kept identity and key when the identities changed, so
    // that a deleted identity's key does not stay in memory until the next
    // look-up. Keys handed out stay with their holders.
    void Drop();

private:
    // Enough for every identity a user has; past it the cache starts again.
    static constexpr size_t kMaxEntries = 256;

    // With mutex_ held alone: true when entries of `generation` may be
    // kept; entries of an older generation are dropped.
    bool Current(uint64_t generation);

    // Shared by look-ups, which signers on every thread make at once; held
    // alone to keep, drop or move to another generation.
    std::shared_mutex mutex_;
    ForkHandled mutexForked_ {mutex_};
    uint64_t generation_ = 0;
    std::map<Fingerprint, SharedKey> keys_;
    std::map<Fingerprint, Identity> identities_;
};

}  // namespace kestrin::keystore::detail

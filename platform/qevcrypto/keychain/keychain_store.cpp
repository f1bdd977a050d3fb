#include "keychain_store.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "qev_fork.h"

namespace kestrin::qevcrypto::keychain {
namespace {

std::mutex s_lock;
ZELK_ForkHandled s_lockForked(s_lock);
std::shared_ptr<kestrin::keystore::KeyStore> s_store;
// Set in a forked child: the store is the parent's, its connection and its
// watch made there. The child's first use opens one of its own; objects made
// with the parent's keep it.
std::atomic<bool> s_storeInherited {false};
[[maybe_unused]] const int s_forkHandled =
    pthread_atfork(nullptr, nullptr, [] { s_storeInherited.store(true, std::memory_order_relaxed); });

}  // namespace

HRESULT ProcessStore(std::shared_ptr<kestrin::keystore::KeyStore>* out)
{
    if (out == nullptr)
        return E_POINTER;
    {
        // Let go outside the lock, before the child's own opens (where no
        // object holds it, it closes).
        std::shared_ptr<kestrin::keystore::KeyStore> inherited;
        std::lock_guard<std::mutex> lock(s_lock);
        if (s_storeInherited.exchange(false, std::memory_order_relaxed))
            inherited = std::move(s_store);
    }
    std::lock_guard<std::mutex> lock(s_lock);
    if (!s_store) {
        std::unique_ptr<kestrin::keystore::KeyStore> opened;
        // Kept and followed: it makes at most the store's own folder.
        kestrin::keystore::Options options;
        options.making = kestrin::keystore::Making::StoreFolder;
        HRESULT hr = kestrin::keystore::KeyStore::Open(options, &opened);
        if (FAILED(hr))
            return hr;
        s_store = std::move(opened);
    }
    *out = s_store;
    return S_OK;
}

void CloseProcessStore()
{
    std::shared_ptr<kestrin::keystore::KeyStore> closing;
    {
        std::lock_guard<std::mutex> lock(s_lock);
        closing = std::move(s_store);
    }
}

}  // namespace kestrin::qevcrypto::keychain

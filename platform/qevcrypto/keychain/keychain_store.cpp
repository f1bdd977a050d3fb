#include "keychain_store.h"

#include <mutex>

#include "qev_fork.h"

namespace kestrin::qevcrypto::keychain {
namespace {

std::mutex s_lock;
ZELK_ForkHandled s_lockForked(s_lock);
std::shared_ptr<kestrin::keystore::KeyStore> s_store;

}  // namespace

HRESULT ProcessStore(std::shared_ptr<kestrin::keystore::KeyStore>* out)
{
    if (out == nullptr)
        return E_POINTER;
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

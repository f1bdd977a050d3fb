#include "ossl_providers.h"

#include <openssl/provider.h>

#include <mutex>

#include "qev_fork.h"

namespace kestrin::qevcrypto::ossl {
namespace {

// No static holder: its destructor would run among the exit handlers, where
// OpenSSL may already have cleaned up (OpenSSL registers its own handler on
// first real use, which can come after this library was loaded). A provider
// still loaded at exit is OpenSSL's to free.
std::mutex s_lock;
ZELK_ForkHandled s_lockForked(s_lock);
OSSL_PROVIDER* s_legacy = nullptr;

}  // namespace

bool EnsureLegacyProvider()
{
    std::lock_guard<std::mutex> lock(s_lock);
    // Asking for the default provider first keeps it the implicit fallback it
    // is; loading the legacy one alone would switch the fallback off for
    // everybody else in the process.
    if (s_legacy == nullptr && OSSL_PROVIDER_available(nullptr, "default"))
        s_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    return s_legacy != nullptr;
}

void ReleaseProviders()
{
    std::lock_guard<std::mutex> lock(s_lock);
    if (s_legacy != nullptr)
        OSSL_PROVIDER_unload(s_legacy);
    s_legacy = nullptr;
}

}  // namespace kestrin::qevcrypto::ossl

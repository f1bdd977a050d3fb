// OpenSSL providers the crypto library needs beyond the default one.
#pragma once

namespace kestrin::qevcrypto::ossl {

// Makes the legacy algorithms (RC4, the old PKCS#12 encryptions) available in
// the default library context next to the default provider. Loaded at the
// first call after start or after a release; true when both providers are
// available.
bool EnsureLegacyProvider();

// Lets the legacy provider go: the library's last user released it, while
// OpenSSL is still up.
void ReleaseProviders();

}  // namespace kestrin::qevcrypto::ossl

/*
 * Keeps software tokens in memory: a registry maps PSE names to stores, and a store holds
 * reference-counted keys and certificates behind an optional PIN. A store has to be initialized
 * and, if it has a PIN, logged in before Add accepts objects. Clearing a store wipes its objects
 * and forgets the PIN; deleting it also makes it refuse further use by holders of a pointer. Work
 * that may run other code, such as the release of objects, is done after a store's lock has been
 * let go. StoreIdentity combines a stored key, its certificate and the issuers into a TLS client
 * identity.
 */
#include "sw_store.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "qev_results.h"

namespace kestrin::qevcrypto::swtoken {
namespace {

// The PSEs of enrolment profiles: "mem://kestrin/" + profile.
constexpr char kProfilePrefix[] = "mem://kestrin/";
// Without the terminating zero, 14 characters.
constexpr size_t kProfilePrefixLength = sizeof kProfilePrefix - 1;
// Longest chain walked above a certificate.
constexpr int kMaxPathLength = 16;

// The lock guards the map, not the stores in it, which have locks of their own. A store taken from
// the map stays alive through its shared pointer after its entry is erased.
struct Registry {
    // Not fork-handled: held around OpenSSL work of the process's own, which a child does not do (see qev_fork.h).
    std::mutex lock;
    std::map<std::string, StorePtr> stores;
};

Registry& Stores()
{
    static Registry registry;
    return registry;
}

ossl::X509Ptr Parse(const ossl::Bytes& der)
{
    const unsigned char* p = der.data();
    return ossl::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A null b matches any text; an empty b matches empty text alone.
bool SameText(const std::string& a, const char* b)
{
    return b == nullptr || a == b;
}

}  // namespace

Store::~Store()
{
    std::vector<Entry> removed;
    // No lock is needed: the last shared pointer is gone, and the objects' weak pointers can no
    // longer reach the store.
    ClearLocked(removed);
    for (Entry& e : removed)
        e.object->Object()->Release();
}

HRESULT Store::Valid()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_deleted ? E_TOKEN_NOTFOUND : S_OK;
}

HRESULT Store::Initialized()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deleted)
        return E_TOKEN_NOTFOUND;
    return m_initialized ? S_OK : E_PSE_NOPSE;
}

HRESULT Store::Initialize(const char* pin)
{
    const char* text = pin != nullptr ? pin : "";
    // Stops one past the limit, so an overlong PIN is noticed without reading all of it.
    const size_t length = strnlen(text, kMaxPinLength + 1);
    if (length > kMaxPinLength)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deleted)
        return E_TOKEN_NOTFOUND;
    if (m_initialized)
        return E_PSE_EXISTS;
    m_pin.assign(text, text + length);
    // A null or empty PIN means that no login is needed, so such a store is usable at once. With a
    // PIN it stays closed until Login.
    m_verified = m_pin.empty();
    m_initialized = true;
    return S_OK;
}

// The caller holds m_lock or is the destructor. The entries move to the caller, who still has to
// release their references.
void Store::ClearLocked(std::vector<Entry>& removed)
{
    removed.swap(m_entries);
    for (Entry& e : removed)
        e.object->Wipe();
    m_pin.clear();
    m_initialized = false;
    m_verified = false;
}

void Store::Clear()
{
    std::vector<Entry> removed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ClearLocked(removed);
    }
    // Objects are released outside the lock: a last release may reach the
    // store again through a caller's object.
    for (Entry& e : removed)
        e.object->Object()->Release();
}

void Store::Delete()
{
    // Clear takes the lock itself and the mutex is not recursive, so this call has to come before
    // the lock below.
    Clear();
    std::lock_guard<std::mutex> lock(m_lock);
    m_deleted = true;
}

bool Store::PinSet()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return !m_pin.empty();
}

HRESULT Store::Login(const char* pin)
{
    if (pin == nullptr)
        return E_INVALIDARG;
    // A PIN over the limit counts as one character too many, which matches no stored PIN because
    // Initialize refuses that length.
    const size_t length = strnlen(pin, kMaxPinLength + 1);
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deleted)
        return E_TOKEN_NOTFOUND;
    if (!m_initialized)
        return E_PSE_NOPSE;
    // Lengths are compared first, so the comparison stays within both buffers; CRYPTO_memcmp takes
    // the same time wherever the bytes differ. A wrong PIN does not end an existing login.
    if (length != m_pin.size() || CRYPTO_memcmp(pin, m_pin.data(), length) != 0)
        return E_TOKEN_PINWRONG;
    m_verified = true;
    return S_OK;
}

void Store::Logout()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A store without a PIN stays usable, as there is nothing to log in with again.
    m_verified = m_pin.empty();
}

HRESULT Store::Usable()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deleted)
        return E_TOKEN_NOTFOUND;
    if (!m_initialized)
        return E_PSE_NOPSE;
    return m_verified ? S_OK : E_PSE_NOTLOGGEDIN;
}

HRESULT Store::Add(StoredObject* object, TOKEN_OBJECT_TYPE type, const char* keyId, const char* label)
{
    // The state is checked and the entry added under one lock, so a logout or deletion cannot slip
    // in between.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deleted)
        return E_TOKEN_NOTFOUND;
    if (!m_initialized)
        return E_PSE_NOPSE;
    if (!m_verified)
        return E_PSE_NOTLOGGEDIN;
    try {
        m_entries.push_back({object, type, keyId != nullptr ? keyId : "", label != nullptr ? label : ""});
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The reference is taken after the entry is in place, so a failed push_back leaves the count
    // as it was.
    object->Object()->AddRef();
    return S_OK;
}

HRESULT Store::Remove(StoredObject* object)
{
    StoredObject* removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            // Whoever erases the entry also wipes and releases the object. A second removal finds
            // nothing and answers E_TOKEN_NOKEY.
            if (it->object == object) {
                removed = it->object;
                m_entries.erase(it);
                break;
            }
        }
    }
    if (removed == nullptr)
        return E_TOKEN_NOKEY;
    // Done after the lock is released, because Wipe may wait for a running signature and the last
    // Release destroys the object.
    removed->Wipe();
    removed->Object()->Release();
    return S_OK;
}

HRESULT Store::List(TokenObject** objects, unsigned long* count, TOKEN_OBJECT_TYPE type, const char* keyId,
                    const char* label)
{
    if (count == nullptr)
        return E_POINTER;
    // *count is the room on entry and the number of matches on return, even if fewer fitted: with
    // room for 2 and 3 matches, two objects are returned and *count is 3. A null array simply
    // counts.
    const unsigned long room = objects != nullptr ? *count : 0;
    for (unsigned long i = 0; i < room; ++i)
        objects[i] = nullptr;
    *count = 0;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_deleted)
        return E_TOKEN_NOTFOUND;
    unsigned long matching = 0;
    for (const Entry& e : m_entries) {
        // A null identifier or label matches anything. Identifiers are compared without regard to
        // case here but exactly in Find, so "AB" lists an object stored as "ab" that Find would
        // miss.
        if (e.type != type || (keyId != nullptr && strcasecmp(keyId, e.keyId.c_str()) != 0)
            || !SameText(e.label, label)) {
            continue;
        }
        if (matching < room) {
            objects[matching] = e.object->Object();
            // Each object handed out carries a reference that the caller must release.
            objects[matching]->AddRef();
        }
        ++matching;
    }
    *count = matching;
    return S_OK;
}

HRESULT Store::Find(TOKEN_OBJECT_TYPE type, const char* keyId, StoredObject** out)
{
    *out = nullptr;
    // Objects without an identifier cannot be found this way, so two of them are never taken for a
    // pair.
    if (keyId == nullptr || *keyId == '\0')
        return E_TOKEN_NOKEY;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Entry& e : m_entries) {
        if (e.type == type && e.keyId == keyId) {
            // Taken under the lock, so a removal in another thread cannot free the object before
            // the caller has it.
            e.object->Object()->AddRef();
            *out = e.object;
            return S_OK;
        }
    }
    return E_TOKEN_NOKEY;
}

// Collects the issuers of a certificate from those in the store. For a leaf issued by A, and A by
// the self-issued R, path becomes {A} and root R. If an issuer is not stored, the answer is S_OK
// with the path so far and an empty root.
HRESULT Store::Path(const ossl::Bytes& certificate, std::vector<ossl::Bytes>* path, ossl::Bytes* root)
{
    path->clear();
    root->clear();
    std::vector<std::pair<ossl::X509Ptr, const ossl::Bytes*>> candidates;
    std::vector<ossl::Bytes> ders;
    {
        // Just the bytes are copied under the lock; parsing and checking happen outside it.
        std::lock_guard<std::mutex> lock(m_lock);
        try {
            for (const Entry& e : m_entries)
                if (e.type == TOKEN_OBJECT_CERTIFICATE)
                    ders.push_back(e.object->CertificateDer());
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    try {
        for (const ossl::Bytes& der : ders) {
            ossl::X509Ptr x509 = Parse(der);
            // The pointer refers into ders, which must not change from here on.
            if (x509)
                candidates.emplace_back(std::move(x509), &der);
        }
        ossl::X509Ptr own = Parse(certificate);
        X509* current = own.get();
        // The limit also ends the walk when certificates issue each other in a circle.
        for (int depth = 0; current != nullptr && depth < kMaxPathLength; ++depth) {
            // A self-issued certificate has nothing above it. If it is the starting one, both path
            // and root stay empty.
            if (X509_check_issued(current, current) == X509_V_OK)
                break;
            X509* issuer = nullptr;
            const ossl::Bytes* issuerDer = nullptr;
            for (auto& [candidate, der] : candidates) {
                // The certificate itself is normally in the store too and is skipped as its own
                // issuer.
                if (X509_cmp(candidate.get(), current) != 0
                    && X509_check_issued(candidate.get(), current) == X509_V_OK) {
                    issuer = candidate.get();
                    issuerDer = der;
                    break;
                }
            }
            if (issuer == nullptr)
                break;
            if (X509_check_issued(issuer, issuer) == X509_V_OK) {
                *root = *issuerDer;
                break;
            }
            path->push_back(*issuerDer);
            current = issuer;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CreateMemoryPse(char** name)
{
    if (name == nullptr)
        return E_POINTER;
    *name = nullptr;
    unsigned char id[8];
    if (RAND_bytes(id, sizeof id) != 1)
        return E_FAIL;
    // sizeof counts the terminating zero: 11 bytes for the prefix and 16 hex digits for the 8
    // random bytes.
    char text[sizeof "mem://pse/" + 2 * sizeof id];
    int used = std::snprintf(text, sizeof text, "mem://pse/");
    for (unsigned char b : id)
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "%02x", b);
    Registry& registry = Stores();
    try {
        auto store = std::make_shared<Store>(std::string("toksw:") + text);
        std::lock_guard<std::mutex> lock(registry.lock);
        // A name that is already taken is reported as a failure, so two callers do not end up
        // sharing a store.
        if (!registry.stores.emplace(text, std::move(store)).second)
            return E_FAIL;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *name = strdup(text);
    if (*name == nullptr) {
        // Without its name the caller could not delete the store, so it is taken out again. The
        // registry lock was released at the end of the try block, so this call can take it.
        DeleteMemoryPse(text);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT DeleteMemoryPse(const char* name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    StorePtr store;
    {
        Registry& registry = Stores();
        std::lock_guard<std::mutex> lock(registry.lock);
        auto it = registry.stores.find(name);
        if (it == registry.stores.end())
            return E_PSE_NOTFOUND;
        store = std::move(it->second);
        registry.stores.erase(it);
    }
    // Other holders may still have the store, so it is emptied and marked as well as dropped from
    // the map. This happens outside the registry lock, because releasing objects can run other
    // code.
    store->Delete();
    return S_OK;
}

HRESULT FindStore(const char* pseName, StorePtr* out)
{
    out->reset();
    if (pseName == nullptr || *pseName == '\0')
        return E_PSE_NOTFOUND;
    Registry& registry = Stores();
    std::lock_guard<std::mutex> lock(registry.lock);
    try {
        auto it = registry.stores.find(pseName);
        if (it != registry.stores.end()) {
            *out = it->second;
            return S_OK;
        }
        // Profile stores are created at first use, so asking for one is enough to make it exist.
        // Other unknown names, and the bare prefix without a profile, are not found.
        if (std::strncmp(pseName, kProfilePrefix, kProfilePrefixLength) != 0 || pseName[kProfilePrefixLength] == '\0')
            return E_PSE_NOTFOUND;
        auto store = std::make_shared<Store>(std::string("toksw:") + pseName);
        registry.stores.emplace(pseName, store);
        *out = std::move(store);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT StoreIdentity(const char* slotName, https::ContextCredentials& into)
{
    constexpr char kScheme[] = "toksw:";
    if (slotName == nullptr || std::strncmp(slotName, kScheme, sizeof kScheme - 1) != 0)
        return E_PSE_NOTFOUND;
    StorePtr store;
    HRESULT hr = FindStore(slotName + sizeof kScheme - 1, &store);
    if (FAILED(hr))
        return hr;
    hr = store->Usable();
    if (FAILED(hr))
        return hr;
    // The first private key whose identifier a certificate shares.
    unsigned long count = 0;
    hr = store->List(nullptr, &count, TOKEN_OBJECT_PRIVATE_KEY, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    // The store may change between the two calls. If objects have gone, the spare places stay null
    // and are skipped; if some were added, just the first count are returned.
    std::vector<TokenObject*> keys(count, nullptr);
    hr = store->List(keys.data(), &count, TOKEN_OBJECT_PRIVATE_KEY, nullptr, nullptr);
    auto identity = std::make_shared<https::ClientIdentity>();
    for (TokenObject* object : keys) {
        if (object == nullptr)
            continue;
        const char* keyId = nullptr;
        StoredObject* certificate = nullptr;
        ossl::SecretBytes pkcs8;
        auto* key = static_cast<TokenObjectPrivateKey*>(object);
        // The conditions stop further work once a key is set or an error has occurred, but the
        // loop goes on so that the remaining references are released. keyId points into the object
        // and is valid until that release.
        if (SUCCEEDED(hr) && !identity->key && SUCCEEDED(key->getKeyId(&keyId))
            && SUCCEEDED(store->Find(TOKEN_OBJECT_CERTIFICATE, keyId, &certificate))) {
            std::vector<ossl::Bytes> path;
            ossl::Bytes root;
            // A reference into the certificate object, so that object is released only after Path
            // has used it.
            const ossl::Bytes& der = certificate->CertificateDer();
            identity->certificate = Parse(der);
            hr = store->Path(der, &path, &root);
            // The chain gets the intermediate issuers; a root found by Path is left out.
            for (const ossl::Bytes& issuer : path)
                if (SUCCEEDED(hr))
                    identity->chain.push_back(Parse(issuer));
            certificate->Object()->Release();
            StoredObject* stored = nullptr;
            if (SUCCEEDED(hr) && SUCCEEDED(store->Find(TOKEN_OBJECT_PRIVATE_KEY, keyId, &stored))) {
                hr = stored->KeyDer(&pkcs8);
                stored->Object()->Release();
            }
            if (SUCCEEDED(hr) && !pkcs8.empty()) {
                const unsigned char* p = pkcs8.data();
                identity->key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
            }
        }
        object->Release();
    }
    if (FAILED(hr))
        return hr;
    if (!identity->key || !identity->certificate)
        return E_TOKEN_NOKEY;
    // The caller's credentials are changed at this point and not before, so an error leaves them
    // as they were.
    into.identity = std::move(identity);
    return S_OK;
}

}  // namespace kestrin::qevcrypto::swtoken

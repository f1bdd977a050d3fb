// The "tokkeychain:" slots and their tokens: one identity of the key store,
// or all of them. A token needs no login; it offers its identities'
// certificate, private-key and public-key objects, and can be neither
// written nor initialised.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "keychain_name.h"
#include "keychain_objects.h"
#include "keychain_store.h"
#include "lib_object.h"
#include "qev_results.h"
#include "read_only_token.h"
#include "slot_schemes.h"
#include "types_values.h"
#include "zelk_hex.h"

namespace kestrin::qevcrypto::keychain {
namespace {

using kestrin::keystore::Identity;
using kestrin::keystore::KeyType;

constexpr const char* kManufacturer = "Kestrin";
constexpr const char* kProfile = "keychain";
constexpr const char* kAllLabel = "Keychain";
// The most bytes one getRandom call gives: 65536.
constexpr unsigned long kMaxRandom = 64 << 10;

// Identities that sign: RSA and EC keys.
bool Usable(const Identity& identity)
{
    return identity.keyType == KeyType::Rsa || identity.keyType == KeyType::Ec;
}

// The identity SHA-1 that a key identifier names (40 hexadecimal digits in
// either case); false for any other text.
bool KeyIdSha1(const char* keyId, Sha1* out)
{
    if (keyId == nullptr || std::strlen(keyId) != 2 * out->size())
        return false;
    for (size_t i = 0; i < out->size(); ++i) {
        // Two digits make one byte: "a" and "F" give 10 << 4 | 15, which is 0xAF. A bad digit
        // later in the text returns false with the earlier bytes already written, so `out` counts
        // only on true.
        int high = ZELK_HexDigitValue(keyId[2 * i]);
        int low = ZELK_HexDigitValue(keyId[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        (*out)[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// The identities a slot holds now; with a key identifier only the one it
// names, found by its hash instead of listing the store (every signature
// asks for its key this way).
HRESULT SlotIdentities(kestrin::keystore::KeyStore& store, const SlotName& name, const char* keyId,
                       std::vector<Identity>* out)
{
    out->clear();
    Sha1 wanted {};
    // For a slot of one identity the test stops at the first operand and `wanted` is still unset;
    // it is filled further down. In a slot of all identities, a key identifier that is no SHA-1
    // leads to the full listing, and ListObjects applies the filter.
    bool one = !name.all || KeyIdSha1(keyId, &wanted);
    if (!one) {
        std::vector<Identity> all;
        HRESULT hr = store.ListIdentities(&all);
        if (FAILED(hr))
            return hr;
        for (Identity& i : all)
            if (Usable(i))
                out->push_back(std::move(i));
        return S_OK;
    }
    if (!name.all) {
        // Another identity's key identifier gives an empty list without asking the store. Text
        // that is no SHA-1 does not end the search here; ListObjects compares it later.
        if (keyId != nullptr && KeyIdSha1(keyId, &wanted) && wanted != name.sha1)
            return S_OK;
        wanted = name.sha1;
    }
    Identity found;
    HRESULT hr = store.FindIdentity(wanted, &found);
    if (FAILED(hr))
        return hr;
    // A success code other than S_OK means that nothing was found. That, like a key of another
    // type, gives an empty list and not an error.
    if (hr == S_OK && Usable(found))
        out->push_back(std::move(found));
    return S_OK;
}

// The token of a slot. Each getObjects call asks the store again, so its objects follow identities
// that come and go, while name, label and serial stay as they were when the token was made.
class KeychainToken final : public ReadOnlyToken {
public:
    KeychainToken(StorePtr store, std::string name, SlotName parsed, std::string label, std::string serial)
        : m_store(std::move(store))
        , m_source(KeyStoreSource(m_store))
        , m_name(std::move(name))
        , m_parsed(parsed)
        , m_label(std::move(label))
        , m_serial(std::move(serial))
    {}

    const char* getType() override { return "KeychainToken"; }
    int cmp(const SecToken* other) override
    {
        // The cast is needed because getTokenName is not const. The result only tells equal (0)
        // from different (1) and gives no order; a null token or one without a name counts as
        // different.
        auto* o = const_cast<SecToken*>(other);
        const char* name = nullptr;
        if (o == nullptr || o->getTokenName(&name) < 0 || name == nullptr)
            return 1;
        return m_name == name ? 0 : 1;
    }
    HRESULT print(char**, const char*, PRINT_CTX*) override { return E_NOTIMPL; }

    HRESULT isValid() override { return S_OK; }
    HRESULT getTokenProfile(const char** profile) override { return Text(kProfile, profile); }
    HRESULT getTokenName(const char** name) override { return Text(m_name.c_str(), name); }
    HRESULT getTokenLabel(const char** label) override { return Text(m_label.c_str(), label); }
    HRESULT getSerialNumber(const char** serial) override { return Text(m_serial.c_str(), serial); }
    HRESULT getP11TokenInfo(CK_TOKEN_INFO* info) override
    {
        if (info == nullptr)
            return E_POINTER;
        // Fields not set below stay zero, but PKCS #11 text fields are padded with blanks and have
        // no terminator, so each of them is filled explicitly.
        std::memset(info, 0, sizeof *info);
        BlankPadded(info->label, m_label);
        BlankPadded(info->manufacturerID, kManufacturer);
        BlankPadded(info->model, kProfile);
        BlankPadded(info->serialNumber, m_serial);
        std::memset(info->utcTime, ' ', sizeof info->utcTime);
        // The flags must agree with the methods: no login flag because getCardPIN hands out no
        // PIN, CKF_RNG because getRandom works, and write protection together with zero read-write
        // sessions.
        info->flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED | CKF_RNG;
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulMaxRwSessionCount = 0;
        info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        return S_OK;
    }
    // The key store needs no login.
    HRESULT getCardPIN(TokenPIN** out) override
    {
        // Success with a null PIN means that there is none, so a caller has to test the pointer as
        // well as the result.
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        return S_OK;
    }
    HRESULT getPINs(TokenPIN**, unsigned long* count) override
    {
        if (count == nullptr)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT getObjects(TokenObject** objects, unsigned long* count, TOKEN_OBJECT_TYPE type, const char* keyId,
                       const char* label) override
    {
        if (count == nullptr)
            return E_POINTER;
        std::vector<Identity> identities;
        // The key identifier is used twice: here to narrow the lookup, and in ListObjects as a
        // filter together with the label.
        HRESULT hr = SlotIdentities(*m_store, m_parsed, keyId, &identities);
        std::vector<IdentityPtr> infos;
        for (const Identity& identity : identities) {
            // Stops at once when the lookup failed or an earlier identity could not be converted;
            // a partial list is never passed on.
            if (FAILED(hr))
                break;
            IdentityPtr info;
            hr = MakeIdentity(identity, &info);
            if (SUCCEEDED(hr))
                infos.push_back(std::move(info));
        }
        if (FAILED(hr)) {
            // *count is still the caller's room here and must be read before it is zeroed. With
            // room for 4, all four entries become null, so a caller that releases its array after
            // an error finds no stray pointers.
            const unsigned long room = objects != nullptr ? *count : 0;
            for (unsigned long i = 0; i < room; ++i)
                objects[i] = nullptr;
            *count = 0;
            return hr;
        }
        return ListObjects(m_source, infos, objects, count, type, keyId, label);
    }
    HRESULT getRandom(unsigned char* buffer, unsigned long length) override
    {
        if (buffer == nullptr || length > kMaxRandom)
            return E_INVALIDARG;
        if (length == 0)
            return S_OK;
        // The limit checked above keeps the length within int, so the cast cannot change it.
        return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? S_OK : E_FAIL;
    }

private:
    const GUID& Iid() const override { return IID_SecToken; }

    // Must stay declared before m_source: members are initialised in this order, and m_source is
    // made from this member after the constructor's parameter has been moved away.
    StorePtr m_store;
    SourcePtr m_source;
    const std::string m_name;
    const SlotName m_parsed;
    const std::string m_label;
    const std::string m_serial;
};

// A slot makes its token on the first getToken and hands out the same one until releaseToken. It
// opens even when its identity is missing; that shows only in tokenInserted and getToken.
class KeychainSlot final : public LibObject<SecSlot> {
public:
    KeychainSlot(StorePtr store, std::string name, SlotName parsed)
        : m_store(std::move(store)), m_name(std::move(name)), m_parsed(parsed)
    {}

    const char* getType() override { return "KeychainSlot"; }
    int cmp(const SecSlot* other) override
    {
        auto* o = const_cast<SecSlot*>(other);
        const char* name = nullptr;
        if (o == nullptr || o->getSlotName(&name) < 0 || name == nullptr)
            return 1;
        return m_name == name ? 0 : 1;
    }
    HRESULT print(char**, const char*, PRINT_CTX*) override { return E_NOTIMPL; }

    HRESULT tokenInserted() override
    {
        // The slot of all identities counts as holding a token even when the store has none, and
        // the store is not asked.
        if (m_parsed.all)
            return S_OK;
        Identity identity;
        HRESULT hr = m_store->FindIdentity(m_parsed.sha1, &identity);
        if (FAILED(hr))
            return hr;
        return hr == S_OK && Usable(identity) ? S_OK : E_TOKEN_NOTFOUND;
    }
    HRESULT getP11SlotInfo(CK_SLOT_INFO* info) override
    {
        if (info == nullptr)
            return E_POINTER;
        std::memset(info, 0, sizeof *info);
        BlankPadded(info->slotDescription, m_name);
        BlankPadded(info->manufacturerID, kManufacturer);
        // A store error also shows as an absent token here; the call itself still succeeds.
        info->flags = tokenInserted() == S_OK ? CKF_TOKEN_PRESENT : 0;
        return S_OK;
    }
    HRESULT getSlotName(const char** name) override
    {
        if (name == nullptr)
            return E_POINTER;
        *name = m_name.c_str();
        return S_OK;
    }
    HRESULT getToken(SecToken** out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        // Held while the token is made as well, so two threads asking at once cannot create two
        // tokens.
        std::lock_guard<std::mutex> lock(m_tokenLock);
        if (m_token == nullptr) {
            HRESULT hr = MakeToken(&m_token);
            if (FAILED(hr))
                return hr;
        } else if (!m_parsed.all) {
            // The kept token can outlast its identity, so a single-identity slot looks again
            // before handing it out. On failure the slot keeps the token, and a later call works
            // once the identity is back. MakeToken does the same check for a new token.
            HRESULT hr = tokenInserted();
            if (FAILED(hr))
                return hr;
        }
        // This reference is the caller's; the one from MakeToken stays with the slot.
        m_token->AddRef();
        *out = m_token;
        return S_OK;
    }
    HRESULT releaseToken() override
    {
        std::lock_guard<std::mutex> lock(m_tokenLock);
        if (m_token == nullptr)
            return S_FALSE;
        // Only the slot's own reference goes, so callers keep the tokens they hold. The next
        // getToken makes a new one, with label and serial read afresh.
        m_token->Release();
        m_token = nullptr;
        return S_OK;
    }

private:
    ~KeychainSlot() override
    {
        if (m_token != nullptr)
            m_token->Release();
    }
    const GUID& Iid() const override { return IID_SecSlot; }

    HRESULT MakeToken(SecToken** out)
    {
        // These defaults serve the slot of all identities: a fixed label and an empty serial. A
        // single identity replaces them with its print name and its certificate's serial number.
        std::string label = kAllLabel;
        std::string serial;
        if (!m_parsed.all) {
            Identity identity;
            HRESULT hr = m_store->FindIdentity(m_parsed.sha1, &identity);
            if (FAILED(hr))
                return hr;
            // A missing identity and one whose key is neither RSA nor EC give the same answer, as
            // in tokenInserted.
            if (hr != S_OK || !Usable(identity))
                return E_TOKEN_NOTFOUND;
            label = identity.printName;
            hr = SerialText(identity.certificate, &serial);
            if (FAILED(hr))
                return hr;
        }
        try {
            *out = new KeychainToken(m_store, m_name, m_parsed, std::move(label), std::move(serial));
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    static HRESULT SerialText(const std::vector<uint8_t>& der, std::string* out);

    StorePtr m_store;
    const std::string m_name;
    const SlotName m_parsed;
    // Not fork-handled: held around OpenSSL work of the process's own, which a child does not do (see qev_fork.h).
    std::mutex m_tokenLock;
    SecToken* m_token = nullptr;  // one reference while the slot holds its token
};

HRESULT KeychainSlot::SerialText(const std::vector<uint8_t>& der, std::string* out)
{
    Certificate* certificate = nullptr;
    HRESULT hr = values::CertificateFromDer(der.data(), der.size(), &certificate);
    if (FAILED(hr))
        return hr;
    // The serial belongs to the certificate object, so its text must be made before the Release
    // below. Catching the exception here lets that Release run when memory is short.
    const OctetString* serial = certificate->getSerialNumber();
    try {
        *out = serial != nullptr ? HexLower(serial->data, serial->length) : std::string();
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    certificate->Release();
    return hr;
}

HRESULT OpenScheme(const char* name, SecSlot** out)
{
    return OpenKeychainSlot(name, out);
}

// Constructed during static initialisation, which ties the prefix to OpenScheme before any slot is
// asked for by name.
SlotScheme s_scheme("tokkeychain:", &OpenScheme);

}  // namespace

HRESULT OpenKeychainSlot(const char* name, SecSlot** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (name == nullptr)
        return E_INVALIDARG;
    // The name is parsed before the store is fetched, so a malformed one fails without touching
    // it. The identity is not looked up here.
    SlotName parsed;
    HRESULT hr = ParseSlotName(name, &parsed);
    if (FAILED(hr))
        return hr;
    StorePtr store;
    hr = ProcessStore(&store);
    if (FAILED(hr))
        return hr;
    // Copying the name can throw as well as the allocation, and no exception may leave through the
    // HRESULT interface.
    try {
        *out = new KeychainSlot(std::move(store), name, parsed);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace kestrin::qevcrypto::keychain

/*
 * Keeps a token's key and certificates across restarts and mirrors them into an in-memory PSE. An
 * enrolment enters through UpdateToken, which takes over the identity, refills the in-memory PSE
 * and writes a PKCS#12 value to the policy store, sealed with a password held apart in the key
 * store. A login tries the opposite path first: LoginFromStore reads that value, Load opens it and
 * installs the result, and the base class's login is a fallback. The value is useless without its
 * password, so a LoadFault separates a value to keep until the password is back from one to erase.
 */
#include "token_kv_persistent.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "../core/zelkpse.h"
#include "keystore.h"
#include "qev_pse.h"
#include "qev_random.h"
#include "zelk_module.h"
#include "zelk_policy_client.h"
#include "zelk_refusal.h"
#include "zelk_timeapi.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

// Each pointer is filled in through the CLoadAPI object declared after it. Users cast it with
// ZELK_ApiCast and test the result for null, so a library that did not load fails the single
// operation and not the whole service.
API_COMMON* s_baseCore = nullptr;
CLoadAPI s_loadBaseCore("zelkbase", ZELKBASE_CORE_API, &s_baseCore);
API_COMMON* s_libraryPse = nullptr;
CLoadAPI s_loadLibraryPse(nullptr, "SEC_PSE_1", &s_libraryPse);
API_COMMON* s_random = nullptr;
CLoadAPI s_loadRandom(nullptr, SEC_RANDOM_API, &s_random);

constexpr char kCachePath[] = "PSECache";
constexpr char kFriendlyName[] = "Hearthgate";
// Service and account together name the password item. Changing either one orphans identities
// already stored: Load would no longer find their password and would report PasswordMissing.
constexpr char kPasswordService[] = "QEV Hearthgate";
constexpr char kPasswordAccount[] = "hgt";
// Given to both the private key and its own certificate in the in-memory PSE, which is what ties
// the two together; root and CA certificates are written without an id.
constexpr char kKeyId[] = "01";
constexpr uint64_t kPasswordLength = 32;
// Longest stored password taken.
constexpr size_t kMaxPasswordLength = 1024;

const SEC_TYPE_TABLE* Types(unsigned int index)
{
    return SEC_TypeTable(fptr__common_types, index);
}

template <class T>
void FreeValue(unsigned int index, T* value)
{
    const SEC_TYPE_TABLE* table = Types(index);
    if (value != nullptr && table != nullptr)
        table->free(value);
}

const SEC_PSE_LIBRARY_TABLE* LibraryPse()
{
    return static_cast<const SEC_PSE_LIBRARY_TABLE*>(ZELK_ApiCast<SEC_PSE_TABLE>(s_libraryPse));
}

// Needs NUL-terminated text from the sec_ allocator, as the length to wipe comes from strlen.
// OPENSSL_cleanse is used because a plain memset just before a free may be optimised away.
void Burn(char* text)
{
    if (text != nullptr) {
        OPENSSL_cleanse(text, std::strlen(text));
        sec_free(text);
    }
}

// Appends a copy (a reference) of `cert` unless an equal one is listed.
void AddOnce(SET_OF_Certificate** list, const Certificate* cert)
{
    const SEC_TYPE_TABLE* certs = Types(SEC_TYPE_Certificate);
    const SEC_TYPE_TABLE* nodes = Types(SEC_TYPE_SET_OF_Certificate);
    if (cert == nullptr || certs == nullptr || nodes == nullptr)
        return;
    // `tail` points at the link to fill, not at a node, so an empty list needs no special case:
    // the first certificate is written straight into `*list`. Order of insertion is kept, which
    // Serialize and Load depend on.
    SET_OF_Certificate** tail = list;
    for (; *tail != nullptr; tail = &(*tail)->next)
        if (certs->compare((*tail)->element, cert) == 0)
            return;
    void* node = nullptr;
    if (FAILED(nodes->new_node(&node)) || node == nullptr)
        return;
    auto* added = static_cast<SET_OF_Certificate*>(node);
    void* copy = nullptr;
    certs->copy(cert, &copy);
    added->element = static_cast<Certificate*>(copy);
    added->next = nullptr;
    *tail = added;
}

// Returns an empty pointer on failure, so callers test only the pointer and need no separate
// result code.
std::unique_ptr<kestrin::keystore::KeyStore> OpenKeyStore()
{
    std::unique_ptr<kestrin::keystore::KeyStore> store;
    kestrin::keystore::Options options;
    options.making = kestrin::keystore::Making::StoreFolder;
    if (FAILED(kestrin::keystore::KeyStore::Open(options, &store)))
        store.reset();
    return store;
}

}  // namespace

CToken_KVPersistent::CToken_KVPersistent()
{
    const SEC_PSE_LIBRARY_TABLE* pse = LibraryPse();
    char* name = nullptr;
    // Without the library or a name, m_memPSE stays empty, and the destructor takes that as the
    // sign that there is no PSE to delete.
    if (pse != nullptr && SUCCEEDED(pse->qev_create_memory_PSE(&name)) && name != nullptr) {
        m_memPSE = name;
        sec_free(name);
    }
}

CToken_KVPersistent::~CToken_KVPersistent()
{
    const SEC_PSE_LIBRARY_TABLE* pse = LibraryPse();
    if (pse != nullptr && !m_memPSE.IsEmpty())
        pse->qev_delete_memory_PSE(m_memPSE);
}

IGUIModelToken_Type CToken_KVPersistent::GetTokenType()
{
    return static_cast<IGUIModelToken_Type>(3);
}

void CToken_KVPersistent::ScheduleStartTasks(bool autoEnroll)
{
    // Only the low byte counts: a setting of 1 gives 1 and leaves the scheduling to the base
    // class, while 256 (0x100) gives 0 and takes the path below.
    const unsigned stored = m_policy ? m_policy->GetDWORD(POL::KESTRIN::PROFILE::AUTO_ENROLL) & 0xFF : 0;
    SECTRACE_FormatLn(nullptr, 3, "CToken_KVPersistent: AutoEnroll: %i", static_cast<int>(stored));
    if (stored != 0) {
        CToken_KV::ScheduleStartTasks(autoEnroll);
        return;
    }
    // Both are due at once and the login from the store runs first: it is
    // queued first and due at the start of time, the auto-enrolment after it
    // and due now, whenever the scheduler's worker looks.
    AddTask("CToken_KVPersistent::LoginFromStore",
            static_cast<int (CToken_KV::*)()>(&CToken_KVPersistent::LoginFromStoreTask), 0, 0);
    if (autoEnroll)
        ScheduleAutoEnroll(0, TIME_UNIT_MILLISECONDS);
}

int CToken_KVPersistent::LoginImpl(ICredUI* dialog, bool loginAs, const wchar_t* user)
{
    // This attempt also refreshes m_passwordAway whenever it finds a stored value, so the test
    // below judges the present state of the key store and not that of an earlier login.
    if (SUCCEEDED(LoginFromStore()))
        return S_OK;
    // An identity the user set up by hand comes from no enrolment: one
    // enrolled now would replace it for good.
    if (m_passwordAway)
        return E_FAIL;
    return CToken_KV::LoginImpl(dialog, loginAs, user);
}

// Drops only the four identity members. The name in m_memPSE stays, because the same in-memory PSE
// is filled again by the next identity.
void CToken_KVPersistent::ClearIdentity()
{
    m_key.Free();
    m_cert.Free();
    m_caCerts.Free();
    m_rootCert.Free();
}

int CToken_KVPersistent::Logout(ICredUI* dialog)
{
    int rc = CToken_KV::Logout(dialog);
    // A failed logout keeps the identity. After a successful one this method leaves the stored
    // value and its password item alone, so a later LoginFromStore can bring the same identity
    // back.
    if (SUCCEEDED(rc))
        ClearIdentity();
    return rc;
}

HRESULT CToken_KVPersistent::UpdateToken(const KeyInfo* key, const Certificate* cert, const SET_OF_Certificate* caCerts,
                                         const Certificate* rootCert)
{
    // The base class goes first: if it refuses the identity, the members, the in-memory PSE and
    // the stored value all stay as they were.
    HRESULT hr = CToken_KV::UpdateToken(key, cert, caCerts, rootCert);
    if (FAILED(hr))
        return hr;
    // The old members are released before the new ones are copied, so `key` and `caCerts` must not
    // be this object's own m_key and m_caCerts.
    ClearIdentity();
    AuxCpy(key, &m_key);
    m_cert = const_cast<Certificate*>(cert);
    AuxCpy(caCerts, &m_caCerts);
    m_rootCert = const_cast<Certificate*>(rootCert);
    SecToken* memory = nullptr;
    // UpdateMemPSE writes from the members, not from the arguments, so they must be set by now.
    // `memory` may stay null; UpdateMemPSE then returns an error that is ignored here, and the
    // enrolment goes on.
    CreateMemPSE(m_memPSE, &memory);
    UpdateMemPSE(memory);
    if (memory != nullptr)
        memory->Release();
    // Every new enrolment comes with a new storage password.
    DeleteStoredPKCS12Password();
    // Serialize finds no password item after the deletion and makes a new one. If it fails, the
    // null `p12` makes SetPSEToRegistry write an empty value, so no older identity remains whose
    // password is gone. The method still returns the base class's result: an identity that could
    // not be saved is in use for this run.
    OctetString* p12 = nullptr;
    if (FAILED(Serialize(m_key, m_cert, m_caCerts, m_rootCert, &p12)))
        p12 = nullptr;
    SetPSEToRegistry(p12);
    FreeValue(SEC_TYPE_OctetString, p12);
    return hr;
}

HRESULT CToken_KVPersistent::LoginFromStore()
{
    // Load, reached through this call, has already installed the identity when it succeeds. On
    // failure none of the steps below runs, so scheduled tasks and session are not touched here.
    HRESULT hr = GetPSEFromRegistry();
    if (FAILED(hr))
        return hr;
    m_cancelRequested = false;
    ClearScheduledTasks(true);
    RegisterOwnCerts(false);
    RefreshModel();
    ConfigureScheduledTasks(1);
    DeleteSession(0);
    return S_OK;
}

int CToken_KVPersistent::LoginFromStoreTask()
{
    // Behind the verb gate like every login: never beside a running one.
    if (FAILED(DoVerbBegin(nullptr)))
        return 0;
    HRESULT hr = LoginFromStore();
    DoVerbEnd(nullptr);
    return hr;
}

HRESULT CToken_KVPersistent::GetMemPSE(char** name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    return String_Copy(m_memPSE, name);
}

HRESULT CToken_KVPersistent::GetPersistanceKey(char** key)
{
    if (key == nullptr)
        return E_INVALIDARG;
    *key = nullptr;
    const char* path = m_policy ? m_policy->GetPath() : nullptr;
    std::string name(path != nullptr ? path : "");
    // Turns the profile path into a flat name for the value: "/Users/Local" becomes
    // "_users_local". Paths that differ only in case therefore share one value. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& c : name)
        c = c == '/' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return String_Copy(name.c_str(), key);
}

// Returns S_OK with a null `*token` when there is no slot or token of that name, so callers must
// test the pointer and not the result. A token that is returned belongs to the caller, who
// releases it.
HRESULT CToken_KVPersistent::CreateMemPSE(const char* name, SecToken** token)
{
    if (token == nullptr)
        return E_INVALIDARG;
    *token = nullptr;
    StringT<char> slotName("toksw:");
    slotName.Append(name);
    SecSlot* slot = nullptr;
    ZELKPSE::getSlot(&slot, slotName);
    if (slot == nullptr)
        return S_OK;
    SecToken* memory = nullptr;
    slot->getToken(&memory);
    slot->Release();
    if (memory == nullptr)
        return S_OK;
    // Empties a PSE filled by an earlier identity, so that old and new objects never mix. The
    // state is then asked again instead of assumed: if the deletion did not take effect, the
    // initialisation below is skipped.
    if (memory->isValid() == S_OK && memory->isInitialized() == S_OK)
        memory->deleteToken();
    if (memory->isValid() == S_OK && memory->isInitialized() != S_OK) {
        ProfileInfo* info = nullptr;
        if (SUCCEEDED(memory->getInitInfo(nullptr, &info)) && info != nullptr) {
            if (info->pin1 != nullptr) {
                char* empty = static_cast<char*>(sec_calloc(1, 1));
                // The old pinValue is freed only once its replacement is allocated, so running out
                // of memory leaves `info` whole for initToken and delInitInfo.
                if (empty != nullptr) {
                    sec_free(info->pin1->pinValue);
                    info->pin1->pinValue = empty;
                }
            }
            memory->initToken(info);
            memory->delInitInfo(&info);
        }
    }
    *token = memory;
    return S_OK;
}

HRESULT CToken_KVPersistent::UpdateMemPSE(SecToken* token)
{
    if (token == nullptr)
        return E_INVALIDARG;
    HRESULT hr = token->createPrivateKeyObj(nullptr, m_key, kKeyId, "SKnew", 0);
    if (m_cert) {
        StringT<char> label;
        if (static_cast<Certificate*>(m_cert)->getSubjectCommonName(&label) != S_OK || label.IsEmpty())
            label = "unknown";
        hr = token->createCertificateObj(nullptr, m_cert, kKeyId, label);
    }
    if (m_rootCert)
        hr = token->createCertificateObj(nullptr, m_rootCert, nullptr, "root certificate");
    const SEC_TYPE_TABLE* certs = Types(SEC_TYPE_Certificate);
    for (const SET_OF_Certificate* node = m_caCerts; node != nullptr && certs != nullptr; node = node->next) {
        // The CA list may also contain the own or the root certificate. Both were written above
        // under their own labels, so they are skipped to avoid duplicates.
        if (certs->compare(node->element, m_cert) == 0 || certs->compare(node->element, m_rootCert) == 0)
            continue;
        hr = token->createCertificateObj(nullptr, node->element, nullptr, "ca certificate");
    }
    return hr;
}

HRESULT CToken_KVPersistent::Serialize(const KeyInfo* key, const Certificate* cert, const SET_OF_Certificate* caCerts,
                                       const Certificate* rootCert, OctetString** p12)
{
    if (p12 == nullptr)
        return E_INVALIDARG;
    *p12 = nullptr;
    const auto* core = ZELK_ApiCast<ZELKBASE_CORE_TABLE>(s_baseCore);
    if (key == nullptr || cert == nullptr || core == nullptr || core->aux_create_pkcs12 == nullptr)
        return E_FAIL;
    // Without the key store's password nothing is stored: the value must
    // never open without it.
    char* password = nullptr;
    HRESULT hr = GetPKCS12Password(&password);
    if (FAILED(hr))
        return E_FAIL;
    KeyInfo* publicKey = nullptr;
    if (const_cast<Certificate*>(cert)->getPublicKeyInfo(&publicKey) != S_OK)
        publicKey = nullptr;
    KeyInfo* privateKey = nullptr;
    // KeyPair takes non-const pointers, so the key goes in as a private copy, which is freed below
    // together with the public key.
    AuxCpy(key, &privateKey);
    KeyPair pair {publicKey, privateKey};
    SET_OF_Certificate* list = nullptr;
    // The order is the format: own certificate first, CA certificates next, root last. Load tells
    // them apart by position alone, so a change here needs the same change there. A self-signed
    // certificate that is also the root is listed once, and Load then reports no root.
    AddOnce(&list, cert);
    for (const SET_OF_Certificate* node = caCerts; node != nullptr; node = node->next)
        AddOnce(&list, node->element);
    AddOnce(&list, rootCert);
    hr = core->aux_create_pkcs12(kFriendlyName, &pair, list, password, p12);
    Burn(password);
    FreeValue(SEC_TYPE_SET_OF_Certificate, list);
    FreeValue(SEC_TYPE_KeyInfo, publicKey);
    FreeValue(SEC_TYPE_KeyInfo, privateKey);
    if (FAILED(hr) || *p12 == nullptr) {
        SECTRACE_WriteLn(nullptr, 1, "Can not encode hearthgate pkcs#12");
        // No value was produced that needs this password, so its item is not left behind.
        DeleteStoredPKCS12Password();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CToken_KVPersistent::Load(OctetString* p12, LoadFault* fault)
{
    *fault = LoadFault::None;
    const auto* core = ZELK_ApiCast<ZELKBASE_CORE_TABLE>(s_baseCore);
    if (p12 == nullptr || core == nullptr || core->aux_open_pkcs12 == nullptr)
        return E_FAIL;
    // A key store without the item is no sign that the value is bad: it may
    // be another session's store, or one made anew while the user's is away.
    char* password = nullptr;
    // `make` is false because a freshly made password could never open an existing value; it would
    // only hide that the right one is missing.
    HRESULT hr = ReadPKCS12Password(&password, false);
    // Compared with S_OK and not tested with FAILED, because S_FALSE, the answer for a missing
    // item, counts as success. Every other result, such as a stored password that is refused for
    // its length, becomes NoAnswer, and the value is kept.
    if (hr != S_OK) {
        *fault = hr == S_FALSE ? LoadFault::PasswordMissing : LoadFault::NoAnswer;
        return E_FAIL;
    }
    AuxPtr<KeyPair> pair;
    AuxPtr<SET_OF_Certificate> list;
    hr = core->aux_open_pkcs12(p12, password, &pair, &list);
    Burn(password);
    // A value that opens but lacks a certificate or the private key is treated like one that did
    // not open.
    if (SUCCEEDED(hr) && (!list || !pair || pair->privateKey == nullptr))
        hr = E_FAIL;
    if (FAILED(hr)) {
        SECTRACE_WriteLn(nullptr, 1, "Can not decode hearthgate pkcs#12 from registry");
        // Only the password item is deleted here. Erasing the value itself is left to
        // GetPSEFromRegistry, which acts on NotOpened.
        DeleteStoredPKCS12Password();
        *fault = LoadFault::NotOpened;
        return hr;
    }
    // The stored certificate is checked before anything is installed.
    Certificate* own = list->element;
    // Leaves `fault` at None, so GetPSEFromRegistry erases a value whose certificate is no longer
    // accepted without reporting a fault to the user.
    if (!IsValidCert(own, 0))
        return E_FAIL;
    AuxPtr<SET_OF_Certificate> chain;
    const SET_OF_Certificate* last = list;
    while (last->next != nullptr)
        last = last->next;
    // Everything between the first and the last entry is the chain. With own, CA1, CA2 and root
    // listed, the chain is CA1 and CA2; with own and root it is empty; with own alone `last` is
    // still the first entry and the root is null.
    for (const SET_OF_Certificate* node = list->next; node != nullptr && node != last; node = node->next)
        AddOnce(&chain, node->element);
    Certificate* root = last != static_cast<const SET_OF_Certificate*>(list) ? last->element : nullptr;
    // Calls the base class by name on purpose. This class's override would delete the password and
    // store the identity again, though it has just been read from the store.
    hr = CToken_KV::UpdateToken(pair->privateKey, own, chain, root);
    if (FAILED(hr))
        return hr;
    ClearIdentity();
    AuxCpy(static_cast<const KeyInfo*>(pair->privateKey), &m_key);
    m_cert = own;
    m_caCerts.Attach(chain.Detach());
    m_rootCert = root;
    RefreshPCI();
    SecToken* memory = nullptr;
    CreateMemPSE(m_memPSE, &memory);
    UpdateMemPSE(memory);
    if (memory != nullptr)
        memory->Release();
    return hr;
}

// For callers that do not need the reason of a failure. Load's effects stay the same: a value that
// does not open still costs the password item.
HRESULT CToken_KVPersistent::DeSerialize(OctetString* p12)
{
    LoadFault fault = LoadFault::None;
    return Load(p12, &fault);
}

HRESULT CToken_KVPersistent::GetPSEFromRegistry()
{
    CComPtr<CComIID<ZELK_IPolicy, &IID_ZELK_IPolicy>> cache;
    char* key = nullptr;
    if (FAILED(ZELK_PolOpen(kCachePath, &cache)) || !cache || FAILED(GetPersistanceKey(&key)))
        return E_FAIL;
    StringT<char> name(key);
    sec_free(key);
    AuxPtr<OctetString> value;
    // A length of zero counts as no value, because erasing is done by writing an empty value, both
    // below and in SetPSEToRegistry.
    if (cache->GetBinary(name, &value) < 0 || !value || value->length == 0) {
        SECTRACE_FormatLn("psesvc", 3, "No persistent pse in registry found for profile %s", GetProfileName());
        return E_FAIL;
    }
    LoadFault fault = LoadFault::None;
    HRESULT hr = Load(value, &fault);
    OPENSSL_cleanse(value->data, value->length);
    // Set anew on each attempt that found a value, so the block on enrolling in LoginImpl ends as
    // soon as the password item is back.
    m_passwordAway = fault == LoadFault::PasswordMissing;
    if (SUCCEEDED(hr)) {
        // After a good load the next fault is news again and will be reported.
        m_toldFault = false;
        return S_OK;
    }
    // A key store that cannot answer now, or that lacks the item, leaves the
    // stored identity alone.
    if (fault == LoadFault::NoAnswer || fault == LoadFault::PasswordMissing) {
        SayStoredIdentityFault(fault);
        return E_FAIL;
    }
    SECTRACE_FormatLn(nullptr, 3, "Delete registry stored pse for profile %s", GetProfileName());
    OctetString empty {0, nullptr};
    cache->SetBinary(name, &empty);
    if (fault == LoadFault::NotOpened)
        SayStoredIdentityFault(fault);
    return E_FAIL;
}

void CToken_KVPersistent::SayStoredIdentityFault(LoadFault fault)
{
    // The order of the two tests matters: NoAnswer returns before the exchange, so it does not use
    // up the one message. The atomic exchange lets just one of several threads speak.
    if (fault == LoadFault::NoAnswer || m_toldFault.exchange(true))
        return;
    std::string store;
    // The text is put after "the key store" in the messages, so the fallback reads "the key store
    // of this user", while a known path appears in quotes.
    if (FAILED(kestrin::keystore::KeyStore::DefaultPath(&store)))
        store = "of this user";
    else
        store = "\"" + store + "\"";
    // No one may be reading the service's trace: said on standard error and
    // in the system log.
    ZELK_RefusalsToLog toLog;
    // The other branch serves every remaining fault and says that value and password were deleted,
    // so a caller must have erased both before coming here with NotOpened.
    if (fault == LoadFault::PasswordMissing)
        ZELK_SayStartRefusal(
            "the local HTTPS API is not served: the key store %s has no password item \"%s\" \"%s\", which opens "
            "the server identity stored under \"%s\" in settings.plist; the stored identity is kept as it is. "
            "Put back the key store that holds the item (the one in use when the identity was stored) and start "
            "KestrinClient again, or set up the local HTTPS API anew",
            store.c_str(), kPasswordService, kPasswordAccount, kCachePath);
    else
        ZELK_SayStartRefusal(
            "the local HTTPS API's server identity stored under \"%s\" in settings.plist does not open with the "
            "password item \"%s\" \"%s\" of the key store %s (a wrong password or damaged data): both were "
            "deleted; the identity is enrolled anew where an enrolment server is set, otherwise set up the local "
            "HTTPS API anew",
            kCachePath, kPasswordService, kPasswordAccount, store.c_str());
}

HRESULT CToken_KVPersistent::SetPSEToRegistry(OctetString* p12)
{
    CComPtr<CComIID<ZELK_IPolicy, &IID_ZELK_IPolicy>> cache;
    char* key = nullptr;
    // GetPersistanceKey comes last in the chain, so no early return leaves an allocated key
    // behind. The bytes are wiped on this path too: after the call `p12` holds no usable data,
    // whatever the result.
    if (FAILED(ZELK_PolOpen(kCachePath, &cache)) || !cache || FAILED(GetPersistanceKey(&key))) {
        if (p12 != nullptr && p12->data != nullptr)
            OPENSSL_cleanse(p12->data, p12->length);
        return E_FAIL;
    }
    OctetString empty {0, nullptr};
    HRESULT hr = cache->SetBinary(key, p12 != nullptr ? p12 : &empty);
    sec_free(key);
    if (p12 != nullptr && p12->data != nullptr)
        OPENSSL_cleanse(p12->data, p12->length);
    return hr;
}

HRESULT CToken_KVPersistent::GetPKCS12Password(char** password)
{
    const HRESULT hr = ReadPKCS12Password(password, true);
    // S_FALSE would pass a SUCCEEDED test although no password was returned, so it becomes a real
    // error for callers such as Serialize.
    return hr == S_FALSE ? E_FAIL : hr;
}

HRESULT CToken_KVPersistent::ReadPKCS12Password(char** password, bool make)
{
    if (password == nullptr)
        return E_INVALIDARG;
    *password = nullptr;
    std::unique_ptr<kestrin::keystore::KeyStore> store = OpenKeyStore();
    if (!store)
        return E_FAIL;
    kestrin::keystore::SecretBytes stored;
    HRESULT hr = store->GetPassword(kPasswordService, kPasswordAccount, &stored);
    if (hr == S_OK) {
        SECTRACE_WriteLn("zelk", 4, "Stored PKCS#12 password used from keychain");
        // A stored value that is no text is refused.
        if (stored.empty() || stored.size() > kMaxPasswordLength
            || std::memchr(stored.data(), 0, stored.size()) != nullptr)
            return E_FAIL;
        // One byte more than the stored size, for the terminator: a password of 32 characters
        // takes 33 bytes. The caller wipes and frees the copy, as Serialize and Load do with Burn.
        char* copy = static_cast<char*>(sec_malloc(stored.size() + 1));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        std::memcpy(copy, stored.data(), stored.size());
        copy[stored.size()] = '\0';
        *password = copy;
        return S_OK;
    }
    // Only a password that is not there is made anew.
    if (hr != S_FALSE)
        return E_FAIL;
    if (!make)
        return S_FALSE;
    const auto* random = ZELK_ApiCast<SEC_RANDOM_TABLE>(s_random);
    char* text = nullptr;
    if (random == nullptr || FAILED(random->random(1, kPasswordLength, SEC_RANDOM_TEXT, &text)) || text == nullptr)
        return E_FAIL;
    // The new password is handed out only after the key store has accepted it. Otherwise a value
    // could be sealed with a password that is lost at the next restart. Exactly kPasswordLength
    // bytes are stored, without the terminator.
    hr = store->SetPassword(kPasswordService, kPasswordAccount,
                            {reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(kPasswordLength)});
    if (FAILED(hr)) {
        SECTRACE_FormatLn(nullptr, 1, "Can not store hearthgate password in keychain, error %0x",
                          static_cast<unsigned>(hr));
        Burn(text);
        return E_FAIL;
    }
    *password = text;
    return S_OK;
}

HRESULT CToken_KVPersistent::DeleteStoredPKCS12Password()
{
    std::unique_ptr<kestrin::keystore::KeyStore> store = OpenKeyStore();
    // The result is traced and returned, but the callers in this class go on regardless. If the
    // item survives, the next GetPKCS12Password finds it and uses it again instead of making a new
    // one.
    HRESULT hr = store ? store->DeletePassword(kPasswordService, kPasswordAccount) : E_FAIL;
    SECTRACE_FormatLn(nullptr, 1, "Delete pkcs12 password item in keychain with return code %0x",
                      static_cast<unsigned>(hr));
    return hr;
}

}  // namespace ZELK::PSESVC

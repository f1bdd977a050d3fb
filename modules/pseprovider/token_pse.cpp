/*
 * Fills a PSE from one slot of the "secpse" module. Token::New binds the module's function table,
 * creates the object and calls Init, which gets the slot and its token, reads the certificate
 * objects, drops issuers and turns what is left into the own list. Init assembles all this in a
 * fresh TokenContents and publishes it in one step at the end, so a failure on the way leaves the
 * earlier contents in place.
 */
#include "token_pse.h"

#include <vector>

#include "qev_fork.h"
#include "zelk_module.h"

namespace ZELK::ZELKPSE {
namespace {

API_COMMON* fptr__pse = nullptr;
CUnloadAPI s_unloadPse(&fptr__pse);
std::mutex s_bindLock;
ZELK_ForkHandled s_bindLockForked(s_bindLock);

// More certificate objects than any token holds: a count beyond it is not believed.
constexpr unsigned long kMaxObjects = 100000;

// The token's certificate objects with their certificates; only the entries
// the token returned, objects without a certificate left out.
class CertificateObjects {
public:
    // Each entry holds one reference to its object and one to its certificate. A dropped entry has
    // lost only the first, which is why both are tested separately.
    ~CertificateObjects()
    {
        for (Entry& e : m_entries) {
            if (e.object != nullptr)
                e.object->Release();
            if (e.certificate != nullptr)
                e.certificate->Release();
        }
    }

    HRESULT Read(SecToken* token)
    {
        unsigned long count = 0;
        // The first call passes no array and only asks for the count; the second fills an array of
        // that size.
        HRESULT hr = token->getObjects(nullptr, &count, TOKEN_OBJECT_CERTIFICATE, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        if (count == 0)
            return S_OK;
        if (count > kMaxObjects)
            return E_FAIL;
        std::vector<TokenObject*> objects(count, nullptr);
        unsigned long returned = count;
        hr = token->getObjects(objects.data(), &returned, TOKEN_OBJECT_CERTIFICATE, nullptr, nullptr);
        if (FAILED(hr)) {
            // The array started out all null, so any pointer in it now came from the failed call
            // and is released here.
            for (TokenObject* object : objects)
                if (object != nullptr)
                    object->Release();
            return hr;
        }
        // The loop covers the whole array, not just the returned part. With count 5 and returned
        // 3, entries 3 and 4 are released if set, and the test of i comes first so that
        // getCertPath is not called on them.
        for (unsigned long i = 0; i < count; ++i) {
            auto* object = static_cast<TokenObjectCertificate*>(objects[i]);
            if (object == nullptr)
                continue;
            Certificate* certificate = nullptr;
            if (i >= returned || FAILED(object->getCertPath(&certificate, nullptr, nullptr))
                || certificate == nullptr) {
                object->Release();
                continue;
            }
            m_entries.push_back({object, certificate});
        }
        return S_OK;
    }

    // Authority certificates go when the token has an end-entity one; then
    // every certificate that issued another of the token goes.
    void SelectEndEntities()
    {
        // When the token holds authority certificates alone, this stays false and the first pass
        // removes nothing.
        bool anyEndEntity = false;
        for (Entry& e : m_entries)
            anyEndEntity = anyEndEntity || e.certificate->isAuthority() == 0;
        if (anyEndEntity)
            for (Entry& e : m_entries)
                if (e.certificate->isAuthority() != 0)
                    Drop(e);
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].object == nullptr)
                continue;
            for (size_t j = 0; j < m_entries.size(); ++j) {
                if (i != j
                    && SameValue(SEC_TYPE_DName, m_entries[i].certificate->getSubject(),
                                 m_entries[j].certificate->getIssuer())) {
                    Drop(m_entries[i]);
                    break;
                }
            }
        }
    }

    struct Entry {
        TokenObjectCertificate* object;
        Certificate* certificate;
    };
    const std::vector<Entry>& Entries() const { return m_entries; }

private:
    static void Drop(Entry& e)
    {
        // The certificate is kept: SelectEndEntities still compares its issuer, and the destructor
        // releases it.
        if (e.object != nullptr)
            e.object->Release();
        e.object = nullptr;
    }

    std::vector<Entry> m_entries;
};

// The own certificate of one object, put at the front of the list.
void AddOwn(SecToken* token, TokenObjectCertificate* object, OwnList& own)
{
    // An object without a key identifier is left out of the own list.
    const char* keyId = nullptr;
    if (FAILED(object->getKeyId(&keyId)) || keyId == nullptr)
        return;
    Certificate* certificate = nullptr;
    SEQUENCE_OF_Certificate* path = nullptr;
    Certificate* pathEnd = nullptr;
    // The result code is not looked at; a null certificate is what tells that there is nothing to
    // add.
    object->getCertPath(&certificate, &path, &pathEnd);
    // Frees the path on every way out; the record below only borrows it.
    Owned<SEQUENCE_OF_Certificate, SEC_TYPE_SEQUENCE_OF_Certificate> pathHolder(path);
    Owned<SEQUENCE_OF_AlgId, SEC_TYPE_SEQUENCE_OF_AlgId> algorithms;
    if (certificate != nullptr) {
        object->getSigAlgs(algorithms.out());
        const char* label = nullptr;
        const char* serial = nullptr;
        const char* tokenName = nullptr;
        token->getTokenLabel(&label);
        token->getSerialNumber(&serial);
        token->getTokenName(&tokenName);
        // The record only borrows its pointers: the path and the algorithms go with their holders
        // and the certificate is released below. The list therefore gets a copy and never the
        // record itself.
        PersonalCertificateInfo record {};
        record.tokenName = const_cast<char*>(tokenName);
        record.keyId = const_cast<char*>(keyId);
        record.serialNumber = const_cast<char*>(serial);
        record.label = const_cast<char*>(label);
        record.certificate = certificate;
        record.path = path;
        record.pathEnd = pathEnd;
        record.sigAlgs = algorithms.get();
        // The list leaves its holder while new_node changes the head through the cursor. If the
        // copy or the node fails, the old list is put back by the reset below. Objects A, B, C end
        // up in the list as C, B, A.
        SET_OF_PersonalCertificateInfo* head = own.release();
        SET_OF_PersonalCertificateInfo** cursor = &head;
        // The new node goes in front of the old head.
        const SEC_TYPE_TABLE* infos = TypeTable(SEC_TYPE_PersonalCertificateInfo);
        const SEC_TYPE_TABLE* nodes = TypeTable(SEC_TYPE_SET_OF_PersonalCertificateInfo);
        void* copy = nullptr;
        if (infos != nullptr && nodes != nullptr && SUCCEEDED(infos->copy(&record, &copy)) && copy != nullptr) {
            if (SUCCEEDED(nodes->new_node(reinterpret_cast<void**>(cursor))))
                head->element = static_cast<PersonalCertificateInfo*>(copy);
            else
                infos->free(copy);
        }
        own.reset(head);
    }
    if (pathEnd != nullptr)
        pathEnd->Release();
    if (certificate != nullptr)
        certificate->Release();
}

}  // namespace

HRESULT ZELK_GetAPI_SEC_PSE()
{
    // The lock lets one thread bind while others wait and then find the table set.
    std::lock_guard<std::mutex> lock(s_bindLock);
    if (fptr__pse != nullptr)
        return S_OK;
    return ZELK_GetAPI("secpse", "SEC_PSE_1", &fptr__pse);
}

HRESULT sec_pse_getSlot(SecSlot** out, const char* name)
{
    // Gives E_FAIL until ZELK_GetAPI_SEC_PSE has bound the table; New does that before it calls
    // Init.
    const auto* table = ZELK_ApiCast<SEC_PSE_TABLE>(fptr__pse);
    if (table == nullptr || table->getSlot == nullptr)
        return E_FAIL;
    return table->getSlot(out, name);
}

HRESULT Token::New(const char* name, PSE** out)
{
    if (out == nullptr)
        return E_PSE_NOARG;
    *out = nullptr;
    HRESULT hr = ZELK_GetAPI_SEC_PSE();
    if (FAILED(hr))
        return hr;
    CComObject<Token>* pse = nullptr;
    hr = CComObject<Token>::CreateInstance(&pse);
    if (FAILED(hr))
        return hr;
    // CreateInstance returns an object with no references. This one is passed to the caller on
    // success; on failure, giving it up destroys the object.
    pse->AddRef();
    hr = pse->Init(name, false);
    if (FAILED(hr)) {
        pse->Release();
        return hr;
    }
    *out = pse;
    return S_OK;
}

HRESULT Token::Init(const char* name, bool reopen)
{
    // The snapshot supplies the slot to use again; new values go only into `fresh`.
    std::shared_ptr<const TokenContents> current = Contents();
    auto fresh = std::make_shared<TokenContents>();
    if (!current->slot || reopen) {
        HRESULT hr = sec_pse_getSlot(&fresh->slot, name);
        if (FAILED(hr))
            return hr;
        if (!fresh->slot)
            return E_PSE_NOTFOUND;
    } else {
        // The slot already held is used again, and `name` plays no part.
        fresh->slot = static_cast<SecSlot*>(current->slot);
    }
    HRESULT hr = fresh->slot->getToken(&fresh->token);
    if (FAILED(hr))
        return hr;
    // A slot that reports success but gives no token is not an error: the contents are replaced by
    // ones with the slot and an empty own list.
    if (fresh->token) {
        CertificateObjects objects;
        // Certificates that cannot be read do not fail Init either; the token is then published
        // without own certificates.
        if (SUCCEEDED(objects.Read(fresh->token))) {
            objects.SelectEndEntities();
            OwnList own;
            for (const auto& entry : objects.Entries())
                if (entry.object != nullptr)
                    AddOwn(fresh->token, entry.object, own);
            fresh->own.reset(own.release());
        }
    }
    SetContents(std::move(fresh));
    return S_OK;
}

}  // namespace ZELK::ZELKPSE

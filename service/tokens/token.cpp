/*
 * Carries out what the token kinds have in common: it holds the crypto library's token object,
 * turns its certificates into own-certificate records, and routes signing, decryption and verbs to
 * the object concerned. Init comes first, since it sets the token, name and model that the other
 * methods rely on. RefreshPCI reads and filters the certificates and swaps in a new record list.
 * GetPCI, GetOwnCert and HaveCerts read that list under the same lock, m_cs, and RegisterOwnCerts,
 * RefreshModel and ShowCert work on the copies or references these hand out. The policy handle has
 * a lock of its own, m_csPolicy.
 */
#include "token.h"

#include "../core/zelkpse_lists.h"
#include "../model/model_certs.h"
#include "../model/model_owncerts.h"
#include "zelk_alloc.h"
#include "zelk_policy_client.h"
#include "zelk_strings.h"

namespace ZELK::PSESVC {
namespace {

// More certificate objects than any token carries: a count beyond it is a
// faulty answer, not a reason to allocate.
constexpr unsigned long kMaxCertificateObjects = 4096;

const SEC_TYPE_TABLE* Types(unsigned int index)
{
    return SEC_TypeTable(fptr__common_types, index);
}

// A missing name or type table counts as "not the same", so a certificate without a readable name
// never causes another one to be dropped.
bool SameName(const DName* a, const DName* b)
{
    const SEC_TYPE_TABLE* names = Types(SEC_TYPE_DName);
    return a != nullptr && b != nullptr && names != nullptr && names->compare != nullptr && names->compare(a, b) == 0;
}

// The certificate objects of a token, each with its certificate (NULL when
// it has none or it does not decode); releases what it holds.
class CertificateObjects {
public:
    ~CertificateObjects()
    {
        for (unsigned long i = 0; i < m_count; ++i) {
            Drop(i);
            if (m_certs[i] != nullptr)
                m_certs[i]->Release();
        }
        sec_free(m_objects);
        sec_free(m_certs);
    }

    // Asks for the count first and then fetches into arrays of that size. A token without
    // certificates is a success with Count() 0.
    HRESULT Read(SecToken* token)
    {
        unsigned long count = 0;
        HRESULT hr = token->getObjects(nullptr, &count, TOKEN_OBJECT_CERTIFICATE, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        if (count == 0)
            return S_OK;
        if (count > kMaxCertificateObjects)
            return E_FAIL;
        // Zeroed memory matters: entries that the second call does not fill stay null, and Held
        // and the destructor rely on that.
        m_objects = static_cast<TokenObject**>(sec_calloc(count, sizeof(TokenObject*)));
        m_certs = static_cast<Certificate**>(sec_calloc(count, sizeof(Certificate*)));
        if (m_objects == nullptr || m_certs == nullptr)
            return E_OUTOFMEMORY;
        // The second call gets its own counter, so m_count keeps the allocated size even if the
        // token now reports a different number.
        unsigned long room = count;
        hr = token->getObjects(m_objects, &room, TOKEN_OBJECT_CERTIFICATE, nullptr, nullptr);
        // Set before the result is checked, so the destructor also releases objects that a failing
        // call had already stored.
        m_count = count;
        if (FAILED(hr))
            return hr;
        // The result is ignored on purpose of the null check: an object whose certificate cannot
        // be read keeps a null entry, and Held then leaves it out.
        for (unsigned long i = 0; i < m_count; ++i)
            if (m_objects[i] != nullptr)
                Object(i)->getCertPath(&m_certs[i], nullptr, nullptr);
        return S_OK;
    }

    unsigned long Count() const { return m_count; }
    bool Held(unsigned long i) const { return m_objects[i] != nullptr && m_certs[i] != nullptr; }
    TokenObjectCertificate* Object(unsigned long i) const { return static_cast<TokenObjectCertificate*>(m_objects[i]); }
    Certificate* Cert(unsigned long i) const { return m_certs[i]; }
    // Gives up the object but keeps its certificate, which SelectOwnCertificates still needs as
    // evidence of who issued what. The null entry makes Held false and keeps the destructor from
    // releasing the object twice.
    void Drop(unsigned long i)
    {
        if (m_objects[i] != nullptr)
            m_objects[i]->Release();
        m_objects[i] = nullptr;
    }

private:
    TokenObject** m_objects = nullptr;
    Certificate** m_certs = nullptr;
    unsigned long m_count = 0;
};

// Certificates that issued another certificate of the token are no own
// certificates; nor are authorities beside end-entity certificates.
void SelectOwnCertificates(CertificateObjects& objects)
{
    bool endEntity = false;
    for (unsigned long i = 0; i < objects.Count(); ++i)
        if (objects.Held(i) && objects.Cert(i)->isAuthority() == 0)
            endEntity = true;
    // With a user certificate, its sub CA and a root on the token, this pass leaves just the user
    // certificate. With nothing but authorities it is skipped, and the issuer check below decides
    // alone.
    if (endEntity)
        for (unsigned long i = 0; i < objects.Count(); ++i)
            if (objects.Held(i) && objects.Cert(i)->isAuthority() != 0)
                objects.Drop(i);
    for (unsigned long i = 0; i < objects.Count(); ++i) {
        if (!objects.Held(i))
            continue;
        for (unsigned long j = 0; j < objects.Count(); ++j) {
            // The comparison with itself is left out, or a self-signed certificate would count as
            // its own issuer and be dropped. Certificate j may belong to an object already
            // dropped. Example: with only a root and a sub CA it issued, the root is dropped
            // because the sub CA names it as issuer, and the sub CA stays.
            if (j != i && objects.Cert(j) != nullptr
                && SameName(objects.Cert(j)->getIssuer(), objects.Cert(i)->getSubject())) {
                objects.Drop(i);
                break;
            }
        }
    }
}

}  // namespace

// During destruction a virtual call reaches this class's own ClearScheduledTasks, not an override
// in a derived kind. It runs first, while the token and model are still held.
CToken::~CToken()
{
    ClearScheduledTasks();
    m_certificates.Free();
    m_token.Free();
    if (m_model != nullptr)
        static_cast<IGUIModelToken*>(m_model)->Release();
}

// The base has no kind of its own and answers 0; Init passes the answer of the derived kind to the
// model.
IGUIModelToken_Type CToken::GetTokenType()
{
    return static_cast<IGUIModelToken_Type>(0);
}

HRESULT CToken::Init(SecToken* token, CModelToken* model, const char* name)
{
    m_token = token;
    // The new model is referenced before the old one is released, so calling Init again with the
    // same model cannot destroy it in between.
    if (model != nullptr)
        static_cast<IGUIModelToken*>(model)->AddRef();
    if (m_model != nullptr)
        static_cast<IGUIModelToken*>(m_model)->Release();
    m_model = model;
    m_name = name;
    // The type and the verbs go to the model before the certificates are read, so the model has
    // them even if RefreshPCI fails and Init returns that error.
    if (m_model != nullptr)
        m_model->SetTokenType(GetTokenType());
    InitVerbs(m_model != nullptr ? static_cast<CGUIModelVerbs*>(m_model) : nullptr);
    return RefreshPCI();
}

// Builds the new list completely before touching the current one, so the early error returns leave
// the old records in place. Without a token object the new list is empty and replaces the old one.
HRESULT CToken::RefreshPCI()
{
    SET_OF_PersonalCertificateInfo* fresh = nullptr;
    if (m_token) {
        CertificateObjects objects;
        // A token that cannot list its objects (a card pulled meanwhile)
        // keeps the records it had.
        HRESULT hr = objects.Read(m_token);
        if (FAILED(hr))
            return hr;
        SelectOwnCertificates(objects);
        const SEC_TYPE_TABLE* infos = Types(SEC_TYPE_PersonalCertificateInfo);
        const SEC_TYPE_TABLE* nodes = Types(SEC_TYPE_SET_OF_PersonalCertificateInfo);
        const SEC_TYPE_TABLE* sequences = Types(SEC_TYPE_SEQUENCE_OF_Certificate);
        const SEC_TYPE_TABLE* algs = Types(SEC_TYPE_SEQUENCE_OF_AlgId);
        if (infos == nullptr || nodes == nullptr || sequences == nullptr || algs == nullptr)
            return E_FAIL;
        const char* label = nullptr;
        const char* serial = nullptr;
        const char* tokenName = nullptr;
        m_token->getTokenLabel(&label);
        m_token->getSerialNumber(&serial);
        m_token->getTokenName(&tokenName);
        for (unsigned long i = 0; i < objects.Count(); ++i) {
            if (!objects.Held(i))
                continue;
            const char* keyId = nullptr;
            // The key identifier is what Sign and Decrypt use to find the private key, so a
            // certificate without one gets no record.
            if (FAILED(objects.Object(i)->getKeyId(&keyId)) || keyId == nullptr || *keyId == '\0')
                continue;
            Certificate* cert = nullptr;
            SEQUENCE_OF_Certificate* path = nullptr;
            Certificate* pathEnd = nullptr;
            objects.Object(i)->getCertPath(&cert, &path, &pathEnd);
            SEQUENCE_OF_AlgId* sigAlgs = nullptr;
            if (cert != nullptr)
                objects.Object(i)->getSigAlgs(&sigAlgs);
            if (cert != nullptr) {
                // The record only borrows these pointers and lives on the stack. It has to be
                // copied before the path, algorithms and certificates are released at the end of
                // the loop body.
                PersonalCertificateInfo record {};
                record.tokenName = const_cast<char*>(tokenName);
                record.keyId = const_cast<char*>(keyId);
                record.serialNumber = const_cast<char*>(serial);
                record.label = const_cast<char*>(label);
                record.certificate = cert;
                record.path = path;
                record.pathEnd = pathEnd;
                record.sigAlgs = sigAlgs;
                void* copy = nullptr;
                if (SUCCEEDED(infos->copy(&record, &copy)) && copy != nullptr) {
                    // The new node goes in front of the current head, so the list runs backwards:
                    // objects A and B give the list B, A, and GetOwnCert then returns the
                    // certificate of B. If no node can be made, the copy is freed and the list
                    // stays as it was.
                    SET_OF_PersonalCertificateInfo* head = fresh;
                    if (SUCCEEDED(nodes->new_node(reinterpret_cast<void**>(&head)))) {
                        head->element = static_cast<PersonalCertificateInfo*>(copy);
                        head->flag = 1;
                        fresh = head;
                    } else {
                        infos->free(copy);
                    }
                }
            }
            if (sigAlgs != nullptr)
                algs->free(sigAlgs);
            if (path != nullptr)
                sequences->free(path);
            if (pathEnd != nullptr)
                pathEnd->Release();
            if (cert != nullptr)
                cert->Release();
        }
    }
    // Declared outside the locked block so that the old records are freed after the lock is gone;
    // only the exchange of the two pointers happens under it.
    AuxPtr<SET_OF_PersonalCertificateInfo> old;
    {
        CriticalCodeSection lock(&m_cs);
        old.Attach(m_certificates.Detach());
        m_certificates.Attach(fresh);
    }
    return S_OK;
}

// Opens the policy once and keeps it; later calls find the handle and return S_OK. The path comes
// from the virtual GetPolicyPath, so a derived kind can open a different one.
HRESULT CToken::OpenPolicy()
{
    CriticalCodeSection lock(&m_csPolicy);
    if (m_policy)
        return S_OK;
    return ZELK_PolOpen(GetPolicyPath(), &m_policy);
}

// Works only after OpenPolicy has succeeded; without a policy or a signal it returns E_FAIL.
HRESULT CToken::WatchPolicy(ZELK::ISignal* signal, bool watch)
{
    ZELK_IPolicy_Internal* store = nullptr;
    {
        CriticalCodeSection lock(&m_csPolicy);
        if (signal == nullptr || !m_policy
            || FAILED(m_policy->QueryInterface(IID_ZELK_IPolicy_Internal, reinterpret_cast<void**>(&store))))
            return E_FAIL;
    }
    // Called outside the lock; the reference obtained by QueryInterface keeps the store alive
    // meanwhile.
    const HRESULT hr = watch ? store->AddSignal(signal) : store->RemoveSignal(signal);
    store->Release();
    return hr;
}

const char* CToken::GetPolicyPath()
{
    return POL::COMMON::REG_PATH;
}

HRESULT CToken::GetToken(SecToken** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!m_token)
        return E_FAIL;
    m_token->AddRef();
    *out = m_token;
    return S_OK;
}

// Compares with the name given to Init. If either name is null the answer is false.
bool CToken::IsInReader(const char* name)
{
    const char* own = m_name;
    return name != nullptr && own != nullptr && String_Compare(own, name) == 0;
}

// The caller owns the copies and frees the list. If a copy fails midway, the nodes appended so far
// remain in it, so it needs freeing after an error too.
HRESULT CToken::GetPCI(SET_OF_PersonalCertificateInfo** list)
{
    if (list == nullptr)
        return E_POINTER;
    SET_OF_PersonalCertificateInfo** cursor = ListTail(list);
    CriticalCodeSection lock(&m_cs);
    for (SET_OF_PersonalCertificateInfo* node = m_certificates; node != nullptr; node = node->next) {
        if (node->element == nullptr)
            continue;
        // AppendInfo moves the cursor on to the next free place, so the old position is saved to
        // reach the new node and copy its flag.
        SET_OF_PersonalCertificateInfo** at = cursor;
        HRESULT hr = AppendInfo(cursor, node->element);
        if (FAILED(hr))
            return hr;
        (*at)->flag = node->flag;
    }
    return S_OK;
}

HRESULT CToken::GetOwnCert(Certificate** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    CriticalCodeSection lock(&m_cs);
    SET_OF_PersonalCertificateInfo* first = m_certificates;
    // S_FALSE passes the SUCCEEDED test although the output is null, so callers have to compare
    // with S_OK as ShowCert does.
    if (first == nullptr || first->element == nullptr || first->element->certificate == nullptr)
        return S_FALSE;
    first->element->certificate->AddRef();
    *out = first->element->certificate;
    return S_OK;
}

bool CToken::HaveCerts()
{
    CriticalCodeSection lock(&m_cs);
    SET_OF_PersonalCertificateInfo* first = m_certificates;
    return first != nullptr && first->element != nullptr && first->element->certificate != nullptr;
}

HRESULT CToken::RegisterOwnCerts(bool disabled)
{
    CModelOwnCerts* certs = nullptr;
    if (FAILED(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs)) || certs == nullptr)
        return E_FAIL;
    // Removing the entries of this slot first keeps a repeated call from listing certificates
    // twice, and clears the slot when the token has none left.
    certs->DelCertsBySlot(m_name);
    SET_OF_PersonalCertificateInfo* list = nullptr;
    // Works on a copy, so m_cs is not held while the model is being called.
    GetPCI(&list);
    for (SET_OF_PersonalCertificateInfo* node = list; node != nullptr; node = node->next)
        certs->AddCert(node->element, m_name, nullptr, disabled);
    FreeList(SEC_TYPE_SET_OF_PersonalCertificateInfo, list);
    static_cast<IGUIModelOwnCerts*>(certs)->Release();
    return S_OK;
}

HRESULT CToken::RefreshModel()
{
    CModelOwnCerts* certs = nullptr;
    // A missing certificate model is no error here: there is nothing to refresh. RegisterOwnCerts
    // reports the same case as E_FAIL.
    if (FAILED(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs)) || certs == nullptr)
        return S_OK;
    SET_OF_PersonalCertificateInfo* list = nullptr;
    GetPCI(&list);
    for (SET_OF_PersonalCertificateInfo* node = list; node != nullptr; node = node->next)
        if (node->element != nullptr)
            certs->Refresh(node->element->tokenName);
    FreeList(SEC_TYPE_SET_OF_PersonalCertificateInfo, list);
    static_cast<IGUIModelOwnCerts*>(certs)->Release();
    return S_OK;
}

int CToken::ShowCert(ICredUI* dialog)
{
    if (dialog == nullptr)
        return S_FALSE;
    Certificate* cert = nullptr;
    if (GetOwnCert(&cert) != S_OK)
        return S_FALSE;
    CModelCert* model = nullptr;
    HRESULT hr = CModelCert::New(cert, &model);
    // The reference from GetOwnCert is given back before the result is checked, so the error
    // return below cannot leak it.
    cert->Release();
    // A call that succeeds but yields no model becomes E_FAIL, so success is never returned
    // without a certificate having been shown.
    if (FAILED(hr) || model == nullptr)
        return FAILED(hr) ? hr : E_FAIL;
    dialog->GuiShowCert(static_cast<IGUIModelCert*>(model));
    static_cast<IGUIModelCert*>(model)->Release();
    return S_OK;
}

HRESULT CToken::GetTokenUrl(const char** url)
{
    if (url == nullptr)
        return E_POINTER;
    *url = nullptr;
    if (!m_token)
        return E_FAIL;
    return m_token->getTokenName(url);
}

namespace {

// The one private key of that identifier, with a reference.
HRESULT FindPrivateKey(SecToken* token, const char* keyId, TokenObjectPrivateKey** key)
{
    *key = nullptr;
    if (token == nullptr)
        return E_FAIL;
    TokenObject* object = nullptr;
    // Room for one object is offered, and the count that comes back must again be 1. With 0 or 2
    // the function fails with E_TOKEN_OPFAILED, so a key is never chosen among several. Each
    // failing path releases an object that was handed out anyway.
    unsigned long count = 1;
    HRESULT hr = token->getObjects(&object, &count, TOKEN_OBJECT_PRIVATE_KEY, keyId, nullptr);
    if (FAILED(hr)) {
        if (object != nullptr)
            object->Release();
        return hr;
    }
    if (count != 1 || object == nullptr) {
        if (object != nullptr)
            object->Release();
        return E_TOKEN_OPFAILED;
    }
    *key = static_cast<TokenObjectPrivateKey*>(object);
    return S_OK;
}

}  // namespace

// Looks the key up anew for each operation and releases it afterwards whatever the result. On a
// failed look-up no key is held, so the early return has nothing to release.
HRESULT CToken::Sign(const char* keyId, const AlgId* algorithm, bool flag, const unsigned char* in,
                     unsigned long inLength, unsigned char* out, unsigned long* outLength, SECAttribute* attributes)
{
    TokenObjectPrivateKey* key = nullptr;
    HRESULT hr = FindPrivateKey(m_token, keyId, &key);
    if (FAILED(hr))
        return hr;
    hr = key->sign(algorithm, flag ? 1 : 0, in, inLength, out, outLength, attributes);
    key->Release();
    return hr;
}

// Follows the same steps as Sign, with the key's decrypt in place of sign.
HRESULT CToken::Decrypt(const char* keyId, const AlgId* algorithm, const unsigned char* in, unsigned long inLength,
                        unsigned char* out, unsigned long* outLength, SECAttribute* attributes)
{
    TokenObjectPrivateKey* key = nullptr;
    HRESULT hr = FindPrivateKey(m_token, keyId, &key);
    if (FAILED(hr))
        return hr;
    hr = key->decrypt(algorithm, in, inLength, out, outLength, attributes);
    key->Release();
    return hr;
}

HRESULT CToken::GetVerbByReason(IGUIVerb_Reason reason, IGUIVerb** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    if (reason == IGUIVerb_Reason_Reauth)
        return GetVerbByName("verb.reauth", out);
    if (NeedLogin())
        return GetVerbByName("verb.login", out);
    // Success without a verb: the caller must set its pointer to null beforehand to recognise this
    // case, as DoVerbByReason does.
    return S_OK;
}

HRESULT CToken::DoVerbByReason(IGUIVerb_Reason reason)
{
    IGUIVerb* verb = nullptr;
    // A failed look-up and "no verb due" both end as S_FALSE; other results come from running the
    // verb.
    if (FAILED(GetVerbByReason(reason, &verb)) || verb == nullptr)
        return S_FALSE;
    HRESULT hr = DoVerb(verb);
    verb->Release();
    return hr;
}

HRESULT CToken::DoVerbByName(const char* name)
{
    return DoVerbByName(this, name);
}

// Takes any CVerbHost, not just a token. The reference from the look-up is held until DoVerb has
// returned.
HRESULT CToken::DoVerbByName(CVerbHost* host, const char* name)
{
    IGUIVerb* verb = nullptr;
    if (host == nullptr || FAILED(host->GetVerbByName(name, &verb)) || verb == nullptr)
        return S_FALSE;
    HRESULT hr = host->DoVerb(verb);
    verb->Release();
    return hr;
}

// Hands out the host's own array without adding references, so the caller must neither free it nor
// release its entries.
HRESULT CToken::GetVerbs(unsigned long* count, IGUIVerb*** verbs)
{
    if (count == nullptr || verbs == nullptr)
        return E_INVALIDARG;
    *count = static_cast<unsigned long>(VerbCount());
    *verbs = Verbs();
    return S_OK;
}

bool CToken::NeedLogin()
{
    if (!m_token)
        return false;
    TokenPIN* pin = nullptr;
    if (FAILED(m_token->getCardPIN(&pin)) || pin == nullptr)
        return false;
    bool need = pin->isVerified() != 0;
    pin->Release();
    return need;
}

HRESULT CToken::GetTokenModel(CModelToken** out)
{
    // A token that was initialised without a model also answers E_INVALIDARG, and leaves the
    // output untouched.
    if (out == nullptr || m_model == nullptr)
        return E_INVALIDARG;
    static_cast<IGUIModelToken*>(m_model)->AddRef();
    *out = m_model;
    return S_OK;
}

HRESULT CToken::UiUpdateProfile(ICredUI* dialog)
{
    if (dialog == nullptr)
        return S_FALSE;
    // The cast to IGUIModelToken has to come before the address becomes a number, since no
    // base-class adjustment is possible afterwards. No reference is added for the dialog.
    dialog->GuiUpdate(ICredUI::GUIITEM_ITEM, nullptr,
                      reinterpret_cast<unsigned long>(static_cast<IGUIModelToken*>(m_model)));
    return S_OK;
}

// Either output may be null if it is not wanted. With a PIN the result is S_OK even if a detail
// could not be read; the name is then null and the count keeps its preset -1 unless getPINcnt
// writes another value.
HRESULT CToken::TokenPIN_GetInfo(TokenPIN* pin, wchar_t** name, int* count)
{
    if (pin == nullptr)
        return E_FAIL;
    if (name != nullptr) {
        *name = nullptr;
        const char* text = nullptr;
        if (SUCCEEDED(pin->getName(&text)) && text != nullptr)
            String_Copy(text, name);
    }
    if (count != nullptr) {
        *count = -1;
        pin->getPINcnt(count);
    }
    return S_OK;
}

}  // namespace ZELK::PSESVC

/*
 * Keeps the rows of personal credentials that tokens offer and sets the verbs of those tokens by
 * login state. A credential enters through AddCert, which looks for an equal PCI, makes a row with
 * the token's verbs and puts it in the active or the disabled container; removal visits both. The
 * containers are singletons and guard their elements with their critical section, which is not
 * held while a token is asked for anything. Refresh touches no row: it finds the token by name and
 * writes the states of its verbs. Rows handed out carry a reference that the caller releases.
 */
#include "model_owncerts.h"

#include "../tokens/token.h"
#include "model_text.h"
#include "qev_time.h"
#include "zelk_class.h"
#include "zelk_module.h"

namespace ZELK::PSESVC {
namespace {

API_COMMON* s_secTime = nullptr;
CLoadAPI s_loadSecTime(nullptr, SEC_TIME_API, &s_secTime);

CZELK_CLASS s_ownCerts("zelk", "zelk.model.owncerts", &CSingletonFactoryImpl<CModelOwnCerts>::New);
CZELK_CLASS s_disabledCerts("zelk", "zelk.model.disabledcerts", &CSingletonFactoryImpl<CModelDisabledCerts>::New);

const SEC_TYPE_TABLE* PciType()
{
    return SEC_TypeTable(fptr__common_types, SEC_TYPE_PersonalCertificateInfo);
}

// The kind line of a slot, by its prefix without case.
const char* SlotKindText(const char* slot)
{
    const struct {
        const char* prefix;
        const char* key;
    } kinds[] = {
        {"toksw:mem://kestrin/", "TOKEN_TYPE_KESTRIN"},
        {"tokcapi", "TOKEN_TYPE_CAPI"},
        {"tokkeychain", "TOKEN_TYPE_KEYCHAIN"},
        {"secpcsc", "TOKEN_TYPE_PKCS11"},
    };
    // The first matching prefix decides and anything may follow it: "TOKCAPI:x" answers the text
    // of TOKEN_TYPE_CAPI. With no match RefreshItemInfo gets null and leaves the second line
    // empty.
    for (const auto& kind : kinds)
        if (String_StartsWithNoCase(slot, kind.prefix))
            return CModel::GetText(kind.key, nullptr);
    return nullptr;
}

// Seconds of a certificate time text; false when it does not read.
bool TimeSeconds(const char* text, int64_t* seconds)
{
    auto* time = ZELK_ApiCast<SEC_TIME_TABLE>(s_secTime);
    return time != nullptr && text != nullptr && SUCCEEDED(time->to_seconds(text, seconds));
}

// Whether "verb.logout" has something to end on the token: keychain and
// smart-card tokens log out their PIN object, and one without (an identity of
// the key store, which needs no login) has none; profiles log out on their own.
bool CanLogOut(CToken* token)
{
    const IGUIModelToken_Type type = token->GetTokenType();
    if (type != TOKEN_TYPE_KEYCHAIN && type != TOKEN_TYPE_SMARTCARD)
        return true;
    SecToken* object = nullptr;
    if (FAILED(token->GetToken(&object)) || object == nullptr)
        return false;
    TokenPIN* pin = nullptr;
    const bool hasPin = SUCCEEDED(object->getCardPIN(&pin)) && pin != nullptr;
    if (pin != nullptr)
        pin->Release();
    object->Release();
    return hasPin;
}

IGUIModelOwnCert* AsInterface(CModelOwnCert* item)
{
    return item;
}

}  // namespace

HRESULT CModelOwnCert::New(const PersonalCertificateInfo* pci, const char* slot, CModelOwnCert** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CComObject<CModelOwnCert>* item = nullptr;
    HRESULT hr = CComObject<CModelOwnCert>::CreateInstance(&item);
    if (FAILED(hr))
        return hr;
    // CreateInstance gives an object without a reference. Taking one here means that the Release
    // after a failed copy destroys it, and on success the same reference passes to the caller.
    AsInterface(item)->AddRef();
    // Without a PCI or a type table the row is still made, with m_pci null: GetCert then answers
    // null, GetURI answers the slot and IsEqual matches nothing.
    if (pci != nullptr && PciType() != nullptr) {
        void* copy = nullptr;
        hr = PciType()->copy(pci, &copy);
        if (FAILED(hr)) {
            AsInterface(item)->Release();
            return hr;
        }
        item->m_pci.Attach(static_cast<PersonalCertificateInfo*>(copy));
    }
    item->m_slot = slot;
    *out = item;
    return S_OK;
}

const Certificate* CModelOwnCert::GetCert()
{
    return m_pci != nullptr ? m_pci->certificate : nullptr;
}

const char* CModelOwnCert::GetFingerprint()
{
    CriticalCodeSection lock(GetCriticalSection());
    // The answer points into m_fingerprint and not to a copy, so it must not outlive the row. An
    // empty fingerprint is answered as an empty text, not null.
    CModelCert::GetFingerprint(GetCert(), m_fingerprint);
    return m_fingerprint.IsEmpty() ? "" : static_cast<const char*>(m_fingerprint);
}

const char* CModelOwnCert::GetURI()
{
    // A PCI without a token name falls back to the slot here, while GetTokenURI answers null in
    // that case and uses the slot only for a row without a PCI.
    if (m_pci != nullptr && m_pci->tokenName != nullptr)
        return m_pci->tokenName;
    return m_slot;
}

const char* CModelOwnCert::GetTokenURI()
{
    if (m_pci != nullptr)
        return m_pci->tokenName;
    return m_slot;
}

bool CModelOwnCert::IsEqual(const PersonalCertificateInfo* pci)
{
    // A row without a PCI equals nothing, not even a null `pci`, so AddCert with null does not
    // find an earlier row and appends a new one.
    if (m_pci == nullptr || pci == nullptr || PciType() == nullptr)
        return false;
    return PciType()->compare(m_pci, pci) == 0;
}

bool CModelOwnCert::IsInSlot(const char* slot)
{
    return slot != nullptr && String_Compare(m_slot, slot) == 0;
}

HRESULT CModelOwnCert::RefreshItemInfo()
{
    const char* slot = GetSlot();
    StringT<char> text = CertSubjectShown(GetCert());
    // The key is built before the kind line joins the text, so it depends on the subject alone:
    // "Demo" gives the key "030/Cert/Demo" and the shown text "Demo", a line break and the kind.
    StringT<char> key("030/Cert/");
    key += text;
    SetSortKeyOnce(key);
    if (!String_IsEmpty(slot)) {
        text += "\n";
        const char* kind = SlotKindText(slot);
        if (kind != nullptr)
            text += kind;
    }
    SetItemInfo(ICON_CERT_ACTIVE, text);
    return S_OK;
}

int CModelOwnCert::Compare(IGUIModelCert* other)
{
    void* found = nullptr;
    if (other == nullptr || FAILED(other->QueryInterface(IID_CModelOwnCert, &found)))
        return 1;
    // The pointer is read as IGUIModelOwnCert and then moved down to the class. Casting from void
    // straight to the class would leave out any offset between the two.
    auto* item = static_cast<CModelOwnCert*>(static_cast<IGUIModelOwnCert*>(found));
    int answer = 0;
    const Certificate* own = GetCert();
    const Certificate* theirs = item->GetCert();
    if (own != nullptr && theirs != nullptr) {
        StringT<char> a = CertSubjectText(own);
        StringT<char> b = CertSubjectText(theirs);
        answer = String_CompareNoCase(a, b);
        if (answer == 0)
            answer = String_Compare(a, b);
        int64_t startA = 0, startB = 0;
        // A start that cannot be read leaves the tie to the PCIs. An own start of 2000 against
        // 1000 gives -1, which puts the newer row first.
        if (answer == 0 && TimeSeconds(const_cast<Certificate*>(own)->getNotBefore(), &startA)
            && TimeSeconds(const_cast<Certificate*>(theirs)->getNotBefore(), &startB) && startA != startB)
            answer = startA > startB ? -1 : 1;
    }
    if (answer == 0 && PciType() != nullptr)
        answer = PciType()->compare(m_pci, item->m_pci);
    AsInterface(item)->Release();
    return answer;
}

HRESULT CModelOwnCertsBase::AddCert(const PersonalCertificateInfo* pci, const char* slot, CModelOwnCert** out)
{
    if (out != nullptr)
        *out = nullptr;
    // Must run with the critical section held: it walks m_elements and takes the reference for
    // `out` before another thread can delete the row.
    auto answerExisting = [&]() -> bool {
        for (uint64_t i = 0; i < m_elements.Count(); ++i) {
            if (m_elements[i]->IsEqual(pci)) {
                if (out != nullptr) {
                    *out = m_elements[i];
                    AsInterface(*out)->AddRef();
                }
                return true;
            }
        }
        return false;
    };
    {
        CriticalCodeSection lock(GetCriticalSection());
        if (answerExisting())
            return S_OK;
    }
    // The item and the token's verbs are made without the lock: the token
    // manager may wait for its monitors.
    CModelOwnCert* item = nullptr;
    HRESULT hr = CModelOwnCert::New(pci, slot, &item);
    if (FAILED(hr))
        return hr;
    CToken* token = nullptr;
    // Compared with S_OK because FindToken reports a missing token as 1, which SUCCEEDED would
    // accept. The row is then added without token verbs.
    if (FindToken(pci != nullptr ? pci->tokenName : nullptr, &token) == S_OK) {
        unsigned long count = 0;
        IGUIVerb** verbs = nullptr;
        if (SUCCEEDED(token->GetVerbs(&count, &verbs))) {
            item->AddVerbs(count, verbs);
            // From the row's first showing on, not only once a refresh ran.
            if (!CanLogOut(token))
                for (unsigned long i = 0; i < count; ++i)
                    if (verbs[i] != nullptr && String_Compare(verbs[i]->GetVerbName(), "verb.logout") == 0)
                        verbs[i]->SetState(IGUIVerb_State_Hidden);
        }
        token->Release();
    }
    {
        CriticalCodeSection lock(GetCriticalSection());
        // Another thread may have added the same credential meanwhile.
        if (answerExisting()) {
            AsInterface(item)->Release();
            return S_OK;
        }
        hr = m_elements.Add(item);
    }
    if (FAILED(hr)) {
        AsInterface(item)->Release();
        return hr;
    }
    // The list keeps a reference of its own, so the one from New goes to the caller or is given
    // back.
    if (out != nullptr)
        *out = item;
    else
        AsInterface(item)->Release();
    NextRevision();
    return S_OK;
}

HRESULT CModelOwnCertsBase::DelCert(const PersonalCertificateInfo* pci)
{
    // The closing true ends after the first match, enough since AddCert keeps one row for an equal
    // PCI; DelCertsBySlot passes false, as a slot may hold several.
    DeleteAndNotify([pci](CModelOwnCert* element) { return element->IsEqual(pci); }, true);
    return S_OK;
}

HRESULT CModelOwnCertsBase::DelCertsBySlot(const char* slot)
{
    DeleteAndNotify([slot](CModelOwnCert* element) { return element->IsInSlot(slot); }, false);
    return S_OK;
}

HRESULT CModelDisabledCerts::Existing(CModelDisabledCerts** out)
{
    *out = nullptr;
    // Test and AddRef share the singleton's lock, so the pointer cannot change in between. Nothing
    // is created: removing a credential does not bring an empty disabled list into being.
    CriticalCodeSection lock(&s_cs);
    if (s_pThis == nullptr)
        return S_FALSE;
    static_cast<IGUIModelOwnCerts*>(s_pThis)->AddRef();
    *out = s_pThis;
    return S_OK;
}

HRESULT CModelOwnCerts::AddCert(const PersonalCertificateInfo* pci, const char* slot, CModelOwnCert** out,
                                bool disabled)
{
    if (!disabled)
        return CModelOwnCertsBase::AddCert(pci, slot, out);
    CModelDisabledCerts* disabledCerts = nullptr;
    // Here the disabled container is created on demand. Adding to one list takes nothing out of
    // the other, so a caller that moves a credential must delete it first.
    HRESULT hr = CSingletonFactoryImpl<CModelDisabledCerts>::New(&disabledCerts);
    if (FAILED(hr))
        return hr;
    hr = disabledCerts->AddCert(pci, slot, out);
    static_cast<IGUIModelOwnCerts*>(disabledCerts)->Release();
    return hr;
}

HRESULT CModelOwnCerts::DelCert(const PersonalCertificateInfo* pci)
{
    CModelDisabledCerts* disabledCerts = nullptr;
    if (CModelDisabledCerts::Existing(&disabledCerts) == S_OK) {
        disabledCerts->DelCert(pci);
        static_cast<IGUIModelOwnCerts*>(disabledCerts)->Release();
    }
    return CModelOwnCertsBase::DelCert(pci);
}

HRESULT CModelOwnCerts::DelCertsBySlot(const char* slot)
{
    CModelDisabledCerts* disabledCerts = nullptr;
    if (CModelDisabledCerts::Existing(&disabledCerts) == S_OK) {
        disabledCerts->DelCertsBySlot(slot);
        static_cast<IGUIModelOwnCerts*>(disabledCerts)->Release();
    }
    return CModelOwnCertsBase::DelCertsBySlot(slot);
}

HRESULT CModelOwnCerts::GetCert(const PersonalCertificateInfo* pci, CModelOwnCert** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CriticalCodeSection lock(GetCriticalSection());
    for (uint64_t i = 0; i < m_elements.Count(); ++i) {
        if (m_elements[i]->IsEqual(pci)) {
            *out = m_elements[i];
            AsInterface(*out)->AddRef();
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT CModelOwnCerts::GetCertBySlot(const char* slot, unsigned long index, IGUIModelOwnCert** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CriticalCodeSection lock(GetCriticalSection());
    for (uint64_t i = 0; i < m_elements.Count(); ++i) {
        if (!m_elements[i]->IsInSlot(slot))
            continue;
        // `index` counts matching rows only. With slots A, B, A and index 1, the first A lowers it
        // to 0, B is skipped and the second A is answered.
        if (index-- == 0) {
            *out = m_elements[i];
            (*out)->AddRef();
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT CModelOwnCerts::Refresh(const char* tokenName)
{
    CToken* token = nullptr;
    if (FindToken(tokenName, &token) != S_OK)
        return S_OK;
    const bool loggedOut = token->NeedLogin();
    const bool certs = token->HaveCerts();
    const bool canLogOut = CanLogOut(token);
    unsigned long count = 0;
    IGUIVerb** verbs = nullptr;
    if (SUCCEEDED(token->GetVerbs(&count, &verbs))) {
        for (unsigned long i = 0; i < count; ++i) {
            IGUIVerb* verb = verbs[i];
            if (verb == nullptr)
                continue;
            const char* name = verb->GetVerbName();
            const bool hidden = (verb->GetState() & IGUIVerb_State_Hidden) != 0;
            uint32_t state = 0;
            if (String_Compare(name, "verb.login") == 0) {
                // A hidden login verb stays hidden; without this test the states below would show
                // it again.
                if (hidden)
                    continue;
                // Logged out with certificates, login is merely enabled and "verb.show.cert" below
                // is the default; without certificates login takes the default. When no login is
                // needed, it is disabled.
                state = !loggedOut ? IGUIVerb_State_Disabled : certs ? IGUIVerb_State_Enabled : IGUIVerb_State_Default;
            } else if (String_Compare(name, "verb.login.as") == 0) {
                if (hidden)
                    continue;
                state = loggedOut ? IGUIVerb_State_Enabled : IGUIVerb_State_Disabled;
            } else if (String_Compare(name, "verb.logout") == 0) {
                // There is no test for hidden here: hiding depends on canLogOut alone, so the verb
                // comes back once the token has a PIN object.
                state = !canLogOut  ? IGUIVerb_State_Hidden
                        : loggedOut ? IGUIVerb_State_Disabled
                                    : IGUIVerb_State_Enabled;
            } else if (String_Compare(name, "verb.show.cert") == 0) {
                state = certs ? IGUIVerb_State_Default : IGUIVerb_State_Disabled;
            } else {
                continue;
            }
            verb->SetState(state);
        }
    }
    token->Release();
    return S_OK;
}

}  // namespace ZELK::PSESVC

/*
 * Keeps token rows in a singleton list and turns what is known about one token into the text, icon
 * and sort key of its row. Setters store a value under the row's lock and, where the row's look
 * may change, call NextRevision after the lock ends; RefreshItemInfo later composes the row from
 * the stored fields and the first own certificate. CreateToken finds or makes a row, but a new one
 * is not listed until AddToken or RegisterToken takes it. Raw pointers handed out by getters stay
 * valid while the row lives, because replaced names and used certificates are retained.
 */
#include "model_tokens.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "../core/task_manager.h"
#include "model_owncerts.h"
#include "model_text.h"
#include "qev_url.h"
#include "zelk_class.h"
#include "zelk_module.h"

namespace ZELK::PSESVC {
namespace {

// s_urlTable starts as a constant null and this object's constructor runs later, so start-up order
// cannot wipe the bound table. GetKVSHost still copes with a table that is null.
CLoadAPI s_loadUrl(nullptr, SEC_URL_API, &CModelToken::s_urlTable);

CZELK_CLASS s_class("zelk", "zelk.tokensinfo", &CSingletonFactoryImpl<CModelTokens>::New);

const char kProfilePrefix[] = "toksw:mem://kestrin/";
// Begins with the whole of kProfilePrefix, so SetTokenName has to test this longer prefix first.
const char kWebClientPrefix[] = "toksw:mem://kestrin/webclient/";
const char kGvxPrefix[] = "p:";

// AddRef and Release on a row go through this one interface, since CModelToken has several base
// classes.
IGUIModelToken* AsInterface(CModelToken* token)
{
    return token;
}

// "p:" in front unless the name has it already (with case).
StringT<char> GvxName(const char* name)
{
    // "mail" becomes "p:mail" and "p:mail" stays as it is, but "P:mail" becomes "p:P:mail". Adding
    // and deleting both pass through here, so either spelling of a name reaches the same entry.
    StringT<char> text;
    if (String_StartsWith(name, kGvxPrefix)) {
        text = name;
    } else {
        text = kGvxPrefix;
        text += name;
    }
    return text;
}

}  // namespace

// Ends the life of every pointer given out by GetGVXName and GetPCI. Current and retired names are
// separate allocations, and m_handedOut holds one reference per entry.
CModelToken::~CModelToken()
{
    for (char* name : m_gvxNames)
        sec_free(name);
    for (char* name : m_retiredNames)
        sec_free(name);
    for (IGUIModelOwnCert* own : m_handedOut)
        own->Release();
}

// The lock covers only the read. The pointer stays usable afterwards because RetainedText keeps a
// replaced text until the row is destroyed.
const char* CModelToken::GetTokenName()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_tokenName.Get();
}

const char* CModelToken::GetProfileName()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_profileName.Get();
}

const char* CModelToken::GetTokenInfo()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_tokenInfo.Get();
}

const char* CModelToken::GetPolicyGroup()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_policyGroup.Get();
}

uint64_t CModelToken::GetGVXNameCount()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_gvxNames.size();
}

// An index past the end gives null, which can happen even after GetGVXNameCount, as another thread
// may delete names between the two calls.
const char* CModelToken::GetGVXName(unsigned long index)
{
    CriticalCodeSection lock(GetCriticalSection());
    return index < m_gvxNames.size() ? m_gvxNames[index] : nullptr;
}

IGUIModelToken_Type CModelToken::GetTokenType()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_type;
}

IGUIModelToken_State CModelToken::GetTokenState()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_state;
}

// Hands out a counted pointer, so the caller can use the policy without the lock while
// SetKVSPolicy puts another in its place.
CModelToken::PolicyPtr CModelToken::Policy()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_policy;
}

// Without a policy this succeeds and leaves *out untouched, so callers must set it to null
// beforehand. Otherwise the result is an allocated string that the caller frees with sec_free.
HRESULT CModelToken::GetKVSHost(char** out)
{
    if (out == nullptr)
        return E_POINTER;
    PolicyPtr policy = Policy();
    if (policy == nullptr)
        return S_OK;
    StringT<char> url(static_cast<ZELK_IPolicy*>(policy), "EnrollURL0");
    char* host = nullptr;
    auto* table = ZELK_ApiCast<SEC_URL_TABLE>(s_urlTable);
    // A URL that does not split gives an empty host.
    if (table == nullptr || url.IsEmpty()
        || FAILED(table->split_url(url, nullptr, nullptr, nullptr, &host, nullptr, nullptr)) || host == nullptr)
        return String_Copy("", out);
    *out = host;
    return S_OK;
}

HRESULT CModelToken::GetKVSProfileGroup(char** out)
{
    if (out == nullptr)
        return E_POINTER;
    PolicyPtr policy = Policy();
    if (policy == nullptr)
        return S_OK;
    // As in GetKVSHost, a missing policy has already returned S_OK with *out unchanged; here a
    // negative policy result becomes E_FAIL.
    return policy->GetString("UserProfileGroup", out) < 0 ? E_FAIL : S_OK;
}

// Certificates belong to a row by name alone: the token name is the slot that CModelOwnCerts
// searches. On success the caller owns a reference to the result.
HRESULT CModelToken::GetOwnCert(unsigned long index, IGUIModelOwnCert** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CModelOwnCerts* certs = nullptr;
    HRESULT hr = CSingletonFactoryImpl<CModelOwnCerts>::New(&certs);
    if (FAILED(hr))
        return hr;
    StringT<char> name(GetTokenName());
    hr = certs->GetCertBySlot(name, index, out);
    static_cast<IGUIModelOwnCerts*>(certs)->Release();
    return hr;
}

// The returned PCI belongs to the certificate object, so the row keeps that object's reference
// instead of releasing it.
const PersonalCertificateInfo* CModelToken::GetPCI()
{
    IGUIModelOwnCert* own = nullptr;
    if (GetOwnCert(0, &own) != S_OK || own == nullptr)
        return nullptr;
    CriticalCodeSection lock(GetCriticalSection());
    // Repeated calls usually meet the same certificate, and the surplus reference is dropped so
    // that the list does not grow. Only the last entry is compared: the sequence A, B, A stores A
    // twice, each time with its own reference.
    if (!m_handedOut.empty() && m_handedOut.back() == own)
        own->Release();
    else
        m_handedOut.push_back(own);
    return m_handedOut.back()->GetPCI();
}

const char* CModelToken::GetTokenURI()
{
    const PersonalCertificateInfo* pci = GetPCI();
    if (pci != nullptr && pci->tokenName != nullptr)
        return pci->tokenName;
    return GetTokenName();
}

// The profile name and policy group are cleared first, so a name with neither prefix leaves both
// empty.
HRESULT CModelToken::SetTokenName(const char* name)
{
    {
        CriticalCodeSection lock(GetCriticalSection());
        if (String_Compare(m_tokenName.Get(), name != nullptr ? name : "") == 0)
            return S_OK;
        m_tokenName.Set(name);
        m_policyGroup.Set(nullptr);
        m_profileName.Set(nullptr);
        const char* text = m_tokenName.Get();
        const size_t prefix = sizeof kProfilePrefix - 1;
        if (String_StartsWithNoCase(text, kWebClientPrefix)) {
            m_profileName.Set("webclient");
        } else if (String_StartsWithNoCase(text, kProfilePrefix)) {
            // prefix, [group "/"] profile
            const char* last = std::strrchr(text, '/');
            m_profileName.Set(last + 1);
            if (static_cast<size_t>(last - text) >= prefix)
                m_policyGroup.Set(text + prefix, static_cast<size_t>(last - text) - prefix);
        }
    }
    NextRevision();
    return S_OK;
}

HRESULT CModelToken::SetTokenInfo(const char* text)
{
    {
        CriticalCodeSection lock(GetCriticalSection());
        m_tokenInfo.Set(text);
    }
    NextRevision();
    return S_OK;
}

HRESULT CModelToken::AddGVXName(const char* name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    StringT<char> text = GvxName(name);
    {
        CriticalCodeSection lock(GetCriticalSection());
        for (char* existing : m_gvxNames)
            if (String_Compare(existing, text) == 0)
                return S_OK;
        // Detach passes the buffer to the list, and the destructor frees it from there.
        m_gvxNames.push_back(text.Detach());
    }
    NextRevision();
    return S_OK;
}

HRESULT CModelToken::DelGVXName(const char* name)
{
    bool removed = false;
    {
        CriticalCodeSection lock(GetCriticalSection());
        if (name == nullptr) {
            removed = !m_gvxNames.empty();
            // Removed names move to m_retiredNames instead of being freed, since a caller may
            // still hold a pointer from GetGVXName.
            for (char* existing : m_gvxNames)
                m_retiredNames.push_back(existing);
            m_gvxNames.clear();
        } else {
            StringT<char> text = GvxName(name);
            for (auto it = m_gvxNames.begin(); it != m_gvxNames.end(); ++it) {
                if (String_Compare(*it, text) == 0) {
                    m_retiredNames.push_back(*it);
                    m_gvxNames.erase(it);
                    removed = true;
                    // Names are unique in the list, so one match is enough; stopping here also
                    // avoids using the iterator that erase has invalidated.
                    break;
                }
            }
        }
    }
    // Deleting an absent name, or clearing an empty list, still succeeds but does not advance the
    // revision.
    if (removed)
        NextRevision();
    return S_OK;
}

HRESULT CModelToken::SetTokenType(IGUIModelToken_Type type)
{
    {
        CriticalCodeSection lock(GetCriticalSection());
        if (m_type == type)
            return S_OK;
        m_type = type;
    }
    NextRevision();
    return S_OK;
}

HRESULT CModelToken::SetTokenState(IGUIModelToken_State state)
{
    {
        CriticalCodeSection lock(GetCriticalSection());
        if (m_state == state)
            return S_OK;
        m_state = state;
    }
    NextRevision();
    return S_OK;
}

HRESULT CModelToken::SetKVSPolicy(ZELK_IPolicy* policy)
{
    CriticalCodeSection lock(GetCriticalSection());
    m_policy = policy;
    return S_OK;
}

HRESULT CModelToken::SetAutoLogoutTask(const char* name)
{
    CriticalCodeSection lock(GetCriticalSection());
    m_autoLogoutTask.Set(name);
    return S_OK;
}

HRESULT CModelToken::SetLoginFailure(const char* text)
{
    {
        CriticalCodeSection lock(GetCriticalSection());
        // A null text and an empty one count as equal, so clearing a reason that is already empty
        // changes nothing.
        const char* now = m_loginFailure.IsEmpty() ? "" : static_cast<const char*>(m_loginFailure);
        if (std::strcmp(now, text != nullptr ? text : "") == 0)
            return S_OK;
        m_loginFailure = text != nullptr ? text : "";
    }
    NextRevision();
    return S_OK;
}

HRESULT CModelToken::CallAutoLogoutTask()
{
    StringT<char> task;
    {
        CriticalCodeSection lock(GetCriticalSection());
        if (m_autoLogoutTask.IsEmpty())
            return S_OK;
        // The name is copied so that the task runs without the row's lock held.
        task = m_autoLogoutTask.Get();
    }
    CTaskManager* tasks = nullptr;
    if (FAILED(CTaskManager::GetExisting(&tasks)))
        return S_OK;
    tasks->ExecuteNamedTask(task);
    tasks->Release();
    return S_OK;
}

// The certificate is borrowed from the own-certificate object, so that object is released only
// after the text and icon are settled.
HRESULT CModelToken::RefreshItemInfo()
{
    IGUIModelOwnCert* own = nullptr;
    GetOwnCert(0, &own);
    const Certificate* cert = own != nullptr ? own->GetCert() : nullptr;
    StringT<char> text;
    if (cert != nullptr)
        text = CertSubjectShown(cert);
    else
        text = CModel::GetText("TOKEN_NOT_LOGGED_IN", nullptr);
    text += "\n";
    IGUIItem_Icon icon = ICON_NONE;
    switch (static_cast<int32_t>(m_type)) {
    case TOKEN_TYPE_KEYCHAIN:
        icon = ICON_CERT_ACTIVE;
        if (own != nullptr) {
            char* ownText = nullptr;
            own->GetItemInfo(nullptr, &ownText);
            // The certificate row's own text replaces what was composed so far, and Attach takes
            // over its buffer.
            text.Attach(ownText);
        } else {
            text += "CAPI Token";
        }
        break;
    // These types share the web adapter's text layout and differ from it only in the icons chosen
    // below.
    case 3:
    case 4:
    case 5:
    case TOKEN_TYPE_WEBADAPTER: {
        char* host = nullptr;
        GetKVSHost(&host);
        text += ShownName(m_profileName.Get());
        text += " (";
        text += ShownName(host);
        text += ")";
        sec_free(host);
        // The reason on a line of the row's own, its line breaks as line
        // separators (U+2028), which the row draws as blanks and its
        // tooltip as the breaks they are; each of its lines escaped.
        if (cert == nullptr && !m_loginFailure.IsEmpty()) {
            const std::string reason(static_cast<const char*>(m_loginFailure));
            text += "\n";
            // The reason is split before ShownName sees it. For "a\nb" the first pass finds the
            // break at 1, adds "a" and a separator and moves to 2; the second finds no break, adds
            // "b" and stops.
            for (size_t start = 0;;) {
                const size_t end = reason.find('\n', start);
                text += ShownName(reason.substr(start, end == std::string::npos ? end : end - start).c_str());
                if (end == std::string::npos)
                    break;
                text += "\xE2\x80\xA8";
                start = end + 1;
            }
        }
        if (m_type == TOKEN_TYPE_WEBADAPTER)
            icon = cert != nullptr ? ICON_WEBADAPTER_ACTIVE : ICON_WEBADAPTER;
        else
            icon = cert != nullptr ? ICON_PROFILE_ACTIVE : ICON_PROFILE;
        break;
    }
    default:
        break;
    }
    StringT<char> key("050/KVS/");
    key += m_profileName.Get();
    SetSortKeyOnce(key);
    SetItemInfo(icon, text);
    if (own != nullptr)
        own->Release();
    return S_OK;
}

HRESULT CModelTokens::CreateToken(const char* name, CModelToken** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    // Only listed rows are found, so two calls with the same new name before AddToken give two
    // separate rows.
    if (GetToken(name, out) == S_OK)
        return S_OK;
    CComObject<CModelToken>* token = nullptr;
    HRESULT hr = CComObject<CModelToken>::CreateInstance(&token);
    if (FAILED(hr))
        return hr;
    // This reference is the caller's; the list takes its own when the row is added.
    AsInterface(token)->AddRef();
    token->SetTokenName(name);
    *out = token;
    return S_OK;
}

HRESULT CModelTokens::AddToken(const char*, CModelToken* token)
{
    if (token == nullptr)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    {
        CriticalCodeSection lock(GetCriticalSection());
        // The new reference first: the row may be held only by the list.
        AsInterface(token)->AddRef();
        // A row already listed is taken out before it is added again, so it appears once and moves
        // to the end.
        for (uint64_t i = 0; i < m_elements.Count(); ++i) {
            if (m_elements[i] == token) {
                m_elements.Delete(i);
                break;
            }
        }
        hr = m_elements.Add(token);
        AsInterface(token)->Release();
    }
    if (FAILED(hr))
        return hr;
    NextRevision();
    return S_OK;
}

HRESULT CModelTokens::DelToken(const char* name)
{
    const char* wanted = name != nullptr ? name : "";
    DeleteAndNotify([wanted](CModelToken* element) { return String_Compare(element->GetTokenName(), wanted) == 0; },
                    false);
    return S_OK;
}

HRESULT CModelTokens::GetToken(const char* name, CModelToken** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CriticalCodeSection lock(GetCriticalSection());
    for (uint64_t i = 0; i < m_elements.Count(); ++i) {
        // The row's lock is taken inside the list's lock here, so code that holds a row's lock
        // should not call into the list.
        if (String_Compare(m_elements[i]->GetTokenName(), name != nullptr ? name : "") == 0) {
            *out = m_elements[i];
            AsInterface(*out)->AddRef();
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT CModelTokens::StartAutoLogoutTask(const char* name)
{
    std::vector<CModelToken*> matches;
    {
        CriticalCodeSection lock(GetCriticalSection());
        for (uint64_t i = 0; i < m_elements.Count(); ++i) {
            if (String_Compare(m_elements[i]->GetTokenName(), name != nullptr ? name : "") == 0) {
                // References taken under the lock keep the matches alive, and the tasks then run
                // after it is released, so they may change the list themselves.
                AsInterface(m_elements[i])->AddRef();
                matches.push_back(m_elements[i]);
            }
        }
    }
    for (CModelToken* token : matches) {
        token->CallAutoLogoutTask();
        AsInterface(token)->Release();
    }
    return S_OK;
}

HRESULT CModelTokens::NewTokenInfo(const char* name, CModelToken** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (name == nullptr || *name == '\0')
        return S_FALSE;
    CModelTokens* tokens = nullptr;
    HRESULT hr = CSingletonFactoryImpl<CModelTokens>::New(&tokens);
    if (FAILED(hr))
        return hr;
    hr = tokens->CreateToken(name, out);
    tokens->Release();
    return hr;
}

// Gives the row its place in the singleton's list, the step that NewTokenInfo leaves to its
// caller.
HRESULT CModelTokens::RegisterToken(CModelToken* token)
{
    CModelTokens* tokens = nullptr;
    HRESULT hr = CSingletonFactoryImpl<CModelTokens>::New(&tokens);
    if (FAILED(hr))
        return hr;
    hr = tokens->AddToken(nullptr, token);
    tokens->Release();
    return hr;
}

}  // namespace ZELK::PSESVC

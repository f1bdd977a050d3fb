/*
 * Keeps one user's Kerberos names and passes ticket requests on to the crypto library's Kerberos
 * table. Refresh empties the stored names, reads them again through GetDisplayName and GetUserName
 * and stores the result; GetNames and Reauth take their copies through CopyNames. m_namesLock
 * guards the stored names but is not held while the credential cache is read. Ticket and SPNEGO
 * requests do not touch the names: they fetch the table from CKerberosAPI on each call and return
 * E_NOTIMPL when there is none.
 */
#include "kerberos.h"

#include <krb5.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "kerberos_api.h"
#include "kerberos_util.h"
#include "zelk_credential_cache.h"
#include "zelk_escape.h"
#include "zelk_holders.h"
#include "zelk_policy_client.h"
#include "zelk_ptr.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

constexpr unsigned kUtf8 = 65001;

struct Krb5Context {
    krb5_context context = nullptr;
    ~Krb5Context()
    {
        if (context)
            krb5_free_context(context);
    }
};

// Frees what the krb5 steps obtained, as far as they got; the context last.
struct Krb5Names {
    // Members are destroyed in reverse order after the destructor body, so this one has to stay
    // declared before the cache. Moved below it, the context would be freed while the cache opened
    // with it is still held.
    Krb5Context owner;
    ZELK_DefaultCredentialCache cache;
    krb5_principal principal = nullptr;

    ~Krb5Names()
    {
        if (principal)
            krb5_free_principal(owner.context, principal);
    }
};

// A refused cache is said on standard error and in the trace, whatever the
// trace level, once: the names are read again at every refresh.
void SayRefusedCache(const std::string& refusal)
{
    static std::mutex lock;
    static std::string said;
    const std::string line = ZELK_EscapeControls(refusal);
    {
        // Just the latest line is remembered: refusals A, A, B, A are printed as A, B, A. The lock
        // covers the comparison and the update and is released before the printing.
        std::lock_guard<std::mutex> guard(lock);
        if (line == said)
            return;
        said = line;
    }
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
    SECTRACE_FormatLn(nullptr, 1, "%s", line.c_str());
}

}  // namespace

CKerberos::CKerberos()
{
    ZELK_IPolicy* policy = nullptr;
    // If the policy cannot be opened, the member defaults stand: mode 0 and no interactive
    // fallback.
    if (SUCCEEDED(ZELK_PolOpen(POL::COMMON::KERBEROS::REG_PATH, &policy)) && policy) {
        m_ssoMode = policy->GetDWORD(POL::COMMON::KERBEROS::SSO_MODE);
        policy->Release();
    }
    if (m_ssoMode > 5) {
        m_ssoMode = 2;
    } else if (m_ssoMode == 5) {
        // From here on m_ssoMode is between 0 and 4. A configured 5 survives only in the flag, so
        // code that tests the mode alone cannot tell it from a configured 0.
        m_ssoMode = 0;
        m_interactiveFallback = true;
    }
}

HRESULT CKerberos::Refresh()
{
    {
        // The old names go before the new ones are read, so a caller on another thread can find
        // both empty in between.
        std::lock_guard<std::mutex> lock(m_namesLock);
        m_displayName.Free();
        m_userName.Free();
    }
    StringT<wchar_t> displayName;
    StringT<wchar_t> userName;
    GetDisplayName(&displayName);
    GetUserName(&userName);
    // Locked again just for the store, so that CopyNames need not wait for the cache reads above.
    // If no name was found, the local strings are still empty and the members stay empty too.
    std::lock_guard<std::mutex> lock(m_namesLock);
    m_displayName.Attach(displayName.Detach());
    m_userName.Attach(userName.Detach());
    return S_OK;
}

HRESULT CKerberos::Login(ICredUI* dialog)
{
    return Login(dialog, nullptr, nullptr);
}

HRESULT CKerberos::Login(ICredUI*, const wchar_t*, const wchar_t*)
{
    return E_NOTIMPL;
}

HRESULT CKerberos::Logout(ICredUI*)
{
    return Refresh();
}

HRESULT CKerberos::Reauth(ICredUI* dialog)
{
    StringT<wchar_t> displayName;
    StringT<wchar_t> userName;
    // Copied before Logout, which calls Refresh and so replaces the stored names; the login below
    // gets the user name as it was before.
    CopyNames(displayName, userName);
    Logout(dialog);
    return Login(dialog, nullptr, userName);
}

HRESULT CKerberos::CreateTicket(const char* target, OctetString** ticket, OctetString** sessionKey,
                                KerberosAlgorithmIdentifier* algorithm)
{
    const SEC_KERBEROS_TABLE* table = CKerberosAPI::Table();
    if (table == nullptr)
        return E_NOTIMPL;
    OctetString* t = nullptr;
    OctetString* k = nullptr;
    KerberosAlgorithmIdentifier a = 0;
    // In this class both hooks do nothing and return S_OK. They are virtual, so a derived class
    // can wrap the table call with them.
    Impersonate_Begin();
    HRESULT hr = table->clientGetTicket(target, &t, &k, &a);
    Impersonate_End(true);
    const SEC_TYPE_TABLE* octets = SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString);
    auto release = [octets](OctetString* s) {
        if (s && octets)
            octets->free(s);
    };
    // The ticket pointer decides the outcome, not hr. Without a ticket, hr serves to tell missing
    // credentials from other failures, so even a successful hr ends as E_FAIL here.
    if (t == nullptr) {
        release(k);
        return hr == SEC_E_KERBEROS_NO_CREDENTIALS ? SEC_E_KERBEROS_NO_CREDENTIALS : E_FAIL;
    }
    // Ownership of each output the caller asked for passes to the caller; an object nobody asked
    // for is released here.
    if (ticket)
        *ticket = t;
    else
        release(t);
    if (sessionKey)
        *sessionKey = k;
    else
        release(k);
    if (algorithm)
        *algorithm = a;
    return S_OK;
}

HRESULT CKerberos::CreateTicket(const char* target, OctetString** blob)
{
    OctetString* ticket = nullptr;
    OctetString* key = nullptr;
    KerberosAlgorithmIdentifier algorithm = 0;
    // The blob is built from copies of these parts, so ticket and key still belong to this method
    // afterwards and are released below.
    HRESULT hr = CreateTicket(target, &ticket, &key, &algorithm);
    if (SUCCEEDED(hr))
        KerbUtil_convertTicket2OctetString(target, ticket, key, static_cast<int>(algorithm), blob);
    const SEC_TYPE_TABLE* octets = SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString);
    if (octets) {
        if (ticket)
            octets->free(ticket);
        if (key)
            octets->free(key);
    }
    return hr;
}

HRESULT CKerberos::CreateSPNEGOToken(ICredUI*, const char* target, OctetString** token)
{
    const SEC_KERBEROS_TABLE* table = CKerberosAPI::Table();
    if (table == nullptr)
        return E_NOTIMPL;
    return table->spnego_CreateToken(target, token);
}

HRESULT CKerberos::Impersonate_Begin()
{
    return S_OK;
}

HRESULT CKerberos::Impersonate_End(bool)
{
    return S_OK;
}

bool CKerberos::IsDomainUser()
{
    return true;
}

void CKerberos::CopyNames(StringT<wchar_t>& displayName, StringT<wchar_t>& userName)
{
    // std::mutex is not recursive: a caller that already holds m_namesLock must not come here.
    std::lock_guard<std::mutex> lock(m_namesLock);
    displayName.Assign(m_displayName);
    userName.Assign(m_userName);
}

HRESULT CKerberos::GetNames(char** displayName, char** userName)
{
    StringT<wchar_t> display;
    StringT<wchar_t> user;
    // Unlike the wide-character overload, this one does not call Refresh when the names are empty;
    // it converts whatever is stored.
    CopyNames(display, user);
    if (displayName) {
        StringT<char> text(static_cast<const wchar_t*>(display), kUtf8);
        *displayName = text.Detach();
    }
    if (userName) {
        StringT<char> text(static_cast<const wchar_t*>(user), kUtf8);
        *userName = text.Detach();
    }
    return S_OK;
}

HRESULT CKerberos::GetNames(wchar_t** displayName, wchar_t** userName)
{
    StringT<wchar_t> display;
    StringT<wchar_t> user;
    CopyNames(display, user);
    // GetDisplayName supplies nothing in this class, so in practice an unset user name triggers
    // the read. While no name can be found, each call tries again.
    if (display.IsEmpty() && user.IsEmpty()) {
        Refresh();
        CopyNames(display, user);
    }
    if (displayName)
        *displayName = display.Detach();
    if (userName)
        *userName = user.Detach();
    return S_OK;
}

HRESULT CKerberos::GetUserName(wchar_t** out)
{
    if (out == nullptr)
        return S_OK;
    Krb5Names k;
    if (krb5_init_context(&k.owner.context) != 0) {
        // Keeps the Krb5Context destructor from freeing a context that was not made.
        k.owner.context = nullptr;
        return S_OK;
    }
    krb5_context context = k.owner.context;
    std::string refusal;
    if (k.cache.Open(context, &refusal) != 0) {
        if (!refusal.empty())
            SayRefusedCache(refusal);
        return S_OK;
    }
    if (krb5_cc_get_principal(context, k.cache.get(), &k.principal) != 0)
        return S_OK;
    // Component 0 is read next, so a principal without components has to stop here.
    if (krb5_princ_size(context, k.principal) < 1)
        return S_OK;
    const krb5_data* first = krb5_princ_component(context, k.principal, 0);
    const krb5_data* realm = krb5_princ_realm(context, k.principal);
    StringT<char> first8;
    StringT<char> realm8;
    // krb5_data carries a length and need not end in a zero byte, so both parts are copied by
    // length before "%s" can use them.
    first8.AssignFromBuffer(first->data, first->length);
    realm8.AssignFromBuffer(realm->data, realm->length);
    StringT<char> name;
    name.Format("%s@%s", static_cast<const char*>(first8), static_cast<const char*>(realm8));
    StringT<wchar_t> wide(static_cast<const char*>(name), kUtf8);
    wide.MakeUpper();
    if (wide.IsEmpty())
        return S_OK;
    *out = wide.Detach();
    return S_OK;
}

HRESULT CKerberos::GetDisplayName(wchar_t**)
{
    return S_OK;
}

}  // namespace ZELK::PSESVC

/*
 * Connects the Kerberos identity with the credential list and the task scheduler. New creates the
 * scheduler and the singleton token and starts the cache watch, whose task calls Refresh to copy
 * the current names into the row. Ticket requests go through CreateTicket, which may run the
 * re-authentication verb and try once more. Finalize must take the task back before the singleton
 * ends.
 */
#include "token_kerberos.h"

#include <cstring>

#include "../core/task_manager.h"
#include "../model/model_kerberos.h"
#include "kerberos_api.h"
#include "qev_kerberos.h"
#include "token.h"
#include "zelk_class.h"
#include "zelk_policy.h"
#include "zelk_policy_client.h"
#include "zelk_timeapi.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

// The cast picks the overload of New that takes an interface id.
CZELK_CLASS s_class("zelk", "zelk.kerberos", static_cast<HRESULT (*)(const GUID&, void**)>(&CToken_Kerberos::New));

constexpr const char kApplPrefix[] = "Kerberos-";

// The Kerberos row with one reference, NULL without one.
CModelKerberos* KerberosRow()
{
    CModelKerberos* row = nullptr;
    if (FAILED(CModelKerberos::New<CModelKerberos>(&row)))
        return nullptr;
    return row;
}

void ReleaseRow(CModelKerberos* row)
{
    if (row != nullptr)
        static_cast<IGUIModelKerberos*>(row)->Release();
}

}  // namespace

CToken_Kerberos::CToken_Kerberos()
{
    CModelKerberos* row = KerberosRow();
    // Qualified because this class's own InitVerbs() hides the base overload that takes a row.
    CVerbHost::InitVerbs(row);
    ReleaseRow(row);
    Refresh();
}

CToken_Kerberos::~CToken_Kerberos() = default;

HRESULT CToken_Kerberos::InitVerbs()
{
    static const VerbTableRow<CToken_Kerberos> s_aVerbs[] = {
        {"verb.reauth", 0x10, &CToken_Kerberos::Reauth},
        {nullptr, 0, nullptr},
    };
    return CreateVerbs(this, s_aVerbs);
}

HRESULT CToken_Kerberos::Reauth(ICredUI* dialog)
{
    return CKerberos::Reauth(dialog);
}

HRESULT CToken_Kerberos::Refresh()
{
    CKerberos::Refresh();
    CModelKerberos* row = KerberosRow();
    if (row == nullptr)
        return E_FAIL;
    StringT<wchar_t> displayName;
    StringT<wchar_t> userName;
    CopyNames(displayName, userName);
    StringT<wchar_t> subject;
    // Without a user name the subject stays empty instead of a bare "CN=".
    if (!userName.IsEmpty()) {
        subject = L"CN=";
        subject += userName;
    }
    row->Update(displayName, userName, subject);
    ReleaseRow(row);
    return S_OK;
}

void CToken_Kerberos::WatchCache(CTaskManager* scheduler)
{
    // New comes here on each call; the exchange lets only the first one add the task.
    if (m_watching.exchange(true))
        return;
    unsigned seconds = 0;
    ZELK_IPolicy* policy = nullptr;
    if (SUCCEEDED(ZELK_PolOpen(POL::COMMON::KERBEROS::REG_PATH, &policy)) && policy) {
        seconds = policy->GetDWORD(POL::COMMON::KERBEROS::REFRESH_INTERVAL);
        policy->Release();
    }
    // Zero covers both an unset interval and a policy that could not be opened.
    if (seconds == 0)
        seconds = kDefaultRefreshSeconds;
    if (FAILED(scheduler->AddTask("CToken_Kerberos::RefreshTask", &CToken_Kerberos::RefreshTask, this, seconds,
                                  TIME_UNIT_SECONDS, true)))
        m_watching = false;
}

int CToken_Kerberos::RefreshTask()
{
    Refresh();
    return 0;
}

HRESULT CToken_Kerberos::Finalize()
{
    // The task is found by the same method and object it was added with.
    if (m_watching.exchange(false)) {
        CTaskManager* scheduler = nullptr;
        CSingletonFactoryImpl<CTaskManager>::New(&scheduler);
        if (scheduler != nullptr) {
            scheduler->DeleteTask(&CToken_Kerberos::RefreshTask, this);
            scheduler->Release();
        }
    }
    return CSingletonFactoryImpl<CToken_Kerberos>::Finalize();
}

HRESULT CToken_Kerberos::CreateTicket(const char* target, OctetString** ticket, OctetString** sessionKey,
                                      KerberosAlgorithmIdentifier* algorithm)
{
    HRESULT hr = CKerberos::CreateTicket(target, ticket, sessionKey, algorithm);
    if (hr != SEC_E_KERBEROS_NO_CREDENTIALS || !m_interactiveFallback)
        return hr;
    SECTRACE_FormatLn(nullptr, 1,
                      "failed to get kerberos ticket for '%s'!\nSSO_MODE=5 forces an interactive login now...",
                      target != nullptr ? target : "");
    // If the login fails, the error of the first request is returned.
    if (FAILED(CToken::DoVerbByName(this, "verb.reauth")))
        return hr;
    // The qualified call bypasses this override, so a second failure does not ask the user again.
    return CKerberos::CreateTicket(target, ticket, sessionKey, algorithm);
}

HRESULT CToken_Kerberos::New(const GUID& iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!IsAvailable())
        return E_NOTIMPL;
    // The scheduler first, so that it is finalised after the token, whose
    // Finalize takes its task back.
    CTaskManager* scheduler = nullptr;
    CSingletonFactoryImpl<CTaskManager>::New(&scheduler);
    CToken_Kerberos* token = nullptr;
    HRESULT hr = CSingletonFactoryImpl<CToken_Kerberos>::New(&token);
    if (SUCCEEDED(hr) && token != nullptr) {
        if (scheduler != nullptr)
            token->WatchCache(scheduler);
        // QueryInterface takes the caller's reference, so the one from the creation is released
        // next.
        hr = token->QueryInterface(iid, out);
        token->Release();
    }
    if (scheduler != nullptr)
        scheduler->Release();
    // Success without an object becomes E_FAIL, so callers never see S_OK with NULL.
    return FAILED(hr) || *out != nullptr ? hr : E_FAIL;
}

HRESULT CToken_Kerberos::New(CToken_Kerberos** out)
{
    return New(IID_CToken_Kerberos, reinterpret_cast<void**>(out));
}

bool CToken_Kerberos::IsAvailable()
{
    return CKerberosAPI::IsAPIAvailable();
}

HRESULT CToken_Kerberos::readApplObject(const char* name, OctetString** blob)
{
    // sizeof counts the terminator: 10 - 1 = 9 characters, so "Kerberos-host" asks for a ticket
    // for "host".
    constexpr size_t prefix = sizeof(kApplPrefix) - 1;
    if (name == nullptr || std::strncmp(name, kApplPrefix, prefix) != 0)
        return E_INVALIDARG;
    CToken_Kerberos* token = nullptr;
    if (FAILED(New(&token)) || token == nullptr)
        return E_NOTIMPL;
    HRESULT hr = token->CreateTicket(name + prefix, blob);
    token->Release();
    return hr;
}

HRESULT CToken_Kerberos::FinishedPrivateKeyOperation()
{
    CToken_Kerberos* token = nullptr;
    if (FAILED(New(&token)) || token == nullptr)
        return E_NOTIMPL;
    // The result of Logout is not passed on.
    if (token->m_ssoMode == 2 || token->m_ssoMode == 4)
        token->CKerberos::Logout(nullptr);
    token->Release();
    return S_OK;
}

}  // namespace ZELK::PSESVC

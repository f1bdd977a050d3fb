// Link-time stand-in for the Kerberos token: a new token for every request,
// tickets for any principal, and the re-authentication verb's scripted answer.
#include "fake_kerberos.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tokens/token_kerberos.h"
#include "zelk_alloc.h"
#include "zelk_holders.h"
#include "zelk_object.h"

namespace kestrin::service::test {
namespace {

// Guards the call list and the scripted results below; Record takes it too, so nothing may call
// Record while holding it.
std::mutex s_mutex;
std::vector<std::string> s_calls;
bool s_enabled = true;
HRESULT s_ticketResult = S_OK;
HRESULT s_reauthResult = S_OK;

void Record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_calls.push_back(call);
}

// Builds a view over the text and lets the library's type table copy it, so the caller gets an
// octet string of its own to free. The length leaves out the final zero: "ticket-bytes" gives 12
// bytes.
OctetString* NewOctets(const char* text)
{
    const SEC_TYPE_TABLE* table = SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString);
    OctetString source {std::strlen(text), reinterpret_cast<unsigned char*>(const_cast<char*>(text))};
    void* copy = nullptr;
    table->copy(&source, &copy);
    return static_cast<OctetString*>(copy);
}

class ScriptedKerberos : public ZELK::PSESVC::CToken_Kerberos {
public:
    ZELK_BEGIN_INTMAP(ScriptedKerberos)
    ZELK_INTMAP_ENTRY_CLASS(IID_CToken_Kerberos)
    ZELK_END_INTMAP()

    // The verb runs nowhere: its name is recorded and the script answers.
    HRESULT DoVerb(ZELK::PSESVC::IGUIVerb* verb) override
    {
        Record(verb->GetVerbName());
        // Locked only after Record has returned, as both use the same mutex.
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_reauthResult;
    }
    HRESULT Impersonate_End(bool) override
    {
        Record("impersonate end");
        return S_OK;
    }
};

}  // namespace

void FakeKerberos::Reset()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_calls.clear();
    s_enabled = true;
    s_ticketResult = S_OK;
    s_reauthResult = S_OK;
}

void FakeKerberos::Enabled(bool on)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_enabled = on;
}

void FakeKerberos::TicketResult(HRESULT result)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_ticketResult = result;
}

void FakeKerberos::ReauthResult(HRESULT result)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_reauthResult = result;
}

std::vector<std::string> FakeKerberos::Calls()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_calls;
}

// Compares whole entries: Count("ticket") does not find "ticket a", so the principal has to be
// given as well.
size_t FakeKerberos::Count(const std::string& call)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return static_cast<size_t>(std::count(s_calls.begin(), s_calls.end(), call));
}

}  // namespace kestrin::service::test

namespace ZELK::PSESVC {

using kestrin::service::test::Record;

CToken_Kerberos::CToken_Kerberos()
{
    // Each token gets its verb table on construction, before anyone can ask it for "verb.reauth".
    InitVerbs();
}

CToken_Kerberos::~CToken_Kerberos() = default;

HRESULT CToken_Kerberos::InitVerbs()
{
    // CreateVerbs gets no row count; the row with the null name marks the end.
    static const VerbTableRow<CToken_Kerberos> s_aVerbs[] = {
        {"verb.reauth", 0x10, &CToken_Kerberos::Reauth},
        {nullptr, 0, nullptr},
    };
    return CreateVerbs(this, s_aVerbs);
}

HRESULT CToken_Kerberos::Refresh()
{
    return S_OK;
}

// No cache watch runs here.
HRESULT CToken_Kerberos::Finalize()
{
    return CSingletonFactoryImpl<CToken_Kerberos>::Finalize();
}

HRESULT CToken_Kerberos::Reauth(ICredUI* dialog)
{
    // Adds nothing to the base class, so the request takes the base's own path; the scripted
    // answer comes in where DoVerb is called on the token.
    return CKerberos::Reauth(dialog);
}

// Makes a ScriptedKerberos, whose overrides record calls. With support switched off it answers
// E_NOTIMPL and a null token, which lets a test run the path without Kerberos.
HRESULT CToken_Kerberos::New(const GUID& iid, void** out)
{
    *out = nullptr;
    {
        std::lock_guard<std::mutex> lock(kestrin::service::test::s_mutex);
        if (!kestrin::service::test::s_enabled)
            return E_NOTIMPL;
    }
    CComObject<kestrin::service::test::ScriptedKerberos>* token = nullptr;
    HRESULT hr = CComObject<kestrin::service::test::ScriptedKerberos>::CreateInstance(&token);
    if (FAILED(hr))
        return hr;
    // Keeps the token alive during QueryInterface; afterwards the caller's reference is the only
    // one, or the token is gone if the query failed.
    token->AddRef();
    hr = token->QueryInterface(iid, out);
    token->Release();
    return hr;
}

HRESULT CToken_Kerberos::New(CToken_Kerberos** out)
{
    return New(IID_CToken_Kerberos, reinterpret_cast<void**>(out));
}

// Gives the same fixed ticket, key and algorithm for any principal. Both octet strings are new
// copies that pass to the caller.
HRESULT CToken_Kerberos::CreateTicket(const char* principal, OctetString** ticket, OctetString** sessionKey,
                                      KerberosAlgorithmIdentifier* algorithm)
{
    // Recorded before the result is looked up, so failed requests are counted too; a null
    // principal is recorded as "ticket " with nothing after it.
    Record(std::string("ticket ") + (principal != nullptr ? principal : ""));
    HRESULT result = S_OK;
    {
        std::lock_guard<std::mutex> lock(kestrin::service::test::s_mutex);
        result = kestrin::service::test::s_ticketResult;
    }
    // On a scripted failure the three outputs are not written, so the caller must not read them.
    if (FAILED(result))
        return result;
    *ticket = kestrin::service::test::NewOctets(kestrin::service::test::kFakeTicket);
    *sessionKey = kestrin::service::test::NewOctets(kestrin::service::test::kFakeSessionKey);
    *algorithm = kestrin::service::test::kFakeKeyAlgorithm;
    return S_OK;
}

}  // namespace ZELK::PSESVC

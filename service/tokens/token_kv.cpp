/*
 * Maps a reader name to an enrolment profile, picks the token class from the profile's type, and
 * supplies the parts of the plain token that surround the login dialogue: set-up, address list,
 * enrolment client, error texts and verbs. A name passes through ReaderNameToProfile and
 * ProfileToPolicy; the factory does this to choose a class, and Init does it again to give the
 * token its own policy. Most later calls read m_policy, which stays null when the profile cannot
 * be opened. InitEx stores the caller's values first and then runs the same Init.
 */
#include "token_kv.h"

#include <cstring>

#include "../core/create_object.h"
#include "../core/pse_factory.h"
#include "../core/reader_manager.h"
#include "../model/model_owncerts.h"
#include "kerberos_api.h"
#include "token_manager.h"
#include "zelk_class.h"
#include "zelk_escape.h"
#include "zelk_policy_client.h"
#include "zelk_strings.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

constexpr char kKVPrefix[] = "tokkv:";
constexpr char kSoftwarePrefix[] = "toksw:mem://kestrin/";
// Longer profile names are refused rather than formatted into paths.
constexpr size_t kMaxProfileName = 256;

// Both registered names lead to a plain CToken_KV, because the creators take no reader name and so
// have no profile type to choose by.
CZELK_CLASS s_classKV("zelk", "zelk.tokenkv", &CToken_KV::New);
CZELK_CLASS s_classKVTest("zelk", "zelk.tokenkv.test", &CToken_KV::NewTest);

// The token manager makes profile tokens through the factory.
struct CreatorRegistration {
    // The constructor of a static object does the registration, so it takes effect while the
    // module's statics are set up, without an explicit call. The overload of New is chosen by the
    // parameter type of SetProfileTokenCreator.
    CreatorRegistration() { CTokenMgr::SetProfileTokenCreator(&CToken_KV::New); }
} s_creator;

// These are the six characters isspace accepts in the C locale. Comparing them directly keeps the
// result independent of the locale and well defined for negative char values.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

template <class T>
HRESULT Create(const GUID& iid, void** out)
{
    return CFactoryImpl<T>::New(iid, out);
}

}  // namespace

CToken_KV::CToken_KV() : m_userInfo(new (std::nothrow) CUserInfo(true))
{
    GetResourceManager(L"zelkgui", &m_texts);
}

// The order matters: tasks go first so that no new work is queued for this object, then threads
// blocked on the auto-enrolment are released, then the key thread is waited for. Only after that
// are the credentials and the Kerberos object freed, since those threads work on the same members.
// Virtual calls made here run the versions of CToken_KV, not those of a subclass.
CToken_KV::~CToken_KV()
{
    ClearScheduledTasks(true);
    EndAutoEnrollWait();
    if (m_keyThread) {
        m_keyThread.Wait(-1);
        m_keyThread.Close();
    }
    delete m_userInfo;
    delete m_kerberos;
}

HRESULT CToken_KV::New(const GUID& iid, void** out)
{
    return Create<CToken_KV>(iid, out);
}

HRESULT CToken_KV::NewTest(const GUID& iid, void** out)
{
    return New(iid, out);
}

// PseType is compared without regard to case: "WebAdapter" gives CToken_KV_WebAdapter,
// "hearthgate" the registered factory's token, and any other value, a missing one included, a
// plain CToken_KV. A profile whose policy cannot be opened gets no token.
HRESULT CToken_KV::New(const char* readerName, const GUID& iid, void** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    CComPtr<CComIID<ZELK_IPolicy, &IID_ZELK_IPolicy>> policy;
    HRESULT hr = ReaderNameToPolicy(readerName, &policy);
    if (FAILED(hr))
        return hr;
    StringT<char> type(policy.getObject(), POL::KESTRIN::PROFILE::PSE_TYPE);
    if (type.CompareNoCase("webadapter") == 0)
        return Create<CToken_KV_WebAdapter>(iid, out);
    if (type.CompareNoCase("hearthgate") == 0) {
        // The local-server kind registers its own factory; without it the
        // profile has no token.
        ZELK_CREATOR_FN factory = s_localServerFactory.load();
        // The atomic is read once into a local, so the pointer that is tested is also the one that
        // is called, even if SetLocalServerFactory runs in between.
        return factory != nullptr ? factory(iid, out) : E_FAIL;
    }
    return Create<CToken_KV>(iid, out);
}

HRESULT CToken_KV::New(const char* readerName, CToken** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    CToken_KV* token = nullptr;
    // The class's own id is requested so that the untyped result can be held as a CToken_KV
    // pointer. The assignment to *out then converts it to the CToken base by the language's rules,
    // which casting `out` itself would bypass.
    HRESULT hr = New(readerName, IID_CToken_KV, reinterpret_cast<void**>(&token));
    if (FAILED(hr))
        return hr;
    *out = token;
    return S_OK;
}

void CToken_KV::SetLocalServerFactory(ZELK_CREATOR_FN factory)
{
    s_localServerFactory = factory;
}

// Strips either known prefix, ignoring case; sizeof counts the terminator, hence the minus one.
// "tokkv:office" skips 7 - 1 = 6 characters and gives "office". A name with neither prefix is
// taken as the profile name itself, and a bare prefix leaves an empty name that ProfileToPolicy
// refuses.
HRESULT CToken_KV::ReaderNameToProfile(const char* readerName, char** profile)
{
    if (readerName == nullptr || *readerName == '\0' || profile == nullptr)
        return E_INVALIDARG;
    const char* rest = readerName;
    if (String_StartsWithNoCase(readerName, kKVPrefix))
        rest = readerName + sizeof kKVPrefix - 1;
    else if (String_StartsWithNoCase(readerName, kSoftwarePrefix))
        rest = readerName + sizeof kSoftwarePrefix - 1;
    return String_Copy(rest, profile);
}

HRESULT CToken_KV::ProfileToPolicy(const char* profile, ZELK_IPolicy** out)
{
    if (profile == nullptr || *profile == '\0' || out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // A name of 256 characters still passes, one of 257 does not.
    if (String_Length(profile) > kMaxProfileName)
        return E_INVALIDARG;
    StringT<char> path;
    // The first slash separates a group from its profile: "sales/office" becomes
    // "groups/sales/profiles/office". Further slashes stay in the profile part. A name without a
    // slash goes under the common profile path.
    const char* slash = std::strchr(profile, '/');
    if (slash != nullptr) {
        StringT<char> group;
        group.AssignFromBuffer(profile, static_cast<size_t>(slash - profile));
        path.Format("groups/%s/profiles/%s", static_cast<const char*>(group), slash + 1);
    } else {
        path.Format("%s/%s", POL::KESTRIN::PROFILE::REG_PATH, profile);
    }
    if (path.IsEmpty())
        return E_OUTOFMEMORY;
    ZELK_PolOpen(path, out);
    // Success is judged by the pointer alone, so a caller that sees S_OK can use the policy
    // without a null check.
    return *out != nullptr ? S_OK : E_FAIL;
}

HRESULT CToken_KV::ReaderNameToPolicy(const char* readerName, ZELK_IPolicy** out)
{
    if (readerName == nullptr || *readerName == '\0' || out == nullptr)
        return E_INVALIDARG;
    StringT<char> profile;
    HRESULT hr = ReaderNameToProfile(readerName, &profile);
    if (FAILED(hr))
        return hr;
    return ProfileToPolicy(profile, out);
}

// A usable profile needs a non-empty address at index 0; one that starts at index 1 is refused.
// The two login types that depend on Kerberos also need its library to be available, and the trace
// names the profile when it is not.
bool CToken_KV::IsValidPolicy(ZELK_IPolicy* policy)
{
    if (policy == nullptr)
        return false;
    StringT<char> url;
    url.Format("%s%d", POL::KESTRIN::PROFILE::ENROLL_URL, 0);
    StringT<char> first(policy, url);
    if (first.IsEmpty())
        return false;
    StringT<char> type(policy, POL::KESTRIN::PROFILE::PSE_TYPE);
    if (type.CompareNoCase("kerberoslogin") != 0 && type.CompareNoCase("windowslogin") != 0)
        return true;
    if (CKerberosAPI::IsAPIAvailable())
        return true;
    SECTRACE_FormatLn(nullptr, 1,
                      "The profile '%s' needs the kerberos library. Please install the feature QEV_Kestrin_kerberos",
                      policy->GetName());
    return false;
}

IGUIModelToken_Type CToken_KV::GetTokenType()
{
    return TOKEN_TYPE_PROFILE;
}

HRESULT CToken_KV::Init(SecToken* token, CModelToken* model, const char* readerName)
{
    HRESULT hr = ReaderNameToProfile(readerName, &m_profileName);
    if (FAILED(hr))
        return hr;
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: Profile Name: %s", static_cast<const char*>(m_profileName));
    // A policy is already present when InitEx supplied one, and that one is kept. Otherwise the
    // token works on a clone of the stored profile. Failing to open it is no error here: set-up
    // goes on with m_policy null.
    if (!m_policy) {
        CComPtr<CComIID<ZELK_IPolicy, &IID_ZELK_IPolicy>> stored;
        if (SUCCEEDED(ProfileToPolicy(m_profileName, &stored)))
            ZELK_PolGetTempClone(stored, &m_policy);
    }
    hr = CToken::Init(token, model, readerName);
    if (FAILED(hr))
        return hr;
    if (m_model != nullptr && m_policy)
        m_model->SetKVSPolicy(m_policy);
    m_pseType = StringT<char>(m_policy.getObject(), POL::KESTRIN::PROFILE::PSE_TYPE);
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: PseType: %s", static_cast<const char*>(m_pseType));
    // Only the low byte counts, so 256 reads as off and 257 as on. The "hearthgate" type switches
    // auto-enrolment on whatever the profile says, but an externally managed token still passes
    // false to ScheduleStartTasks.
    unsigned autoEnroll = m_policy ? m_policy->GetDWORD(POL::KESTRIN::PROFILE::AUTO_ENROLL) & 0xFF : 0;
    if (m_pseType.CompareNoCase("hearthgate") == 0)
        autoEnroll = 1;
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: AutoEnroll: %i", static_cast<int>(autoEnroll));
    ScheduleStartTasks(!m_externallyManaged && autoEnroll != 0);
    return hr;
}

HRESULT CToken_KV::InitEx(SecToken* token, CModelToken* model, const char* readerName, const KeyPair* keyPair,
                          bool externallyManaged, ZELK_IPolicy* policy, const char* certNameRequest)
{
    // The token takes its own copy of the key pair, so the caller keeps ownership of the one
    // passed in. Everything is stored before Init is called, because Init reads m_policy and
    // m_externallyManaged.
    if (keyPair != nullptr) {
        const SEC_TYPE_TABLE* pairs = SEC_TypeTable(fptr__common_types, SEC_TYPE_KeyPair);
        void* copy = nullptr;
        if (pairs == nullptr || FAILED(pairs->copy(keyPair, &copy)))
            return E_OUTOFMEMORY;
        m_presetKeyPair.Attach(static_cast<KeyPair*>(copy));
    }
    m_externallyManaged = externallyManaged;
    if (policy != nullptr)
        m_policy = policy;
    m_certNameRequest = certNameRequest;
    return Init(token, model, readerName);
}

const char* CToken_KV::GetPolicyPath()
{
    return m_policy ? m_policy->GetPath() : nullptr;
}

const char* CToken_KV::GetProfileName()
{
    return m_profileName;
}

const char* CToken_KV::GetProfileType()
{
    return m_pseType;
}

// The unsigned policy value is reinterpreted, so 0xFFFFFFFF reads as -1. Without a policy the
// result is 0, the same as for a stored 0.
int32_t CToken_KV::PolicyInt(const char* name)
{
    return m_policy ? static_cast<int32_t>(m_policy->GetDWORD(name)) : 0;
}

bool CToken_KV::PolicyMessageFlag(const char* name)
{
    // The store's number defaults never reach GetDWORD, so the profile
    // default (on) is applied here when the profile leaves the flag out.
    if (!m_policy || !m_policy->IsConfigured(name))
        return true;
    return m_policy->GetDWORD(name) != 0;
}

// Reads enrollURL0, enrollURL1 and so on until the first missing index. With " a ", a blank value
// and "b" at 0 to 2 and nothing at 3, the list is "a", "b"; an entry at 4 is not reached. Having
// no policy or no address is still S_OK, so callers must look at the list itself.
HRESULT CToken_KV::GetEnrollURLs(char** list)
{
    if (list == nullptr)
        return E_INVALIDARG;
    *list = nullptr;
    MultiStringT urls;
    if (m_policy) {
        for (int index = 0;; ++index) {
            StringT<char> name;
            name.Format("%s%d", POL::KESTRIN::PROFILE::ENROLL_URL, index);
            StringT<char> value;
            if (m_policy->GetString(name, &value) < 0 || static_cast<const char*>(value) == nullptr)
                break;
            const char* begin = value;
            const char* end = begin + String_Length(begin);
            while (begin < end && IsBlank(*begin))
                ++begin;
            while (end > begin && IsBlank(end[-1]))
                --end;
            // A blank entry is skipped instead of added, since an empty text marks the end of the
            // list and would hide the addresses after it.
            if (begin == end)
                continue;
            StringT<char> trimmed;
            trimmed.AssignFromBuffer(begin, static_cast<size_t>(end - begin));
            urls.Add(trimmed);
        }
    }
    *list = urls.Detach();
    return S_OK;
}

HRESULT CToken_KV::GetNewKVHandle(IKestrin** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    IKestrin* client = nullptr;
    HRESULT hr = ZELK_CreateObject(ZELK_KESTRIN_MODULE, ZELK_KESTRIN_CLASS, &client);
    if (FAILED(hr) || client == nullptr)
        return FAILED(hr) ? hr : E_FAIL;
    ASC* context = nullptr;
    // The security context is optional: if none can be had, the client is still returned with the
    // policy set. The reference GetASC gave is released here once the client has been handed the
    // context.
    if (SUCCEEDED(CPSEFactory::GetASC(&context, m_policy)) && context != nullptr) {
        client->SetASC(context);
        context->Release();
    }
    client->SetPolicy(m_policy);
    *out = client;
    return S_OK;
}

int CToken_KV::ChangePin(ICredUI*)
{
    return E_TOKEN_NOTSUPPORTED;
}

int CToken_KV::UnblockPin(ICredUI*)
{
    return E_TOKEN_NOTSUPPORTED;
}

bool CToken_KV::NeedLogin()
{
    return m_loggedOut;
}

HRESULT CToken_KV::GetVerbByReason(IGUIVerb_Reason reason, IGUIVerb** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    // For a login request, a pending auto-enrolment is awaited first, as it may make the login
    // needless. A certificate valid now then yields S_FALSE with `out` left unwritten, so callers
    // must test for that result. An expired or not yet valid one turns the request into a
    // re-authentication. Other reasons go straight to the base class.
    if (reason == IGUIVerb_Reason_Login) {
        if (m_autoEnrollPending)
            WaitForAutoEnroll();
        AuxRefPtr<Certificate> cert;
        if (GetOwnCert(&cert) == S_OK && cert) {
            if (IsValidCert(cert, 0))
                return S_FALSE;
            reason = IGUIVerb_Reason_Reauth;
        }
    }
    return CToken::GetVerbByReason(reason, out);
}

HRESULT CToken_KV::RefreshModel()
{
    if (m_model == nullptr)
        return S_FALSE;
    CReaderMgr* readers = nullptr;
    if (SUCCEEDED(CReaderMgr::GetExisting(&readers)) && readers != nullptr) {
        readers->ReaderEvent(IReaderEvents::CARD_INSERTED, Name(), 0);
        static_cast<IReaderEvents*>(readers)->Release();
    }
    CModelOwnCerts* certs = nullptr;
    if (SUCCEEDED(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs)) && certs != nullptr) {
        certs->Refresh(Name());
        static_cast<IGUIModelOwnCerts*>(certs)->Release();
    }
    // The revision moves last, so whoever reacts to it finds the reader event and the certificate
    // refresh already issued.
    m_model->NextRevision();
    return S_OK;
}

const wchar_t* CToken_KV::GetString(const char* key)
{
    return m_texts ? m_texts->GetW(key) : nullptr;
}

HRESULT CToken_KV::MakeQMErrorText(int rc, wchar_t** text, unsigned*)
{
    static const struct {
        HRESULT code;
        const char* key;
    } kTexts[] = {
        {E_ACCESSDENIED, "QM_E_ACCESSDENIED"},
        {E_QM_URL_ERROR, "QM_E_URL_ERROR"},
        {E_QM_URL_ERROR_SSL, "QM_E_URL_ERROR_SSL"},
        {E_QM_URL_ERROR_SSL_NAME, "QM_E_URL_ERROR_SSL_NAME"},
        {E_QM_URL_ERROR_SSL_EXT, "QM_E_URL_ERROR_SSL_EXT"},
        {E_QM_SERVER_ERROR, "QM_E_SERVER_ERROR"},
        {E_QM_INVALID_MESSAGE_FORMAT, "QM_E_INVALID_MESSAGE"},
        {E_QM_UNDEFINED_USERNAME, "QM_E_UNDEFINED_USERNAME"},
        {E_QM_SERVER_ERROR_NOHOST, "QM_E_SERVER_ERROR_NOHOST"},
        {E_QM_SERVER_CONNECT_TIMEOUT, "PR_E_SERVER_CONNECT_TIMEOUT"},
        {E_QM_PIN_LENGTH, "QM_E_PIN_LENGTH"},
        {E_QM_INTERNAL_SERVER_ERROR, "QM_E_INTERNAL_SERVER_ERROR"},
        {E_QM_PARSER_ERROR, "QM_E_PARSER_ERROR"},
        {E_QM_INVALID_MESSAGE, "QM_E_INVALID_MESSAGE"},
        {E_QM_NEW_PIN_REJECTED, "QM_E_NEW_PIN_REJECTED"},
        {E_QM_CERTIFICATE_BAD, "QM_E_CERTIFICATE_BAD"},
        {E_QM_COMPOSEXML, "QM_E_COMPOSEXML"},
        {E_QM_CERT_INVALID, "QM_CERT_INVALID"},
    };
    // This key stands for any code the table does not list.
    const char* key = "QM_E_INTERNAL_SERVER_ERROR";
    for (const auto& row : kTexts)
        if (row.code == rc)
            key = row.key;
    if (text == nullptr)
        return S_OK;
    StringT<wchar_t> message(GetString(key));
    // Which server is not trusted, and how to trust it: the server's name
    // comes from outside and is shown escaped.
    IKestrin* client = Client();
    const wchar_t* host = client != nullptr ? client->GetString(7) : nullptr;
    if (rc == E_QM_URL_ERROR_SSL && host != nullptr && *host != L'\0') {
        StringT<char> narrow;
        String_Copy(host, &narrow);
        message += L"\n";
        message += GetString("QM_E_URL_ERROR_SSL_SERVER");
        message += L" ";
        message += StringT<wchar_t>(ZELK_EscapeControls(static_cast<const char*>(narrow)).c_str(), 65001);
        message += L"\n";
        message += GetString("QM_E_URL_ERROR_SSL_TRUST");
    }
    String_Copy(static_cast<const wchar_t*>(message), text);
    return S_OK;
}

HRESULT CToken_KV::GuiPopupErr(ICredUI* dialog, const wchar_t* text, unsigned code, bool force)
{
    // Silence diverts the text to the model's row without asking the profile. `force` overrides
    // silence but not the profile: a forced error with showErrorMsg set to 0 is still not shown.
    if (m_silent && !force) {
        // Nobody is asked: the row tells why, as the alert would.
        if (m_model != nullptr) {
            StringT<char> narrow;
            String_Copy(text, &narrow);
            m_model->SetLoginFailure(narrow);
        }
        return S_OK;
    }
    if (dialog != nullptr && PolicyMessageFlag(POL::KESTRIN::PROFILE::SHOW_ERROR_MESSAGE))
        dialog->GuiPopupErr(text, code);
    return S_OK;
}

HRESULT CToken_KV::Open_UpdateUI(ICredUI* dialog, ZELK_IPolicy*)
{
    IKestrin* client = Client();
    if (dialog == nullptr || client == nullptr)
        return S_OK;
    dialog->GuiLongOperation(nullptr, false);
    const wchar_t* message = client->GetString(2);
    if (m_silent && !String_IsEmpty(message))
        dialog->GuiMessage(message);
    return S_OK;
}

// The verbs are bound through the CToken part, the token's one IUnknown;
// each calls the operation through the vtable, so a subclass's override runs.
HRESULT CToken_KV::InitVerbs()
{
    using Verb = int (CToken::*)(ICredUI*);
    static const VerbTableRow<CToken> s_aVerbs[] = {
        {"verb.login", 0x1, &CToken::Login},
        {"verb.login.as", 0x10, static_cast<Verb>(static_cast<int (CToken_KV::*)(ICredUI*)>(&CToken_KV::LoginAs))},
        {"verb.logout", 0x4, &CToken::Logout},
        {"verb.show.cert", 0x4, &CToken::ShowCert},
        {"verb.reauth", 0x10, &CToken::Reauth},
        {nullptr, 0, nullptr},
    };
    return CreateVerbs(static_cast<CToken*>(this), s_aVerbs);
}

IGUIModelToken_Type CToken_KV_WebAdapter::GetTokenType()
{
    return TOKEN_TYPE_WEBADAPTER;
}

// Whatever the reason, nothing is run, so a connection that needs a certificate cannot start a
// login on this kind.
HRESULT CToken_KV_WebAdapter::DoVerbByReason(IGUIVerb_Reason)
{
    return S_FALSE;
}

HRESULT CToken_KV_WebAdapter::InitVerbs()
{
    static const VerbTableRow<CToken> s_aVerbs[] = {
        {"verb.logout", 0x4, &CToken::Logout},
        {"verb.show.cert", 0x4, &CToken::ShowCert},
        {nullptr, 0, nullptr},
    };
    return CreateVerbs(static_cast<CToken*>(this), s_aVerbs);
}

}  // namespace ZELK::PSESVC

// The facade's enrolment contexts: a browser page opens one for a profile
// its origin may enrol, has the service make the key and PKCS#10 request, and
// hands back the server's PKCS#7 reply; login, logout, status and the profile
// lists by origin and profile id.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "../core/create_object.h"
#include "../core/task_manager.h"
#include "../tokens/token_kv.h"
#include "../tokens/token_manager.h"
#include "kvc_api_facade_impl.h"
#include "qev_random.h"
#include "qev_results.h"
#include "zelk_alloc.h"
#include "zelk_holders.h"
#include "zelk_module.h"
#include "zelk_strings.h"
#include "zelk_trace.h"
#include "zelk_url.h"

namespace ZELK::PSESVC {

namespace {

// No token manager.
constexpr HRESULT E_NO_TOKEN_MANAGER = ZELK_RC(0x8000FFFF);
constexpr const char* TRACE_MODULE = "webadapter";
// Profiles of this type and the next are left out of the names that getProfileNamesList returns.
constexpr const char* WEBADAPTER_TYPE = "webadapter";
constexpr const char* LOCALSERVER_TYPE = "hearthgate";
constexpr const char* PROFILE_MARK = "?profile=";
constexpr unsigned kUidLength = 32;
// Arguments of the random table that select its letters-and-digits text.
constexpr int kRandomSource = 5;

// Filled in through s_loadRandom; createContext checks the table for null before drawing a uid
// from it.
API_COMMON* s_random = nullptr;
CLoadAPI s_loadRandom(nullptr, SEC_RANDOM_API, &s_random);

// HousekeepClass::run asks for the facade by this class name and must get the singleton, because
// the context it looks for is listed in that object.
CZELK_CLASS s_facadeClass("zelk", KVC_API_FACADE_CLASS, &CSingletonFactoryImpl<CKVCAPIFacadeImpl>::New);

void Trace(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SECTRACE_FormatLnV(TRACE_MODULE, static_cast<unsigned>(level), format, args);
    va_end(args);
}

// Trace arguments may be null, and formatting a null pointer with %s is undefined, so they pass
// through here first.
const char* Text(const char* s)
{
    return s != nullptr ? s : "";
}

HRESULT TokenManager(AuxRefPtr<CTokenMgr>& tokens)
{
    return CTokenMgr::GetExisting(&tokens);
}

// A new list of the texts, each ended by a NUL and the list by another.
HRESULT MultiString(const std::vector<std::string>& texts, char** out)
{
    // The 1 is for the NUL that closes the list. The texts "a" and "bc" need 1 + 2 + 3 = 6 bytes;
    // no texts at all give a single NUL, which is a valid empty list and not a failure.
    size_t size = 1;
    for (const std::string& text : texts)
        size += text.size() + 1;
    auto* list = static_cast<char*>(sec_malloc(size));
    if (list == nullptr)
        return E_OUTOFMEMORY;
    char* at = list;
    for (const std::string& text : texts) {
        std::memcpy(at, text.c_str(), text.size() + 1);
        at += text.size() + 1;
    }
    *at = 0;
    *out = list;
    return S_OK;
}

// Whether one of the token's enrol URLs matches the origin.
bool EnrolsFor(CToken_KV* token, const char* origin)
{
    // The origin is the parsed side and each enrol URL the pattern. A null or unparsable origin,
    // or a token without a URL list, matches nothing.
    AuxRefPtr<IURLParser> parser;
    if (origin == nullptr || FAILED(ZELK_CreateObject("zelkbase", ZELK_CLASS_URL_PARSER, &parser))
        || FAILED(parser->parse(origin)))
        return false;
    AuxPtr<char> urls;
    if (FAILED(token->GetEnrollURLs(&urls)) || urls == nullptr)
        return false;
    for (const char* url = urls; *url != 0; url += std::strlen(url) + 1)
        if (parser->pattern_match(url))
            return true;
    return false;
}

// The profile token of a name, as its enrolment-profile class.
CToken_KV* ProfileToken(CTokenMgr* tokens, const char* name)
{
    AuxRefPtr<CToken> token;
    if (name == nullptr || *name == 0 || FAILED(tokens->GetProfileToken(name, &token)) || !token)
        return nullptr;
    // QueryInterface adds a reference that passes to the caller, who must release it; the one held
    // by the local pointer ends with this function.
    CToken_KV* kv = nullptr;
    if (FAILED(token->QueryInterface(IID_CToken_KV, reinterpret_cast<void**>(&kv))))
        return nullptr;
    return kv;
}

// Whether the text is Base64 of the DER of a distinguished name.
bool IsName(const char* base64)
{
    // The name is decoded only to see whether it can be, and freed at once. A decoder that reports
    // success without an object counts as failure.
    AuxPtr<OctetString> der;
    if (FAILED(String_Base64Decode(base64, &der)) || !der)
        return false;
    const SEC_TYPE_TABLE* names = SEC_TypeTable(fptr__common_types, SEC_TYPE_DName);
    void* name = nullptr;
    if (names == nullptr || FAILED(names->decode(der, &name)) || name == nullptr)
        return false;
    names->free(name);
    return true;
}

}  // namespace

// --- contexts -------------------------------------------------------------

CKVCAPIFacadeImpl::InstanceData::~InstanceData()
{
    // Cancels an enrolment that was not completed. Once importP7 has taken the client out, there
    // is nothing left here to cancel.
    dropClient(true);
}

bool CKVCAPIFacadeImpl::InstanceData::validate(const char* profileId, const char* origin) const
{
    // Knowing a uid is not enough: the profile id and origin must equal, character for character,
    // those the context was created with.
    return profileId != nullptr && origin != nullptr && m_profileId == profileId && m_origin == origin;
}

IKestrin* CKVCAPIFacadeImpl::InstanceData::client()
{
    // The reference is added under the lock, so dropClient cannot release the client between the
    // read and the AddRef. Callers own that reference and take it over with Attach.
    std::lock_guard<std::mutex> lock(m_clientLock);
    if (m_client != nullptr)
        m_client->AddRef();
    return m_client;
}

void CKVCAPIFacadeImpl::InstanceData::setClient(IKestrin* client)
{
    // Takes over the caller's reference without adding one, and does not release an earlier
    // client, so it is for a context that has none yet.
    std::lock_guard<std::mutex> lock(m_clientLock);
    m_client = client;
}

void CKVCAPIFacadeImpl::InstanceData::dropClient(bool cancel)
{
    // The pointer is swapped out under the lock, so of several concurrent calls just one gets it
    // and releases it. Cancel and Release run after the lock is dropped and do not hold up
    // client().
    IKestrin* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_clientLock);
        client = m_client;
        m_client = nullptr;
    }
    if (client == nullptr)
        return;
    if (cancel)
        client->Cancel();
    client->Release();
}

CKVCAPIFacadeImpl::CKVCAPIFacadeImpl() = default;

CKVCAPIFacadeImpl::~CKVCAPIFacadeImpl()
{
    for (InstanceData* context : m_contexts)
        context->releaseReference();
    m_contexts.clear();
    if (m_stopEvent >= 0)
        close(m_stopEvent);
}

RefHolder<CKVCAPIFacadeImpl::InstanceData> CKVCAPIFacadeImpl::getInstanceData(const char* uid)
{
    if (uid == nullptr)
        return {};
    // The holder is made while the lock is held; otherwise removeIfListed could release the list's
    // reference before the caller has its own.
    CriticalCodeSection lock(&m_csContexts);
    for (InstanceData* context : m_contexts)
        if (context->m_uid == uid)
            return RefHolder<InstanceData>(context);
    return {};
}

bool CKVCAPIFacadeImpl::removeIfListed(InstanceData* context)
{
    {
        // Cancel, import and housekeeping may all try to remove the same context. The one that
        // finds it listed goes on and the others get false, so the list's reference is released
        // once.
        CriticalCodeSection lock(&m_csContexts);
        auto at = std::find(m_contexts.begin(), m_contexts.end(), context);
        if (at == m_contexts.end())
            return false;
        m_contexts.erase(at);
    }
    // A running operation keeps its own reference and finds the client
    // cancelled; nothing waits for it.
    context->m_removed = true;
    // The flag is set before the cancel, so an operation whose client call returns because of it
    // already finds m_removed true.
    context->dropClient(true);
    // This gives up the list's reference. Callers keep a RefHolder of their own, which is why they
    // can still read the context after its removal.
    context->releaseReference();
    return true;
}

void CKVCAPIFacadeImpl::removeInstanceData(InstanceData* context)
{
    removeIfListed(context);
}

int CKVCAPIFacadeImpl::HousekeepClass::run()
{
    AuxRefPtr<CKVCAPIFacade> facade;
    if (FAILED(ZELK_CreateObject("zelk", KVC_API_FACADE_CLASS, &facade)))
        return 0;
    auto* self = static_cast<CKVCAPIFacadeImpl*>(static_cast<CKVCAPIFacade*>(facade));
    // The task carries the uid and not a pointer, so a context that was imported or cancelled
    // earlier is simply not found.
    RefHolder<InstanceData> context = self->getInstanceData(m_uid.c_str());
    if (context) {
        Trace(3, "Webadapter Housekeep: remove Instance Data [%s]", m_uid.c_str());
        self->removeInstanceData(context.get());
    }
    return 0;
}

// --- profile selection ----------------------------------------------------

bool CKVCAPIFacadeImpl::ResolveProfileName(const char* origin, const char* profileId, std::string& name)
{
    // The id is first looked up together with the origin, and only then tried as a profile name.
    // The output name is written just when the result is true.
    AuxRefPtr<CTokenMgr> tokens;
    if (origin == nullptr || profileId == nullptr || FAILED(TokenManager(tokens)))
        return false;
    AuxPtr<char> found;
    if (SUCCEEDED(tokens->GetProfileNameByID(origin, profileId, &found)) && found != nullptr) {
        name = found;
        return true;
    }
    // The id may be a profile name itself, but only of a profile this
    // origin enrols for: another origin must not reach it.
    CToken_KV* token = ProfileToken(tokens, profileId);
    if (token == nullptr)
        return false;
    // The check needs the token alive, so the reference from ProfileToken is released after it and
    // on both outcomes.
    const bool allowed = EnrolsFor(token, origin);
    static_cast<CToken*>(token)->Release();
    if (allowed)
        name = profileId;
    return allowed;
}

CToken_KV* CKVCAPIFacadeImpl::getToken(const char* origin, const char* profileId)
{
    AuxRefPtr<CTokenMgr> tokens;
    std::string name;
    if (FAILED(TokenManager(tokens)) || !ResolveProfileName(origin, profileId, name))
        return nullptr;
    CToken_KV* token = ProfileToken(tokens, name.c_str());
    if (token == nullptr)
        return nullptr;
    // The caller takes its own reference.
    static_cast<CToken*>(token)->Release();
    return token;
}

bool CKVCAPIFacadeImpl::checkOrigin(const char* origin, char** allowed)
{
    // Cleared first, so each refusal below leaves the caller with null and no stale pointer to
    // free or send.
    if (allowed != nullptr)
        *allowed = nullptr;
    if (origin == nullptr || allowed == nullptr)
        return false;
    // Only a valid HTTPS origin is compared with the configured patterns, and failing to get the
    // list refuses the origin too.
    AuxRefPtr<IURLParser> parser;
    if (FAILED(ZELK_CreateObject("zelkbase", ZELK_CLASS_URL_PARSER, &parser)) || FAILED(parser->parse(origin))
        || !parser->isValid() || !parser->isHTTPS())
        return false;
    AuxPtr<char> patterns;
    if (FAILED(getOriginList(&patterns)) || patterns == nullptr)
        return false;
    for (const char* pattern = patterns; *pattern != 0; pattern += std::strlen(pattern) + 1) {
        if (!parser->pattern_match(pattern))
            continue;
        // The caller gets a copy of its own origin, not the pattern that matched, cut to the
        // parsed length. With a parsed length of 20 and an origin of 25 characters, 20 are copied
        // into 21 bytes; the minimum keeps the copy within the origin.
        const size_t length = std::min<size_t>(parser->getLength(), std::strlen(origin));
        auto* text = static_cast<char*>(sec_malloc(length + 1));
        if (text == nullptr)
            return false;
        std::memcpy(text, origin, length);
        text[length] = 0;
        *allowed = text;
        return true;
    }
    return false;
}

HRESULT CKVCAPIFacadeImpl::getOriginList(char** list)
{
    AuxRefPtr<CTokenMgr> tokens;
    if (FAILED(TokenManager(tokens)))
        return E_NO_TOKEN_MANAGER;
    return tokens->GetAllConfiguredKVSURIs(list);
}

HRESULT CKVCAPIFacadeImpl::getProfileNamesList(char** list)
{
    if (list == nullptr)
        return E_INVALIDARG;
    AuxRefPtr<CTokenMgr> tokens;
    if (FAILED(TokenManager(tokens)))
        return E_NO_TOKEN_MANAGER;
    std::vector<std::string> names;
    // The tokens are walked by index until the first failure or null, which marks the end and is
    // not reported as an error.
    for (unsigned long index = 0;; ++index) {
        CToken_KV* token = nullptr;
        if (FAILED(tokens->GetAllKVSTokens(index, &token)) || token == nullptr)
            break;
        const char* type = Text(token->GetProfileType());
        if (std::strcmp(type, WEBADAPTER_TYPE) != 0 && std::strcmp(type, LOCALSERVER_TYPE) != 0)
            names.emplace_back(Text(token->GetProfileName()));
        // The name was copied into a std::string above, so it does not depend on the token after
        // this release.
        static_cast<CToken*>(token)->Release();
    }
    return MultiString(names, list);
}

void CKVCAPIFacadeImpl::traceOrigins(const char* origin, const char*)
{
    // The level is tested first, so the origin list is not built when nobody would see the dump.
    if (!SECTRACE_Check(TRACE_MODULE, 4))
        return;
    AuxPtr<char> patterns;
    getOriginList(&patterns);
    Trace(4, "******************  CORS Dump: ******************");
    Trace(4, "Origin: %s", Text(origin));
    for (const char* p = patterns; p != nullptr && *p != 0; p += std::strlen(p) + 1)
        Trace(4, "%s", p);
}

void CKVCAPIFacadeImpl::traceProfileIDs(const char*, const char* profileId)
{
    AuxRefPtr<CTokenMgr> tokens;
    if (!SECTRACE_Check(TRACE_MODULE, 4) || FAILED(TokenManager(tokens)))
        return;
    Trace(4, "******************  ProfileID Dump: ******************");
    Trace(4, "ProfileID: %s", Text(profileId));
    for (unsigned long index = 0;; ++index) {
        CToken_KV* token = nullptr;
        if (FAILED(tokens->GetAllKVSTokens(index, &token)) || token == nullptr)
            break;
        AuxPtr<char> urls;
        if (SUCCEEDED(token->GetEnrollURLs(&urls)) && urls != nullptr) {
            // The search ends at the first NUL, so it covers the first URL of the token's list. A
            // URL ending in "?profile=abc" is traced as "abc", the text after the 9 characters of
            // the mark.
            const char* mark = std::strstr(urls, PROFILE_MARK);
            if (mark != nullptr)
                Trace(4, "%s", mark + std::strlen(PROFILE_MARK));
        }
        static_cast<CToken*>(token)->Release();
    }
}

// --- operations -----------------------------------------------------------

int CKVCAPIFacadeImpl::createContext(const char* origin, const char* profileId, IJsonObject* clientConfig, uint32_t pid,
                                     IJsonObject* answer)
{
    Trace(3, "Webadapter API: createContext for host/profileid: [%s][%s]", Text(origin), Text(profileId));
    CToken_KV* token = getToken(origin, profileId);
    if (token == nullptr)
        return 404;
    // Monitoring has to be asked for with a JSON true; a missing member or one of another type
    // leaves it off.
    bool monitor = false;
    if (clientConfig != nullptr && clientConfig->getMemberType("browserMonitor") == JSON_TYPE_BOOL)
        clientConfig->getMemberBoolValue("browserMonitor", &monitor);
    {
        // An early refusal that saves making a client when the list is full. The lock is dropped
        // afterwards, so the result is not final and the limit is tested again before listing.
        CriticalCodeSection lock(&m_csContexts);
        if (m_contexts.size() >= kMaxContexts)
            return 500;
    }
    // Process id 0 stands for no monitoring, and importP7 tests for it. The start time is taken
    // now, while the page is making its call, so that a later process with the same id is not
    // mistaken for the browser.
    const uint32_t browser = monitor ? pid : 0;
    RefHolder<InstanceData> context(
        new (std::nothrow) InstanceData(origin, profileId, browser, browser != 0 ? StartTime(browser) : 0));
    if (!context)
        return 500;
    const auto* random = ZELK_ApiCast<SEC_RANDOM_TABLE>(s_random);
    AuxPtr<char> uid;
    // The uid is the key for every later call on this context, so a text of any other length than
    // kUidLength is refused.
    if (random == nullptr || FAILED(random->random(kRandomSource, kUidLength, SEC_RANDOM_UID_TEXT, &uid))
        || uid == nullptr || std::strlen(uid) != kUidLength)
        return 500;
    context->m_uid = uid;
    IKestrin* client = nullptr;
    // Failing to get a client does not end the call: the context is listed without one, and
    // createPKCS10 or importP7 then answers 500.
    if (SUCCEEDED(token->GetNewKVHandle(&client)) && client != nullptr) {
        client->SetClientConfig(clientConfig);
        context->setClient(client);
    }
    answer->setMemberStringValue("profileid", profileId);
    answer->setMemberStringValue("uid", context->m_uid.c_str());

    AuxRefPtr<CTaskManager> tasks;
    // The expiry is queued before the context is listed. If the limit then refuses the context,
    // the task finds no such uid and does nothing.
    if (SUCCEEDED(CSingletonFactoryImpl<CTaskManager>::New(&tasks))) {
        auto* expiry = new (std::nothrow) HousekeepClass(context->m_uid);
        if (expiry != nullptr)
            tasks->AddTask(HOUSEKEEP_TASK, &HousekeepClass::run, expiry, 300, 1, false);
    }
    CriticalCodeSection lock(&m_csContexts);
    // Test and insertion share one lock, which makes the limit hold. With kMaxContexts - 1
    // contexts listed, two calls can both pass the early test, but the second to arrive here gets
    // 500.
    if (m_contexts.size() >= kMaxContexts)
        return 500;
    // This reference belongs to the list, apart from the local holder's; removeIfListed or the
    // facade's destructor releases it.
    context->addReference();
    m_contexts.push_back(context.get());
    return 200;
}

int CKVCAPIFacadeImpl::cancelContext(const char* origin, const char* profileId, const char* uid, IJsonObject* answer)
{
    Trace(3, "Webadapter API: cancelContext for host/profileid: [%s][%s]", Text(origin), Text(profileId));
    // An unknown uid gives 404, whereas a known one with the wrong profile id or origin gives 403
    // and leaves the context untouched.
    RefHolder<InstanceData> context = getInstanceData(uid);
    if (!context)
        return 404;
    if (!context->validate(profileId, origin))
        return 403;
    removeInstanceData(context.get());
    answer->setMemberStringValue("profileid", profileId);
    answer->setMemberStringValue("uid", context->m_uid.c_str());
    return 200;
}

int CKVCAPIFacadeImpl::createPKCS10(const char* origin, const char* profileId, const char* uid,
                                    const char* subjectNameDER, const char* extensionsDER, IJsonObject* answer)
{
    Trace(3, "Webadapter API: createPKCS10 for host/profileid: [%s][%s]", Text(origin), Text(profileId));
    RefHolder<InstanceData> context = getInstanceData(uid);
    if (!context)
        return 404;
    if (!context->validate(profileId, origin))
        return 403;
    // Key creation and import on one context run one after the other. Cancelling does not take
    // this lock, so it can interrupt an operation that is still running.
    std::lock_guard<std::mutex> operation(context->m_operation);
    AuxRefPtr<IKestrin> client;
    // client() has already added the reference, so it is attached and not counted again. It is
    // null once the context was cancelled or an import has used the client.
    client.Attach(context->client());
    if (!client || subjectNameDER == nullptr)
        return 500;
    // The enrolment client would quietly request its own subject in place of
    // one it cannot read.
    if (*subjectNameDER != 0 && !IsName(subjectNameDER))
        return 500;
    AuxPtr<OctetString> request;
    // The order matters: the request is built for the key just made and can be fetched only after
    // that. The first failure skips the remaining steps.
    if (FAILED(client->CreateKey(0)) || FAILED(client->CreatePKCS10(subjectNameDER, extensionsDER))
        || FAILED(client->GetPKCS10(&request)) || !request)
        return 500;
    // Removed meanwhile: the request belongs to a context that is gone.
    if (context->m_removed)
        return 500;
    StringT<char> text;
    if (FAILED(String_Base64Encode(request, &text)) || static_cast<const char*>(text) == nullptr)
        return 500;
    // Line breaks in the Base64 text are dropped, so the JSON value is one unbroken string:
    // "MIIC", CR, LF, "AB" becomes "MIICAB".
    std::string pkcs10;
    for (const char* c = static_cast<const char*>(text); *c != 0; ++c)
        if (*c != '\r' && *c != '\n')
            pkcs10 += *c;
    answer->setMemberStringValue("profileid", profileId);
    answer->setMemberStringValue("uid", context->m_uid.c_str());
    answer->setMemberStringValue("pkcs10", pkcs10.c_str());
    return 200;
}

int CKVCAPIFacadeImpl::importP7(const char* origin, const char* profileId, const char* uid, const char* pkcs7,
                                IJsonObject* answer)
{
    Trace(3, "Webadapter API: importP7 for host/profileid/uid: [%s][%s][%s]", Text(origin), Text(profileId), Text(uid));
    Trace(3, "Webadapter API: importP7 pkcs7: [%s]", Text(pkcs7));
    RefHolder<InstanceData> context = getInstanceData(uid);
    if (!context)
        return 404;
    // The profile is resolved before the context is validated, so an origin that cannot reach the
    // profile gets 404, and 403 is left for a reachable profile that is not the context's own.
    CToken_KV* token = getToken(origin, profileId);
    if (token == nullptr)
        return 404;
    AuxRefPtr<CToken> held(static_cast<CToken*>(token));
    if (!context->validate(profileId, origin))
        return 403;
    std::lock_guard<std::mutex> operation(context->m_operation);
    // The local reference keeps the client alive after it is taken out of the context. From then
    // on a second import finds no client and answers 500, and a concurrent cancel cannot reach
    // this one, which is why m_removed is tested after the import.
    AuxRefPtr<IKestrin> client;
    client.Attach(context->client());
    if (!client)
        return 500;
    // The import uses the client up, whatever its outcome.
    context->dropClient(false);
    AuxPtr<OctetString> reply;
    // Missing text, undecodable text and a decode without a result all become failures here, so
    // ImportPKCS7 is not called with a null reply.
    HRESULT hr = pkcs7 != nullptr ? String_Base64Decode(pkcs7, &reply) : E_INVALIDARG;
    if (SUCCEEDED(hr) && !reply)
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        hr = client->ImportPKCS7(reply);
    // A failed import must not replace the profile's working login, nor one
    // whose context was cancelled meanwhile.
    if (FAILED(hr) || context->m_removed) {
        // The context stays listed but without a client, so the page has to create a new one; this
        // one goes when it is cancelled or expires.
        client->Cancel();
        return 500;
    }
    token->LoginWithKVHandle(client);
    answer->setMemberStringValue("profileid", profileId);
    answer->setMemberStringValue("status", "SUCCESS");
    // The context leaves the list before the monitor starts, and the local holder keeps its fields
    // readable for createMonitor. The start time passed on is the one from createContext, so a
    // browser that ended during the enrolment is noticed.
    removeInstanceData(context.get());
    if (context->m_pid != 0)
        createMonitor(context->m_origin, context->m_profileId, context->m_pid, context->m_startTime);
    return 200;
}

int CKVCAPIFacadeImpl::deferred(Action action, const char* origin, const char* profileId, IJsonObject* answer)
{
    // The profile is checked now so that the page gets its 404 at once. The action itself runs
    // later as a task, so SUCCESS does not tell how the login or logout went; status does.
    if (getToken(origin, profileId) == nullptr)
        return 404;
    AuxRefPtr<CTaskManager> tasks;
    if (SUCCEEDED(CSingletonFactoryImpl<CTaskManager>::New(&tasks))) {
        auto* task = new (std::nothrow) DeferredClass(action, origin, profileId);
        if (task != nullptr)
            tasks->AddTask(action == ACTION_LOGIN ? LOGIN_TASK : LOGOUT_TASK, &DeferredClass::run, task, 1, 2, false);
    }
    answer->setMemberStringValue("profileid", profileId);
    answer->setMemberStringValue("status", "SUCCESS");
    return 200;
}

int CKVCAPIFacadeImpl::login(const char* origin, const char* profileId, IJsonObject* answer)
{
    Trace(4, "Webadapter API: login for host/profileid: [%s][%s]", Text(origin), Text(profileId));
    return deferred(ACTION_LOGIN, origin, profileId, answer);
}

int CKVCAPIFacadeImpl::logout(const char* origin, const char* profileId, IJsonObject* answer)
{
    Trace(4, "Webadapter API: logout for host/profileid: [%s][%s]", Text(origin), Text(profileId));
    return deferred(ACTION_LOGOUT, origin, profileId, answer);
}

int CKVCAPIFacadeImpl::DeferredClass::run()
{
    AuxRefPtr<CTokenMgr> tokens;
    if (FAILED(TokenManager(tokens)))
        return E_OUTOFMEMORY;
    // The name is resolved again when the task runs, because the configured profiles may have
    // changed since deferred checked them.
    std::string name;
    if (!ResolveProfileName(m_origin.c_str(), m_profileId.c_str(), name))
        return E_TOKEN_NOTFOUND;
    switch (m_action) {
    case ACTION_LOGIN:
        Trace(3, "Webadapter API: trigger login for profile [%s]", name.c_str());
        return tokens->Login(name.c_str(), nullptr);
    case ACTION_LOGOUT:
        Trace(3, "Webadapter API: trigger logout for profile [%s]", name.c_str());
        return tokens->Logout(name.c_str());
    }
    return E_NO_TOKEN_MANAGER;
}

int CKVCAPIFacadeImpl::status(const char* origin, const char* profileId, IJsonObject* answer)
{
    Trace(4, "Webadapter API: status for host/profileid: [%s][%s]", Text(origin), Text(profileId));
    CToken_KV* token = getToken(origin, profileId);
    if (token == nullptr)
        return 404;
    // Keeps the token for the NeedLogin call below, as getToken leaves the caller no reference.
    AuxRefPtr<CToken> held(static_cast<CToken*>(token));
    answer->setMemberStringValue("profileid", profileId);
    answer->setMemberStringValue("status", token->NeedLogin() ? "LOGGED_OUT" : "LOGGED_IN");
    return 200;
}

int CKVCAPIFacadeImpl::clearSChannelCache(IJsonObject* answer)
{
    answer->setMemberStringValue("status", "SUCCESS");
    return 200;
}

int CKVCAPIFacadeImpl::getProfileNames(IJsonObject* answer)
{
    AuxPtr<char> names;
    // Having no profiles is not an error: the list is then a single NUL, not null, and the page
    // gets an empty array with 200.
    if (FAILED(getProfileNamesList(&names)) || names == nullptr)
        return 500;
    AuxRefPtr<IJsonArray> profiles;
    if (FAILED(answer->createMemberArrayValue("profiles", &profiles)) || !profiles)
        return 500;
    unsigned long index = 0;
    // Each step skips a name and its NUL, and the empty text ends the walk: "a", NUL, "bc", NUL,
    // NUL fills items 0 and 1.
    for (const char* name = names; *name != 0; name += std::strlen(name) + 1)
        profiles->setItemStringValue(index++, name);
    return 200;
}

}  // namespace ZELK::PSESVC

/*
 * Turns HTTP requests from a browser client into calls on the API facade and the results into HTTP
 * answers. HandleRequest checks the origin first, then hands the request to the GET, POST or
 * OPTIONS handler, which strips the path prefix, checks the parameters and calls the facade. The
 * facade's integer results are HTTP statuses: 200 sends the filled JSON object, another value goes
 * out as an error. A handler instance also registers the client process it serves, from
 * SetProperties until its destruction.
 */
#include "api_handler.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "../core/create_object.h"
#include "../model/model_clients.h"
#include "qev_results.h"
#include "zelk_alloc.h"
#include "zelk_module.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC::WEBCLIENT {

namespace {

constexpr const char* TRACE_MODULE = "webadapter";

// Filled in by the loader below and possibly NULL, so users check the table before calling through
// it.
API_COMMON* s_json = nullptr;
CLoadAPI s_loadJson("zelkbase", JSONAPI_NAME, &s_json);

CZELK_CLASS s_handlerClass("zelk", API_HANDLER_CLASS, &CFactoryImpl<CAPIHandler>::New);
CZELK_CLASS s_factoryClass("zelk", API_FACTORY_CLASS, &CSingletonFactoryImpl<CAPIFactory>::New);

// A string member of a parsed body; NULL when the body or the member is
// missing or the member is no string.
const char* StringMember(IJsonObject* object, const char* name)
{
    if (object == nullptr || object->getMemberType(name) != JSON_TYPE_STRING)
        return nullptr;
    return object->getMemberStringValueStatic(name);
}

HRESULT NewJsonObject(IJsonObject** out)
{
    const auto* json = ZELK_ApiCast<JSONAPI_FUNCTION_TABLE>(s_json);
    return json != nullptr ? json->json_create(out) : E_FAIL;
}

}  // namespace

CAPIHandler::CAPIHandler()
{
    // A constructor cannot report failure; HandleRequest checks m_facade and returns E_FAIL if
    // this did not work.
    ZELK_CreateObject("zelk", KVC_API_FACADE_CLASS, &m_facade);
}

CAPIHandler::~CAPIHandler()
{
    // Balances the ClientConnect in SetProperties; a process id of 0 means no client was
    // registered.
    if (m_pid != 0)
        CModelClients::ClientDisconnect(kBrowserClient, m_pid);
}

HRESULT CAPIHandler::SetProperties(SECAttribute* attributes)
{
    for (const SECAttribute* a = attributes; a != nullptr; a = a->next) {
        if (a->id == ATTR_CLIENT_PID && a->value != nullptr) {
            m_pid = *static_cast<const uint32_t*>(a->value);
            CModelClients::ClientConnect(kBrowserClient, m_pid);
            // Only the first process id counts, so that one connect matches the one disconnect in
            // the destructor.
            break;
        }
    }
    return S_OK;
}

HRESULT CAPIHandler::HandleRequest(IHTTPRequest* request, IHTTPResponse** response)
{
    // Marks the client as active even for a request that is refused below.
    CModelClients::ClientActive(kBrowserClient, m_pid);
    if (request == nullptr || response == nullptr)
        return E_INVALIDARG;
    if (!m_facade)
        return E_FAIL;
    AuxRefPtr<IHTTPResponse> answer;
    if (FAILED(ZELK_CreateObject("zelkbase", ZELK_CLASS_HTTP_RESPONSE, &answer)))
        return E_OUTOFMEMORY;
    answer->addHeader("Connection", "close");

    AuxPtr<char> allowed;
    bool accepted;
    {
        AuxPtr<char> origin;
        // Falls back to the Referer header when the request has no Origin. With neither,
        // checkOrigin gets NULL and decides.
        if (FAILED(request->getHeaderValue("Origin", &origin)) || origin == nullptr)
            request->getHeaderValue("Referer", &origin);
        // The allowed origin outlives this block because the handlers and the CORS header below
        // need it; the raw header value is freed here.
        accepted = m_facade->checkOrigin(origin, &allowed);
    }
    if (!accepted)
        SECTRACE_WriteLn(TRACE_MODULE, 3, "origin check failed");

    const char* method = request->getMethod();
    // A missing method becomes an empty string, which matches no handler and ends in 405 if the
    // origin was accepted.
    method = method != nullptr ? method : "";
    if (accepted) {
        if (std::strcmp(method, "GET") == 0) {
            HandleGET(request, answer, allowed);
        } else if (std::strcmp(method, "POST") == 0) {
            HandlePOST(request, answer, allowed);
        } else if (std::strcmp(method, "OPTIONS") == 0) {
            HandleOPTIONS(request, answer);
        } else {
            SECTRACE_FormatLn(TRACE_MODULE, 4, "HTTP method %s not allowed, reject", method);
            CreateError(answer, 405, nullptr);
        }
    } else if (std::strcmp(method, "OPTIONS") == 0) {
        HandleOPTIONS(request, answer);
    } else {
        CreateError(answer, 403, "API CALL FROM ORIGIN NOT ALLOWED");
    }
    // Covers errors from an accepted origin too, such as 404 or 405, so the browser lets the page
    // read them. The 403 answer gets neither header.
    if (accepted || std::strcmp(method, "OPTIONS") == 0) {
        // A refused origin has no allowed origin: only the age is added.
        answer->addHeader("Access-Control-Allow-Origin", accepted ? static_cast<const char*>(allowed) : nullptr);
        answer->addHeader("Access-Control-Max-Age", "0");
    }
    *response = answer.Detach();
    // S_OK means that an answer exists; refusals and API errors show only in its status.
    return S_OK;
}

const char* CAPIHandler::CheckKVCNamespace(IHTTPRequest* request, IHTTPResponse* response)
{
    static constexpr char kApiPrefix[] = "/kvc3/api/";
    const char* path = request->getPath();
    if (path != nullptr) {
        // These two keep their folder in the name, while the longer prefix is cut off whole:
        // "/mzt/sign" gives "mzt/sign", but "/kvc3/api/login" gives "login". The result points
        // into the request's path and is valid no longer than that.
        if (std::strncmp(path, "/kvc/", 5) == 0 || std::strncmp(path, "/mzt/", 5) == 0)
            return path + 1;
        if (std::strncmp(path, kApiPrefix, sizeof(kApiPrefix) - 1) == 0)
            return path + sizeof(kApiPrefix) - 1;
    }
    CreateError(response, 404, "Only requests in KVC namespace supported");
    return nullptr;
}

void CAPIHandler::HandleGET(IHTTPRequest* request, IHTTPResponse* response, const char* allowed)
{
    const char* name = CheckKVCNamespace(request, response);
    if (name == nullptr || *name == 0)
        return;
    SECTRACE_FormatLn(TRACE_MODULE, 3, "webadapter API method: %s", name);
    AuxRefPtr<IJsonObject> object;
    AuxPtr<char> profileId;
    int result;
    const char* traceName;
    if (strcasecmp(name, "status") == 0) {
        if (FAILED(request->getQueryString("profileid", &profileId)) || profileId == nullptr || *profileId == 0) {
            CreateError(response, 400, "PROFILEID MISSING");
            return;
        }
        if (FAILED(NewJsonObject(&object))) {
            CreateError(response, 500, nullptr);
            return;
        }
        result = m_facade->status(allowed, profileId, object);
        traceName = "GET::status";
    } else if (strcasecmp(name, "profileNames") == 0) {
        if (FAILED(NewJsonObject(&object))) {
            CreateError(response, 500, nullptr);
            return;
        }
        result = m_facade->getProfileNames(object);
        traceName = "GET::profileNames";
    } else {
        CreateError(response, 404, "API NOT FOUND");
        return;
    }
    // Only GET answers forbid caching, so that a later status query reaches the service instead of
    // the browser's cache.
    if (result == 200) {
        response->addHeader("Cache-Control", "no-cache, no-store, must-revalidate");
        response->addHeader("Pragma", "no-cache");
        response->addHeader("Expires", "0");
        CreateSuccess(response, object);
        return;
    }
    // The profile id is empty for profileNames, so the trace gets a placeholder.
    TraceError(result, traceName, allowed, profileId != nullptr ? static_cast<const char*>(profileId) : "NoProfileID");
    CreateError(response, result, nullptr);
}

void CAPIHandler::HandlePOST(IHTTPRequest* request, IHTTPResponse* response, const char* allowed)
{
    const char* name = CheckKVCNamespace(request, response);
    if (name == nullptr)
        return;
    AuxRefPtr<IJsonObject> body;
    if (request->hasBody()) {
        OctetString blob {};
        const auto* json = ZELK_ApiCast<JSONAPI_FUNCTION_TABLE>(s_json);
        // A body that does not parse is treated like a missing one. The request is not refused
        // here; the checks below report what they lack.
        if (SUCCEEDED(request->getBodyBlob(&blob)) && json != nullptr && FAILED(json->json_parse(&blob, &body)))
            body.Free();
    }
    // Points into the parsed body and must not be used after the body is freed.
    const char* profileId = StringMember(body, "profileid");

    AuxRefPtr<IJsonObject> object;
    // These two names are compared with case, unlike the ones below, and go to transact without a
    // profile id. The body passed on may be NULL.
    if (std::strcmp(name, "kvc/getprofiles") == 0 || std::strcmp(name, "mzt/sign") == 0) {
        if (FAILED(NewJsonObject(&object))) {
            CreateError(response, 500, nullptr);
            return;
        }
        if (FAILED(m_facade->transact(allowed, name, body, object)))
            CreateError(response, 404, "API NOT FOUND");
        else
            CreateSuccess(response, object);
        return;
    }
    if (*name == 0) {
        CreateError(response, 404, "API NOT FOUND");
        return;
    }
    // From here on the body is known to exist, since a profile id can only have come from it. The
    // createContext branch relies on that when it calls the body directly.
    if (profileId == nullptr) {
        CreateError(response, 400, "PROFILE ID MISSING");
        return;
    }
    SECTRACE_FormatLn(TRACE_MODULE, 3, "webadapter API method: %s", name);
    if (FAILED(NewJsonObject(&object))) {
        CreateError(response, 500, nullptr);
        return;
    }
    int result;
    const char* traceName;
    if (strcasecmp(name, "createPKCS10") == 0) {
        const char* subject = StringMember(body, "subjectNameDER");
        const char* extensions = StringMember(body, "extensionsDER");
        const char* uid = StringMember(body, "uid");
        // The members are checked in a fixed order, so a request lacking several is told about the
        // first: subject, then extensions, then uid.
        if (subject == nullptr) {
            CreateError(response, 400, "Subject missing");
            return;
        }
        if (extensions == nullptr) {
            CreateError(response, 400, "Extension missing");
            return;
        }
        if (uid == nullptr) {
            CreateError(response, 400, "UID missing");
            return;
        }
        result = m_facade->createPKCS10(allowed, profileId, uid, subject, extensions, object);
        traceName = "POST::createPKCS10";
    } else if (strcasecmp(name, "clearSChannelCache") == 0) {
        result = m_facade->clearSChannelCache(object);
        traceName = "POST::clearSChannelCache";
    } else if (strcasecmp(name, "cancelContext") == 0) {
        // A missing uid is passed to the facade as NULL rather than refused here; importP7 below
        // does the same with uid and pkcs7.
        result = m_facade->cancelContext(allowed, profileId, StringMember(body, "uid"), object);
        traceName = "POST::cancelContexte";
    } else if (strcasecmp(name, "createContext") == 0) {
        AuxRefPtr<IJsonObject> config;
        if (body->getMemberType("clientConfig") != JSON_TYPE_OBJECT
            || FAILED(body->getMemberObjectValue("clientConfig", &config)) || !config) {
            CreateError(response, 400, "Config Object missing");
            return;
        }
        // Takes the client's process id as well, which is 0 if SetProperties was given none.
        result = m_facade->createContext(allowed, profileId, config, m_pid, object);
        traceName = "POST::createContext";
    } else if (strcasecmp(name, "importP7") == 0) {
        result = m_facade->importP7(allowed, profileId, StringMember(body, "uid"), StringMember(body, "pkcs7"), object);
        traceName = "POST::importP7";
    } else if (strcasecmp(name, "login") == 0) {
        result = m_facade->login(allowed, profileId, object);
        traceName = "POST::login";
    } else if (strcasecmp(name, "logout") == 0) {
        result = m_facade->logout(allowed, profileId, object);
        traceName = "POST::logout";
    } else {
        CreateError(response, 404, "API NOT FOUND");
        return;
    }
    if (result == 200) {
        CreateSuccess(response, object);
        return;
    }
    TraceError(result, traceName, allowed, profileId);
    CreateError(response, result, nullptr);
}

void CAPIHandler::HandleOPTIONS(IHTTPRequest* request, IHTTPResponse* response)
{
    const char* name = CheckKVCNamespace(request, response);
    if (name == nullptr || *name == 0) {
        // For a path outside the namespace CheckKVCNamespace has already written a 404; this text
        // then replaces its body.
        CreateError(response, 404, "Options::API METHOD NOT FOUND");
        return;
    }
    SECTRACE_WriteLn(TRACE_MODULE, 3, "webadapter API : send CORS OPTION response");
    // 204 carries no body. The method name is not checked against the known ones, so a preflight
    // for an unknown name also gets this answer, and the 404 follows with the real request.
    response->setStatus(204, nullptr);
    response->addHeader("Access-Control-Allow-Methods", "POST, GET");
    response->addHeader("Access-Control-Allow-Headers", "accept, content-type");
}

void CAPIHandler::CreateError(IHTTPResponse* response, int status, const char* text)
{
    response->setStatus(status, nullptr);
    // Without a text the client learns just the status, as with results handed back by the facade.
    if (text != nullptr) {
        SECTRACE_FormatLn(TRACE_MODULE, 4, "HTTP Error Response: %s [%d]", text, status);
        response->setBody(text);
    } else {
        SECTRACE_FormatLn(TRACE_MODULE, 4, "HTTP Error Response with error code %d", status);
        response->setBody("");
    }
}

void CAPIHandler::CreateSuccess(IHTTPResponse* response, IJsonObject* object)
{
    response->setStatus(200, nullptr);
    response->addHeader("Content-Type", "application/json; charset=utf-8");
    if (object == nullptr)
        return;
    AuxPtr<OctetString> dump;
    // If the object cannot be written out, the answer stays a 200 with its content type but
    // without a body.
    if (FAILED(object->Dump(&dump)) || !dump)
        return;
    // The dump comes with a length, while setBody takes a C string; the copy adds the terminating
    // zero.
    std::string text(reinterpret_cast<const char*>(dump->data), static_cast<size_t>(dump->length));
    response->setBody(text.c_str());
}

void CAPIHandler::TraceError(int status, const char* name, const char* origin, const char* profileId)
{
    // A 500 is left out of this trace; for other statuses the origin and profile id are traced to
    // show why a call was turned down.
    if (status == 500)
        return;
    m_facade->traceOrigins(origin, profileId);
    m_facade->traceProfileIDs(origin, profileId);
    SECTRACE_FormatLn(TRACE_MODULE, 4, "HTTP Error(%d) on Method: %s", status, name);
}

HRESULT CAPIFactory::CreateInstance(IUnknown*, const GUID& iid, void** out)
{
    // The factory is a singleton, but each call makes a new handler, so process ids are not shared
    // between clients.
    return CFactoryImpl<CAPIHandler>::New(iid, out);
}

HRESULT CAPIFactory::LockServer(bool)
{
    return S_OK;
}

HRESULT CAPIFactory::CreateInstance()
{
    return S_OK;
}

}  // namespace ZELK::PSESVC::WEBCLIENT

#include "web_adapter_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

#include "../core/create_object.h"
#include "../core/task_manager.h"
#include "tls_connection_factory.h"
#include "zelk_sock_diag.h"
#include "zelk_timeapi.h"
#include "zelk_trace.h"
#include "zelk_user_name.h"

namespace ZELK::PSESVC {

namespace {

constexpr const char* TRACE_MODULE = "webadapter";
constexpr const char* RAW_SERVER_CLASS = "zelk.comsock.raw.server";
constexpr const char* API_FACTORY_CLASS = "zelk.webclient.api.factory";

}  // namespace

CWebAdapterService::CWebAdapterService()
{
    GetResourceManager(L"zelkgui", &m_texts);
}

CWebAdapterService::~CWebAdapterService()
{
    CTaskManager* tasks = nullptr;
    if (SUCCEEDED(CTaskManager::GetExisting(&tasks))) {
        tasks->DeleteTask(&CWebAdapterService::RunStart, reinterpret_cast<unsigned long>(this));
        tasks->Release();
    }
    Stop();
}

void CWebAdapterService::SetError(const char* key)
{
    const wchar_t* text = m_texts ? m_texts->GetW(key) : nullptr;
    if (text == nullptr || std::wcscmp(text, ZELK_RESLOADER_NO_RESOURCES_W) == 0)
        m_error.clear();
    else
        m_error = text;
}

// The port is the one the local server's certificate names. A port that
// another program holds is taken once that program lets it go (the token
// tries again while the profile stays logged in); the line names the
// holder's user when the socket table tells it, and the tool that names the
// program only where that tool can (a socket of this user's). A port that
// needs privilege, or any other refusal, is said with the system's reason.
// Said on the local-server row, and once per port and reason in the trace
// and on standard error, where a headless service has its only reader.
void CWebAdapterService::CannotListen(HRESULT reason)
{
    const long port = Port();
    const int error = ZELK_BindError(reason);
    m_portHeld = reason == E_FAIL;
    SetError(m_portHeld ? "LOCALSERVER_ERR_PORT_IN_USE"
                        : (reason == E_ACCESSDENIED ? "LOCALSERVER_ERR_PORT_PRIVILEGED" : "LOCALSERVER_ERR_PORT"));
    // The row says the same threshold as the line below: both read it here.
    const int first = reason == E_ACCESSDENIED ? FirstUnprivilegedPort() : 0;
    for (const auto& [mark, value] :
         {std::pair {L"%1", std::to_wstring(port)}, std::pair {L"%2", std::to_wstring(first)}})
        for (size_t at = m_error.find(mark); at != std::wstring::npos; at = m_error.find(mark, at + value.size()))
            m_error.replace(at, 2, value);
    if (m_saidPort == port && m_saidReason == reason)
        return;
    m_saidPort = port;
    m_saidReason = reason;
    char line[768];
    const char* program = program_invocation_short_name;
    if (m_portHeld) {
        uid_t owner = 0;
        std::string holder;
        // Either address held is the port held: the line names the one
        // whose holder is known.
        const char* address = "127.0.0.1 or [::1]";
        if (ZELK_LoopbackListenerOwner(static_cast<int>(port), &owner, &address)) {
            if (owner == geteuid())
                holder = " (a program of this user's: \"ss -ltnp sport = " + std::to_string(port) + "\" names it)";
            else
                holder = " (a program of user " + ZELK_UserText(owner)
                         + ": another user's Kestrin whose certificate names the same port, say)";
        }
        std::snprintf(line, sizeof line,
                      "%s: the local server cannot listen on %s port %ld, which another program holds%s; "
                      "stop that program, or have this user's local-server certificate issued for another port; the "
                      "server takes the port once it is free, while the profile stays logged in",
                      program, address, port, holder.c_str());
    } else if (reason == E_ACCESSDENIED) {
        std::snprintf(line, sizeof line,
                      "%s: the local server cannot listen on 127.0.0.1 port %ld: the system allows ports below %d "
                      "only to privileged programs; have this user's local-server certificate issued for a port of "
                      "%d or above",
                      program, port, first, first);
    } else {
        std::snprintf(line, sizeof line, "%s: the local server cannot listen on 127.0.0.1 port %ld: %s", program, port,
                      error != 0 ? std::strerror(error) : "the system refused it");
    }
    Say(line);
}

// The port the TLS factory gives the raw server; 0 without one.
long CWebAdapterService::Port()
{
    long port = 0;
    ZELK_PTR(ITunnelControl) control;
    control = static_cast<ITunnelSource*>(m_tlsFactory);
    if (control) {
        SECAttribute attribute {};
        attribute.id = ATTR_LOCAL_PORT;
        control->GetProperties(&attribute);
        ZELK_AttrGetInteger(&attribute, ATTR_LOCAL_PORT, &port);
    }
    return port;
}

void CWebAdapterService::Say(const char* line)
{
    SECTRACE_WriteLn(TRACE_MODULE, 1, line);
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

// The lowest port that needs no privilege, as the system is set.
int CWebAdapterService::FirstUnprivilegedPort()
{
    int first = 1024;
    if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re")) {
        if (std::fscanf(file, "%d", &first) != 1)
            first = 1024;
        std::fclose(file);
    }
    return first;
}

bool CWebAdapterService::WaitsForPort()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_portHeld;
}

std::wstring CWebAdapterService::getErrorMessage()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_error;
}

HRESULT CWebAdapterService::Start()
{
    // The token's verbs and the local-server row's update both reach here.
    std::lock_guard<std::mutex> lock(m_lock);
    HRESULT hr;
    if (!m_rawServer) {
        hr = ZELK_CreateObject("zelkcomsock", RAW_SERVER_CLASS, &m_rawServer);
        if (FAILED(hr))
            return hr;
    }
    if (!m_apiFactory) {
        hr = ZELK_CreateObject("zelk", API_FACTORY_CLASS, &m_apiFactory);
        if (FAILED(hr))
            return hr;
    }
    m_rawServer->Disconnect(m_tlsFactory);
    m_tlsFactory.Free();
    // The class identifier answers the object itself, whose first base is
    // its class factory.
    AuxRefPtr<IClassFactory> tlsFactory;
    hr = ZELK_CreateObject("zelk", WEBCLIENT::TLS_FACTORY_CLASS, IID_CTLSConnectionFactory,
                           reinterpret_cast<void**>(&tlsFactory));
    if (FAILED(hr))
        return hr;
    // A factory whose configuration failed would listen and refuse every
    // connection: report it and bind nothing.
    hr = static_cast<WEBCLIENT::CTLSConnectionFactory*>(static_cast<IClassFactory*>(tlsFactory))->CreateInstance();
    if (FAILED(hr)) {
        SetError("LOCALSERVER_ERR_TLS_ERROR");
        return hr;
    }
    hr = tlsFactory->QueryInterface(IID_ITunnelSource, reinterpret_cast<void**>(&m_tlsFactory));
    if (FAILED(hr))
        return hr;
    hr = m_rawServer->Connect(m_tlsFactory);
    if (FAILED(hr)) {
        CannotListen(hr);
        return hr;
    }
    // Whoever read that it could not listen reads that it does now.
    if (m_saidPort != 0) {
        char line[256];
        std::snprintf(line, sizeof line, "%s: the local server listens on localhost port %ld now",
                      program_invocation_short_name, Port());
        Say(line);
    }
    m_saidPort = 0;
    m_saidReason = S_OK;
    m_portHeld = false;
    hr = m_tlsFactory->Connect(m_apiFactory);
    if (FAILED(hr)) {
        SetError("LOCALSERVER_ERR_TLS_ERROR");
        return hr;
    }
    SECTRACE_WriteLn(TRACE_MODULE, 4, "Webadapter local server started successfully.");
    return S_OK;
}

HRESULT CWebAdapterService::Stop()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_tlsFactory && m_rawServer) {
        m_tlsFactory->Disconnect(m_apiFactory);
        m_rawServer->Disconnect(m_tlsFactory);
    }
    m_rawServer.Free();
    m_tlsFactory.Free();
    m_apiFactory.Free();
    return S_OK;
}

int CWebAdapterService::RunStart(unsigned long service)
{
    reinterpret_cast<CWebAdapterService*>(service)->Start();
    return 0;
}

HRESULT CWebAdapterService::StartTask()
{
    CTaskManager* tasks = nullptr;
    HRESULT hr = CSingletonFactoryImpl<CTaskManager>::New(&tasks);
    if (FAILED(hr) || tasks == nullptr)
        return FAILED(hr) ? hr : E_FAIL;
    hr = tasks->AddTask("CWebAdapterService::StartTask", &CWebAdapterService::RunStart,
                        reinterpret_cast<unsigned long>(this), 0, TIME_UNIT_MILLISECONDS, false);
    tasks->Release();
    return hr;
}

}  // namespace ZELK::PSESVC

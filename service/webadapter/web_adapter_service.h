// The local HTTPS server of the local-server profile: the raw TCP server on
// 127.0.0.1 and [::1], the TLS connection factory and the API factory, linked on Start
// and unlinked on Stop. The local-server token holds one for its whole life.
#pragma once

#include <mutex>
#include <string>

#include "zelk_classfactory.h"
#include "zelk_holders.h"
#include "zelk_ptr.h"
#include "zelk_resloader.h"
#include "zelk_tunnel.h"

namespace ZELK::PSESVC {

class CWebAdapterService {
public:
    CWebAdapterService();
    virtual ~CWebAdapterService();
    CWebAdapterService(const CWebAdapterService&) = delete;
    CWebAdapterService& operator=(const CWebAdapterService&) = delete;

    // Builds the chain; 0 or the failing step's result. A TLS configuration
    // that fails binds nothing.
    virtual HRESULT Start();
    // Unlinks and releases the chain; 0.
    virtual HRESULT Stop();
    // The text of the last failed start, copied.
    std::wstring getErrorMessage();
    // Queues Start on the task manager, due at once.
    HRESULT StartTask();
    // Whether the last start failed because another program holds the port:
    // a later start takes it once that program lets it go.
    bool WaitsForPort();

private:
    static int RunStart(unsigned long service);
    void SetError(const char* key);
    // The row's text, the trace's and standard error's line for a port that
    // cannot be bound, for the raw server's `reason`.
    void CannotListen(HRESULT reason);
    static int FirstUnprivilegedPort();
    long Port();
    // A line for the trace and standard error.
    static void Say(const char* line);

    std::mutex m_lock;
    AuxRefPtr<ITunnelSource> m_rawServer;
    AuxRefPtr<IClassFactory> m_apiFactory;
    AuxRefPtr<ITunnelSource> m_tlsFactory;
    std::wstring m_error;
    // The port and reason last said, the port 0 after a start.
    long m_saidPort = 0;
    HRESULT m_saidReason = S_OK;
    bool m_portHeld = false;  // the last start found the port held
    ZELK_PTR(IResourceManager) m_texts;
};

}  // namespace ZELK::PSESVC

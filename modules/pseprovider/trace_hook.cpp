// The trace hook of client programs: the crypto library's lines go to
// the system log under the client program's own name, never waiting for it,
// and the library's level follows the policy value "trace" "Level".
#include <syslog.h>

#include <atomic>
#include <mutex>
#include <string>

#include "provider.h"
#include "zelk_loader.h"
#include "zelk_module.h"
#include "zelk_policy_client.h"
#include "zelk_sync.h"
#include "zelk_syslog.h"

API_COMMON* ZELK_POLICY_TABLE = nullptr;

namespace ZELK::ZELKPSE {
namespace {

// Bound on the first hook installation, released with the module.
CUnloadAPI s_unloadPolicy(&ZELK_POLICY_TABLE);

std::mutex s_hookLock;
ZELK_ForkHandled s_hookLockForked(s_hookLock);
void* s_library = nullptr;
QEV_REGISTER_TRACE_CALLBACK_FN s_registerTraceCallback = nullptr;
// Atomic because Signal reads it without s_hookLock. Signal cannot take that lock:
// ZELKPSE_EnableTraces calls it while holding it, and std::mutex is not recursive.
std::atomic<QEV_SET_TRACE_LEVEL_FN> s_setTraceLevel {nullptr};
ZELK_IPolicy* s_pPolTrace = nullptr;
std::atomic<unsigned> s_TraceLevel {0};

int SyslogPriority(int level)
{
    // Level 1 becomes an error and 5 a debug line; anything else, such as 3, is a notice.
    switch (level) {
    case 1:
        return LOG_ERR;
    case 5:
        return LOG_DEBUG;
    default:
        return LOG_NOTICE;
    }
}

// A null text logs the prefix alone. The level last stored in s_TraceLevel goes back to the
// library.
int ZELKPSE_Trace(int level, const char*, const char*, const char* text)
{
    ZELK_SyslogNoWait(LOG_USER | SyslogPriority(level), (std::string("Kestrin Client: ") + (text ? text : "")).c_str());
    return static_cast<int>(s_TraceLevel.load());
}

class Callback final : public ISignal {
public:
    void Signal() override
    {
        ZELK_IPolicy* policy = s_pPolTrace;
        // The policy value works as a switch: 1 and 4 both give level 5, while 0 or no policy
        // gives 0.
        s_TraceLevel = policy != nullptr && policy->GetDWORD("Level") != 0 ? 5 : 0;
        if (QEV_SET_TRACE_LEVEL_FN set = s_setTraceLevel.load())
            set(static_cast<int>(s_TraceLevel.load()));
    }
};
Callback s_TraceLevelChangedCallback;

// The module may be unloaded without being finalised: the library must not
// call into it afterwards.
struct UnhookAtUnload {
    // Defined last among the objects here, so it is destroyed first. After ZELKPSE_DisableTraces
    // the pointer is null and the freed library is not called.
    ~UnhookAtUnload()
    {
        if (s_registerTraceCallback != nullptr)
            s_registerTraceCallback(0, nullptr);
    }
} s_unhookAtUnload;

}  // namespace

void ZELKPSE_EnableTraces()
{
    std::lock_guard<std::mutex> lock(s_hookLock);
    // The library handle also marks the set-up as begun. It stays set when a later step returns
    // early, so further calls do nothing until ZELKPSE_DisableTraces frees it.
    if (s_library != nullptr)
        return;
    if (FAILED(ZELK_LoadLibrary("qevcrypto", &s_library)) || s_library == nullptr)
        return;
    auto registerCallback = reinterpret_cast<QEV_REGISTER_TRACE_CALLBACK_FN>(
        ZELK_GetProcAddress(s_library, "Qevcryptolib_RegisterTraceCallback"));
    auto setLevel =
        reinterpret_cast<QEV_SET_TRACE_LEVEL_FN>(ZELK_GetProcAddress(s_library, "Qevcryptolib_SetTraceLevel"));
    if (registerCallback == nullptr || setLevel == nullptr)
        return;
    if (ZELK_POLICY_TABLE == nullptr && FAILED(ZELK_GetAPI(ZELK_POLICY_MODULE, ZELK_POLICY_API, &ZELK_POLICY_TABLE)))
        return;
    ZELK_IPolicy* policy = nullptr;
    if (FAILED(ZELK_PolOpen("trace", &policy)) || policy == nullptr)
        return;
    // Set only once every lookup has succeeded, and before Signal, which reads the policy and the
    // level function from these variables.
    s_pPolTrace = policy;
    s_setTraceLevel = setLevel;
    s_registerTraceCallback = registerCallback;
    policy->RegisterCallback(&s_TraceLevelChangedCallback);
    // Called directly to apply the present level, before the library gets the trace function.
    s_TraceLevelChangedCallback.Signal();
    registerCallback(0, &ZELKPSE_Trace);
}

void ZELKPSE_DisableTraces()
{
    std::lock_guard<std::mutex> lock(s_hookLock);
    // Taking down runs in this order: the library stops calling ZELKPSE_Trace, the policy forgets
    // the callback before it is released, and the library goes last because both function pointers
    // lead into it.
    if (s_registerTraceCallback != nullptr)
        s_registerTraceCallback(0, nullptr);
    s_registerTraceCallback = nullptr;
    if (s_pPolTrace != nullptr) {
        s_pPolTrace->RegisterCallback(nullptr);
        s_pPolTrace->Release();
        s_pPolTrace = nullptr;
    }
    s_setTraceLevel = nullptr;
    s_TraceLevel = 0;
    if (s_library != nullptr)
        ZELK_FreeLibrary(&s_library);
}

}  // namespace ZELK::ZELKPSE

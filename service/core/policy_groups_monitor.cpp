/*
 * Downloads the user's group policy when the configured address changes, its time-to-live passes,
 * a failed attempt is due again or a reload is forced. The notify thread makes the downloader and
 * opens the local policy, which is given the monitor's event to signal; Reload does the work under
 * m_csReload, and the scheduler's tasks come back to it through ReloadTTL. m_lastAddress ties
 * these paths together: it holds the address of the last successful download, and while it
 * matches, Reload downloads nothing.
 */
#include "policy_groups_monitor.h"

#include <cstring>

#include "task_manager.h"
#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_policy_client.h"
#include "zelk_timeapi.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

CZELK_CLASS s_class("zelk", "zelk.policygroupsmonitor", &CSingletonFactoryImpl<CPolicyGroupsMonitor>::New);

constexpr const char* kGroupPath = "groups/user";
constexpr const char* kGroup = "user";
constexpr unsigned int kDownloadFlags = 2;
constexpr unsigned long long kRetrySeconds = 300;
constexpr unsigned long long kNetworkCheckSeconds = 10;

}  // namespace

HRESULT CPolicyGroupsMonitor::Initialize()
{
    CSingletonFactoryImpl<CPolicyGroupsMonitor>::Initialize();
    return CMonitor::Initialize();
}

HRESULT CPolicyGroupsMonitor::Finalize()
{
    CMonitor::Finalize();
    return CSingletonFactoryImpl<CPolicyGroupsMonitor>::Finalize();
}

HRESULT CPolicyGroupsMonitor::Resume(bool signal)
{
    if (signal)
        m_force = true;
    return CMonitor::Resume(signal);
}

HRESULT CPolicyGroupsMonitor::NotifyThread_Initialize()
{
    IKestrinPolicy* downloader = nullptr;
    if (FAILED(ZELK_CreateObject("zelkkvlogin", ZELK_KESTRIN_POLICY_CLASS, IID_IKestrinPolicy,
                                 reinterpret_cast<void**>(&downloader)))
        || downloader == nullptr)
        return E_FAIL;
    CriticalCodeSection lock(&m_csReload);
    m_downloader.Attach(downloader);
    // A policy that cannot be opened does not fail the start; Reload answers S_FALSE while
    // m_policy is null. One that is still open is kept.
    if (!m_policy)
        ZELK_PolOpen(kGroupPath, &m_policy);
    return S_OK;
}

HRESULT CPolicyGroupsMonitor::RegisterEvent()
{
    CriticalCodeSection lock(&m_csReload);
    if (m_policy)
        m_policy->RegisterCallback(GetSignal());
    return S_OK;
}

HRESULT CPolicyGroupsMonitor::NotifyThread_Finalize()
{
    CriticalCodeSection lock(&m_csReload);
    if (m_policy) {
        // The callback is the event inside this monitor, so it is withdrawn before the policy is
        // let go.
        m_policy->RegisterCallback(nullptr);
        m_policy = nullptr;
    }
    return S_OK;
}

HRESULT CPolicyGroupsMonitor::ReloadNow()
{
    // The lock covers both steps, so no other reload can set the address in between. Reload enters
    // the same section again on this thread, which therefore has to be re-entrant.
    CriticalCodeSection lock(&m_csReload);
    m_lastAddress.Empty();
    return Reload();
}

HRESULT CPolicyGroupsMonitor::ReloadTTL()
{
    return ReloadNow();
}

HRESULT CPolicyGroupsMonitor::ReloadIfNetworkHasChanged()
{
    return S_OK;
}

HRESULT CPolicyGroupsMonitor::Reload()
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CPolicyGroupsMonitor::Reload");
    CriticalCodeSection lock(&m_csReload);
    if (!m_policy || !m_downloader)
        return trace.result = S_FALSE;
    // m_force is not cleared here, so after one signalled Resume the comparison below never
    // matches again.
    if (m_force)
        m_lastAddress.Empty();

    StringT<char> host(static_cast<ZELK_IPolicy*>(m_policy), "PolicyHost");
    StringT<char> path(static_cast<ZELK_IPolicy*>(m_policy), "PolicyPath");
    if (host.IsEmpty() || path.IsEmpty()) {
        m_downloader->DownloadPolicy(nullptr, kDownloadFlags, kGroup);
        m_lastAddress.Empty();
        return trace.result = S_FALSE;
    }
    StringT<char> address(host);
    address.Append(path);
    // A signal for some other value of the group ends here. The scheduled time-to-live task stays
    // in place, because tasks are deleted only further down.
    if (!m_lastAddress.IsEmpty() && std::strcmp(m_lastAddress, address) == 0)
        return trace.result = S_OK;

    CTaskManager* scheduler = nullptr;
    CSingletonFactoryImpl<CTaskManager>::New(&scheduler);
    if (scheduler) {
        // The timers of the previous download go first, so that a reload caused by a signal does
        // not leave an old one running beside the new one.
        scheduler->DeleteTask(&CPolicyGroupsMonitor::ReloadTTL, this);
        scheduler->DeleteTask(&CPolicyGroupsMonitor::ReloadIfNetworkHasChanged, this);
    }
    ZELK_PTR(IGUIModelCfgPolicy) model;
    ZELK_CreateObject("zelk", "zelk.cfg.policy", IID_IGUIModelCfgPolicy, reinterpret_cast<void**>(&model));

    HRESULT result = m_downloader->DownloadPolicy(address, kDownloadFlags, kGroup);
    if (FAILED(result)) {
        if (model) {
            model->SetDWORD(CFGPOLICY_STATUS, static_cast<unsigned int>(result));
            // As for the group list: a closed port's code is that of a failed
            // secure connection, yet none was tried; the text says only what
            // happened.
            if (const char* notReached = m_downloader->NotReachedText())
                model->SetString(CFGPOLICY_STATUS, notReached);
        }
        // After a success with address A and a failure with B, a change back to A would otherwise
        // match and skip the download.
        m_lastAddress.Empty();
        if (scheduler) {
            scheduler->AddTask("CPolicyGroupsMonitor::ReloadIfNetworkHasChanged",
                               &CPolicyGroupsMonitor::ReloadIfNetworkHasChanged, this, kNetworkCheckSeconds,
                               TIME_UNIT_SECONDS, false);
            scheduler->AddTask("CPolicyGroupsMonitor::ReloadTTL", &CPolicyGroupsMonitor::ReloadTTL, this, kRetrySeconds,
                               TIME_UNIT_SECONDS, false);
        }
    } else {
        if (model)
            model->SetDWORD(CFGPOLICY_STATUS, 0);
        m_lastAddress = address;
        // Minutes up to 0xFFFFFFFF: the product needs 64 bits.
        const unsigned long long ttl = m_policy->GetDWORD("PolicyTTL");
        // A PolicyTTL of 5 gives a task after 300 seconds; 0 gives none, and no timed reload
        // follows.
        if (ttl != 0 && scheduler)
            scheduler->AddTask("CPolicyGroupsMonitor::ReloadTTL", &CPolicyGroupsMonitor::ReloadTTL, this, ttl * 60,
                               TIME_UNIT_SECONDS, false);
    }
    if (scheduler)
        scheduler->Release();
    return trace.result = result;
}

}  // namespace ZELK::PSESVC

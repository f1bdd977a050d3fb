/*
 * Watches two policy trees of profiles and keeps one software reader per accepted profile. The
 * notify thread opens the trees and registers the monitor's signal with them. Reload runs
 * ReloadTask directly the first time and through the task manager later; ReloadTask walks both
 * trees, adds readers for new profiles, removes those of deleted ones and schedules CleanupTask.
 * m_csTrees guards the tree pointers, and m_ftLastReload tells whether a reload has completed
 * since the notify thread started.
 */
#include "kv_token_monitor.h"

#include <chrono>
#include <cstring>

#include "../core/reader_manager.h"
#include "../core/task_manager.h"
#include "../model/model_localserver.h"
#include "token_kv.h"
#include "token_manager.h"
#include "zelk_class.h"
#include "zelk_kestrin.h"
#include "zelk_policy_client.h"
#include "zelk_strings.h"
#include "zelk_text.h"
#include "zelk_timeapi.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

CZELK_CLASS s_class("zelk", "zelk.kvtokenmonitor", &CSingletonFactoryImpl<CKVTokenMonitor>::New);

constexpr const char* kProfilesPath = "profiles";
constexpr const char* kUserProfilesPath = "/Groups\\User\\Profiles";
constexpr const char* kProfileUri = "toksw:mem://kestrin/";
constexpr const char* kUserProfileUri = "toksw:mem://kestrin/user/";
constexpr const char* kHearthgate = "hearthgate";
constexpr unsigned long long kReloadDelayMs = 500;
constexpr unsigned long long kCleanupDelayMs = 60000;
// Sub-keys walked per tree.
constexpr long kMaxProfiles = 4096;

// The profile types a reload limits.
struct TypeRule {
    const char* type;
    bool allowed;
    bool once;
    StringT<char> usedBy;  // the profile that took a "once" row
};

uint64_t FileTimeNow()
{
    // The result counts 100 ns steps from 1601, so the start of 1970 gives exactly this constant.
    // That also keeps it apart from 0, which m_ftLastReload uses for "not reloaded yet".
    constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return kEpochDifference
           + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100);
}

}  // namespace

HRESULT CKVTokenMonitor::Initialize()
{
    CSingletonFactoryImpl<CKVTokenMonitor>::Initialize();
    return CMonitor::Initialize();
}

HRESULT CKVTokenMonitor::Finalize()
{
    // The monitor is finalized before the tasks are deleted, and the singleton goes last: both
    // tasks were registered with this object's pointer and must not outlive it.
    CMonitor::Finalize();
    CTaskManager* scheduler = nullptr;
    if (SUCCEEDED(CTaskManager::GetExisting(&scheduler)) && scheduler != nullptr) {
        scheduler->DeleteTask(&CKVTokenMonitor::ReloadTask, this);
        scheduler->DeleteTask(&CKVTokenMonitor::CleanupTask, this);
        scheduler->Release();
    }
    return CSingletonFactoryImpl<CKVTokenMonitor>::Finalize();
}

HRESULT CKVTokenMonitor::NotifyThread_Initialize()
{
    // Zero makes the next Reload run at once instead of after the delay.
    m_ftLastReload = 0;
    CriticalCodeSection lock(&m_csTrees);
    // A tree that is already held is kept. The result of opening is not checked: a tree that stays
    // null is passed over by RegisterEvent and ReloadTask.
    if (!m_pProfiles)
        ZELK_PolOpen(kProfilesPath, &m_pProfiles);
    if (!m_pUserProfiles)
        ZELK_PolOpen(kUserProfilesPath, &m_pUserProfiles);
    return S_OK;
}

HRESULT CKVTokenMonitor::RegisterEvent()
{
    if (m_pProfiles)
        m_pProfiles->RegisterCallback(GetSignal());
    if (m_pUserProfiles)
        m_pUserProfiles->RegisterCallback(GetSignal());
    return S_OK;
}

HRESULT CKVTokenMonitor::NotifyThread_Finalize()
{
    // Released outside the lock: a reload that still walks the tree holds
    // its own reference, and the last one goes with it.
    ZELK_PTR(ZELK_IPolicy) profiles;
    {
        CriticalCodeSection lock(&m_csTrees);
        profiles.Attach(m_pProfiles.Detach());
    }
    if (profiles)
        profiles->RegisterCallback(nullptr);
    return S_OK;
}

HRESULT CKVTokenMonitor::Reload()
{
    // The first load is done in the caller's thread, so the readers are there when this returns,
    // provided that ReloadTask gets past its check for the enrolment client.
    if (m_ftLastReload == 0)
        return ReloadTask();
    CTaskManager* scheduler = nullptr;
    CSingletonFactoryImpl<CTaskManager>::New(&scheduler);
    if (scheduler == nullptr)
        return S_OK;
    // Deleting the waiting task restarts the delay, so a burst of changes ends in one reload:
    // signals at 0, 200 and 400 ms lead to a run at about 900 ms.
    scheduler->DeleteTask(&CKVTokenMonitor::ReloadTask, this);
    scheduler->AddTask("CKVTokenMonitor::ReloadTask", &CKVTokenMonitor::ReloadTask, this, kReloadDelayMs,
                       TIME_UNIT_MILLISECONDS, false);
    scheduler->Release();
    return S_OK;
}

int CKVTokenMonitor::ReloadTask()
{
    SECTRACE_Fkt_IMPL<int> trace("%d", "CKVTokenMonitor::ReloadTask");
    // Without the enrolment client no profile can log in: nothing changes.
    ZELK_PTR(IUnknown) client;
    if (FAILED(
            ZELK_CreateObject(ZELK_KESTRIN_MODULE, ZELK_KESTRIN_CLASS, IID_IUnknown, reinterpret_cast<void**>(&client)))
        || !client)
        return trace.result = 1;
    CReaderMgr* readers = nullptr;
    CSingletonFactoryImpl<CReaderMgr>::New(&readers);
    TypeRule rules[] = {
        {"rfidpcsc", false, false, {}},
        {"rfidwaveid", false, false, {}},
        {kHearthgate, true, true, {}},
    };
    bool localServer = false;
    ZELK_PTR(ZELK_IPolicy) trees[2];
    {
        // The lock is held just to take references; the walk below runs without it, so the notify
        // thread is not held up by a long reload.
        CriticalCodeSection lock(&m_csTrees);
        trees[0] = m_pProfiles;
        trees[1] = m_pUserProfiles;
    }
    for (int tree = 0; tree < 2; ++tree) {
        if (trees[tree] == nullptr)
            continue;
        for (long index = 0; index < kMaxProfiles; ++index) {
            ZELK_PTR(ZELK_IPolicy) profile;
            // Sub-keys are taken by index, and the first one that cannot be opened ends the tree.
            // An unusable profile further down is merely skipped, so those after it are still
            // seen.
            if (trees[tree]->OpenSubKey(index, &profile) < 0 || !profile)
                break;
            if (!CToken_KV::IsValidPolicy(profile))
                continue;
            const char* name = profile->GetName();
            if (name == nullptr || *name == '\0')
                continue;
            StringT<char> type(static_cast<ZELK_IPolicy*>(profile), POL::KESTRIN::PROFILE::PSE_TYPE);
            bool skip = false;
            for (TypeRule& rule : rules) {
                if (type.CompareNoCase(rule.type) != 0)
                    continue;
                // With the rows above, both "rfid" types are skipped, and a second "hearthgate"
                // profile is ignored even if it comes from the other tree, because the rules span
                // both walks.
                if (!rule.allowed) {
                    skip = true;
                } else if (rule.once && !rule.usedBy.IsEmpty()) {
                    SECTRACE_FormatLn(nullptr, 2, "Only one '%s' profile allowed! Using '%s', ignoring '%s'", rule.type,
                                      static_cast<const char*>(rule.usedBy), name);
                    skip = true;
                } else {
                    rule.usedBy = name;
                    if (std::strcmp(rule.type, kHearthgate) == 0)
                        localServer = true;
                }
                break;
            }
            if (skip)
                continue;
            StringT<char> uri(tree == 0 ? kProfileUri : kUserProfileUri);
            uri.Append(name);
            // Only a reader that is not yet known is added and announced, so a reload does not
            // repeat the insert event for unchanged profiles. The reader is added before its event
            // is sent.
            if (readers != nullptr && readers->ReaderGet(uri, nullptr) == -1) {
                readers->ReaderAdd(uri);
                readers->ReaderEvent(IReaderEvents::CARD_INSERTED, uri, 0);
            }
            // Called for known and new readers alike. Skipped profiles do not get here.
            AddNew(uri);
        }
    }
    // The local-server row is listed while a "hearthgate" profile exists.
    if (localServer)
        CModelLocalServers::EnableLocalServer();
    else
        CModelLocalServers::DisableLocalServer();
    const unsigned long deleted = GetDeletedURIsCount();
    for (unsigned long i = 0; i < deleted; ++i) {
        char* uri = nullptr;
        if (FAILED(GetDeleted(i, &uri)) || uri == nullptr)
            continue;
        SECTRACE_FormatLn(nullptr, 4, "Kestrin::Event:: remove %s profile.", uri);
        if (readers != nullptr) {
            // The reverse of the insertion: the removal is announced while the reader is still
            // registered, and then the reader is deleted.
            readers->ReaderEvent(IReaderEvents::CARD_REMOVED, uri, 0);
            readers->ReaderDel(uri);
        }
        sec_free(uri);
    }
    // Comes after the loop because the deleted URIs have to be read out before the detector is
    // refreshed for the next round.
    RefreshDeleteDetector();
    // Any value but zero makes later Reload calls use the delayed task.
    m_ftLastReload = FileTimeNow();
    if (readers != nullptr)
        readers->Release();

    CTaskManager* scheduler = nullptr;
    CSingletonFactoryImpl<CTaskManager>::New(&scheduler);
    if (scheduler != nullptr) {
        // Each completed reload restarts the 60 seconds: after reloads at 0 s and 30 s the cleanup
        // is due at about 90 s.
        scheduler->DeleteTask(&CKVTokenMonitor::CleanupTask, this);
        scheduler->AddTask("CKVTokenMonitor::CleanupTask", &CKVTokenMonitor::CleanupTask, this, kCleanupDelayMs,
                           TIME_UNIT_MILLISECONDS, false);
        scheduler->Release();
    }
    return trace.result = 0;
}

int CKVTokenMonitor::CleanupTask()
{
    CTokenMgr* manager = nullptr;
    CSingletonFactoryImpl<CTokenMgr>::New(&manager);
    if (manager == nullptr)
        return E_FAIL;
    // The cleanup's result is returned as the task's own, after the manager reference has been
    // given back.
    HRESULT hr = manager->CleanupPersistentTokens();
    manager->Release();
    return hr;
}

}  // namespace ZELK::PSESVC

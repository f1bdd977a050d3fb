// The scheduled work of a profile token: auto-enrolment, re-enrolment before
// expiry, retries of failed automatic logins and logouts at expiry.
#include <chrono>
#include <thread>

#include "../core/task_manager.h"
#include "token_kv.h"
#include "zelk_module.h"
#include "zelk_timeapi.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

// Puts timed jobs for a token on the shared task manager and runs the login and logout verbs from
// them. Configuration reads the certificate's end of validity and plans either a re-enrolment or a
// logout, and a failed login job plans its own retry or falls back to a logout at expiry.
// Scheduling and job methods share a retry counter, the time of the last re-enrolment, and a
// lock-guarded flag that releases threads waiting for the first automatic login.
API_COMMON* s_timeapi = nullptr;
CLoadAPI s_loadTimeapi("zelkbase", ZELKBASE_TIMEAPI_API, &s_timeapi);

constexpr unsigned int kAtOnce = 0;
constexpr unsigned int kSecondsFromNow = TIME_UNIT_SECONDS;
constexpr unsigned int kSecondsSince1970 = TIME_UNIXTIME;
constexpr unsigned long long kRetrySeconds = 30;
// An overdue re-enrolment that failed is not tried again sooner than this.
constexpr uint64_t kMinReenrollSpacing = 60;

const SEC_TIMEAPI_TABLE* Time()
{
    return ZELK_ApiCast<SEC_TIMEAPI_TABLE>(s_timeapi);
}

// Seconds since 1970; 0 when the time functions are missing.
uint64_t NowSeconds()
{
    const SEC_TIMEAPI_TABLE* time = Time();
    return time != nullptr ? time->time_TranslateTime(0, 0, kSecondsSince1970) : 0;
}

// The certificate's end of validity in seconds since 1970; 0 when unreadable.
uint64_t NotAfterSeconds(Certificate* cert)
{
    const SEC_TIMEAPI_TABLE* time = Time();
    const char* text = cert != nullptr ? cert->getNotAfter() : nullptr;
    if (time == nullptr || text == nullptr)
        return 0;
    uint64_t seconds = time->time_TranslateGeneralTime(text, kSecondsSince1970);
    // The parser's own failure value is folded into 0, the same answer as for a missing
    // certificate or time table.
    return seconds == ZELK_TIME_INVALID ? 0 : seconds;
}

// Holds one reference to the task manager for the length of a scope. Copying is deleted because
// two holders of the same reference would release it twice. The pointer can stay null, so callers
// test the object before using the arrow.
class TaskManagerRef {
public:
    TaskManagerRef() { CSingletonFactoryImpl<CTaskManager>::New(&m_tasks); }
    ~TaskManagerRef()
    {
        if (m_tasks != nullptr)
            static_cast<IGUIModelTaskmanager*>(m_tasks)->Release();
    }
    TaskManagerRef(const TaskManagerRef&) = delete;
    TaskManagerRef& operator=(const TaskManagerRef&) = delete;
    CTaskManager* operator->() const { return m_tasks; }
    explicit operator bool() const { return m_tasks != nullptr; }

private:
    CTaskManager* m_tasks = nullptr;
};

}  // namespace

// Tasks hold the token through its CToken part, its one IUnknown.
HRESULT CToken_KV::AddTask(const char* name, int (CToken_KV::*member)(), unsigned long long time, unsigned int unit)
{
    TaskManagerRef tasks;
    if (!tasks)
        return E_FAIL;
    // Converting the member pointer to the base type is valid only because the object passed with
    // it really is a CToken_KV.
    return tasks->AddTask(name, static_cast<int (CToken::*)()>(member), static_cast<CToken*>(this), time, unit, false);
}

HRESULT CToken_KV::DeleteTask(int (CToken_KV::*member)())
{
    TaskManagerRef tasks;
    if (!tasks)
        return E_FAIL;
    // The job is identified by the same converted method and object that AddTask passed, not by
    // its text name.
    return tasks->DeleteTask(static_cast<int (CToken::*)()>(member), static_cast<CToken*>(this));
}

void CToken_KV::ScheduleStartTasks(bool autoEnroll)
{
    if (autoEnroll)
        ScheduleAutoEnroll(0, kAtOnce);
}

void CToken_KV::ScheduleAutoEnroll(unsigned long long time, unsigned int unit)
{
    {
        std::lock_guard<std::mutex> lock(m_autoEnrollLock);
        // Cleared before the task is added: done afterwards, it could wipe the release of a job
        // that had already finished, and WaitForAutoEnroll would block.
        m_autoEnrollReleased = false;
    }
    m_autoEnrollPending = true;
    // Without a queued task nobody would signal the end, so waiters are let go here.
    if (FAILED(AddTask("CToken_KV::AutoEnrollTask", &CToken_KV::AutoEnrollTask, time, unit)))
        EndAutoEnrollWait();
}

void CToken_KV::EndAutoEnrollWait()
{
    std::lock_guard<std::mutex> lock(m_autoEnrollLock);
    m_autoEnrollReleased = true;
    m_autoEnrollDone.notify_all();
}

void CToken_KV::WaitForAutoEnroll()
{
    std::unique_lock<std::mutex> lock(m_autoEnrollLock);
    // The predicate covers a release that came before the wait began, as well as spurious
    // wake-ups.
    m_autoEnrollDone.wait(lock, [this] { return m_autoEnrollReleased; });
    m_autoEnrollPending = false;
}

int CToken_KV::RunVerbSilently(const char* verb)
{
    m_silent = true;
    int rc = DoVerbByName(verb);
    m_silent = false;
    return rc;
}

HRESULT CToken_KV::ClearScheduledTasks(bool all)
{
    if (m_externallyManaged)
        return S_FALSE;
    DeleteTask(&CToken_KV::ReenrollTask);
    DeleteTask(&CToken_KV::LogoutTask);
    // With all false, a pending retry and the client check stay queued and only the two expiry
    // jobs are removed.
    if (all) {
        DeleteTask(&CToken_KV::RetryEnrollTask);
        DeleteTask(&CToken_KV::CheckClientChangeTask);
    }
    return CToken::ClearScheduledTasks();
}

HRESULT CToken_KV::ConfigureScheduledTasks(signed char reenrol)
{
    if (m_externallyManaged)
        return S_FALSE;
    if (NeedLogin())
        return ClearScheduledTasks(true);
    AuxRefPtr<Certificate> cert;
    if (GetOwnCert(&cert) != S_OK || !cert)
        return E_FAIL;
    if (IsValidCert(cert, 0)) {
        uint64_t notAfter = NotAfterSeconds(cert);
        if (reenrol) {
            uint64_t due = notAfter;
            // The grace period moves the date forward: an expiry at 1000000 with 3600 seconds of
            // grace gives 996400. A grace period longer than the date itself gives 0, because the
            // unsigned subtraction would wrap. A negative one leaves the expiry date, where
            // ReenrollTask then logs out.
            if (m_gracePeriod >= 0)
                due = notAfter > static_cast<uint64_t>(m_gracePeriod) ? notAfter - m_gracePeriod : 0;
            // A re-enrolment that is already due runs at once the first time;
            // repeated ones keep their distance.
            uint64_t last = m_lastReenroll;
            // Zero means that no re-enrolment has been recorded. Otherwise, with a last attempt at
            // 1000 and a due time of 1020, the due time becomes 1060.
            if (last != 0 && due < last + kMinReenrollSpacing) {
                due = last + kMinReenrollSpacing;
                SECTRACE_FormatLn(nullptr, 2, "CToken_KV: re-enrolment of '%s' is overdue, next try in %d seconds",
                                  static_cast<const char*>(m_profileName), static_cast<int>(kMinReenrollSpacing));
            }
            AddTask("CToken_KV::ReenrollTask", &CToken_KV::ReenrollTask, due, kSecondsSince1970);
        } else {
            AddTask("CToken_KV::LogoutTask", &CToken_KV::LogoutTask, notAfter, kSecondsSince1970);
        }
        if (PolicyInt(POL::KESTRIN::PROFILE::AUTO_LOGOUT) != 0) {
            StringT<char> name;
            name.Format("CToken_KV::LogoutTask(%s)", static_cast<const char*>(m_profileName));
            // The model learns the task name only when the task was really added.
            if (SUCCEEDED(AddTask(name, &CToken_KV::LogoutTask, 1, kAtOnce)) && m_model != nullptr)
                m_model->SetAutoLogoutTask(name);
        }
        m_tasksScheduled = true;
    }
    return CToken::ConfigureScheduledTasks();
}

// Uses up one try per call and plans the next login, as long as a cached password or a Kerberos
// domain user can supply credentials. With 3 tries loaded and every login failing, the first login
// is followed by three retries, then the counter is 0 and only the logout at expiry is planned.
// The result code passed in is not used.
HRESULT CToken_KV::ConfigureRetryEnrollTask(int)
{
    bool retry = false;
    if (m_reenrollTries != 0) {
        SECTRACE_WriteLn(nullptr, 3, "We shall retry to reenroll");
        retry = m_userInfo != nullptr && m_userInfo->HasPassword();
        if (!retry && m_kerberos != nullptr)
            retry = m_kerberos->IsDomainUser();
        if (!retry)
            SECTRACE_WriteLn(nullptr, 3, "but have no cached credentials -> don't try to reenroll");
    } else {
        SECTRACE_WriteLn(nullptr, 3, "We don't shall try to reenroll");
    }
    if (retry) {
        --m_reenrollTries;
        SECTRACE_WriteLn(nullptr, 3, "Try to reenroll in 30 seconds");
        AddTask("CToken_KV::RetryEnrollTask", &CToken_KV::RetryEnrollTask, kRetrySeconds, kSecondsFromNow);
        return S_OK;
    }
    AuxRefPtr<Certificate> cert;
    if (GetOwnCert(&cert) == S_OK && cert) {
        SECTRACE_WriteLn(nullptr, 3, "Logout when certificate expires");
        AddTask("CToken_KV::LogoutTask", &CToken_KV::LogoutTask, NotAfterSeconds(cert), kSecondsSince1970);
    }
    return S_OK;
}

int CToken_KV::AutoEnrollTask()
{
    SECTRACE_WriteLn(nullptr, 3, "CToken_KV::AutoEnrollTask");
    m_reenrollTries = PolicyInt(POL::KESTRIN::PROFILE::AUTOENROLL_TRIES);
    int rc = RunVerbSilently("verb.login");
    // Waiters are released also when the verb never reached Login.
    EndAutoEnrollWait();
    if (FAILED(rc))
        ConfigureRetryEnrollTask(rc);
    return rc;
}

int CToken_KV::RetryEnrollTask()
{
    SECTRACE_WriteLn(nullptr, 3, "CToken_KV::RetryEnrollTask");
    // The counter is not reloaded here, unlike in AutoEnrollTask; reloading it would make the
    // retries endless.
    int rc = RunVerbSilently("verb.login");
    if (FAILED(rc))
        ConfigureRetryEnrollTask(rc);
    return rc;
}

int CToken_KV::ReenrollTask()
{
    SECTRACE_WriteLn(nullptr, 3, "CToken_KV::ReenrollTask");
    DeleteTask(&CToken_KV::ReenrollTask);
    // Without a cached key the job ends here, and no retry is planned.
    if (m_userInfo == nullptr || !m_userInfo->HasKey())
        return E_FAIL;
    // Stored before the verb runs, so that a ConfigureScheduledTasks call made during the login
    // already sees this attempt and keeps the spacing.
    m_lastReenroll = NowSeconds();
    int rc = S_OK;
    if (m_gracePeriod < 0) {
        rc = RunVerbSilently("verb.logout");
    } else {
        m_reenrollTries = PolicyInt(POL::KESTRIN::PROFILE::AUTOENROLL_TRIES);
        rc = RunVerbSilently("verb.login");
    }
    if (FAILED(rc))
        ConfigureRetryEnrollTask(rc);
    return rc;
}

int CToken_KV::LogoutTask()
{
    SECTRACE_WriteLn(nullptr, 3, "CToken_KV::LogoutTask");
    // A token that is already logged out needs no verb, and S_FALSE tells this apart from a logout
    // that ran.
    if (NeedLogin())
        return S_FALSE;
    return RunVerbSilently("verb.logout");
}

// No module offers the client monitor, so nothing is ever watched here.
int CToken_KV::CheckClientChangeTask()
{
    SECTRACE_WriteLn(nullptr, 3, "CToken_KV::CheckClientChangeTask");
    DeleteTask(&CToken_KV::CheckClientChangeTask);
    return S_OK;
}

}  // namespace ZELK::PSESVC

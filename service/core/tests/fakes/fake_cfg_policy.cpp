/*
 * Makes the class "zelk.cfg.policy" creatable through a static registration object, so linking
 * this code in is enough. The objects it creates keep no status of their own: status codes and
 * text live in variables shared by all of them, where FakeCfgPolicy reads and clears them. A
 * numeric status adds a report and sets the text, while a string status changes the text only.
 * Setting another parameter succeeds without effect.
 */
#include "fake_cfg_policy.h"

#include <atomic>
#include <mutex>

#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_object.h"

namespace kestrin::service::test {
namespace {

using ZELK::PSESVC::IGUIModelCfgPolicy;
using ZELK::PSESVC::IGUIModelCfgPolicy_Param;
using ZELK::PSESVC::IGUIRefreshCB;

// Atomic because Create reads it without taking s_lock.
std::atomic<bool> s_present {true};
std::mutex s_lock;
std::vector<HRESULT> s_reports;
std::string s_statusText;

class CfgPolicy : public IGUIModelCfgPolicy, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(CfgPolicy)
    ZELK_INTMAP_ENTRY(IGUIModelCfgPolicy)
    ZELK_END_INTMAP()

    int64_t GetRevision() override { return 0; }
    HRESULT RegisterCallback(IGUIRefreshCB*, unsigned long) override { return S_OK; }
    HRESULT UnRegisterCallback(IGUIRefreshCB*, unsigned long) override { return S_OK; }
    HRESULT Apply() override { return S_OK; }
    HRESULT Cancel() override { return S_OK; }
    HRESULT Update() override { return S_OK; }
    HRESULT Clear() override { return S_OK; }
    bool IsChangeable(IGUIModelCfgPolicy_Param) override { return false; }
    const char* GetString(IGUIModelCfgPolicy_Param param) override
    {
        if (param != ZELK::PSESVC::CFGPOLICY_STATUS)
            return nullptr;
        std::lock_guard<std::mutex> lock(s_lock);
        // The copy in the object keeps the returned pointer valid after the lock is released,
        // until the next status read on the same object.
        m_text = s_statusText;
        return m_text.c_str();
    }
    unsigned int GetDWORD(IGUIModelCfgPolicy_Param) override { return 0; }
    bool GetBool(IGUIModelCfgPolicy_Param) override { return false; }
    HRESULT SetString(IGUIModelCfgPolicy_Param param, const char* value) override
    {
        if (param == ZELK::PSESVC::CFGPOLICY_STATUS) {
            std::lock_guard<std::mutex> lock(s_lock);
            // A null value clears the text.
            s_statusText = value != nullptr ? value : "";
        }
        return S_OK;
    }
    HRESULT SetBool(IGUIModelCfgPolicy_Param, bool) override { return S_OK; }
    HRESULT SetDWORD(IGUIModelCfgPolicy_Param param, unsigned int value) override
    {
        if (param == ZELK::PSESVC::CFGPOLICY_STATUS) {
            std::lock_guard<std::mutex> lock(s_lock);
            s_reports.push_back(static_cast<HRESULT>(value));
            // The test is for zero, not for FAILED, so a success code such as S_FALSE, which is 1,
            // also reads "Failed.".
            s_statusText = value != 0 ? "Failed." : "OK";
        }
        return S_OK;
    }

private:
    std::string m_text;
};

HRESULT Create(const GUID& iid, void** out)
{
    // Checked at each creation, so SetPresent affects later requests and not objects already
    // handed out.
    if (!s_present) {
        if (out)
            *out = nullptr;
        return E_FAIL;
    }
    return CFactoryImpl<CfgPolicy>::New(iid, out);
}

CZELK_CLASS s_class("zelk", "zelk.cfg.policy", &Create);

}  // namespace

void FakeCfgPolicy::SetPresent(bool present)
{
    s_present = present;
}

std::vector<HRESULT> FakeCfgPolicy::Reports()
{
    std::lock_guard<std::mutex> lock(s_lock);
    return s_reports;
}

// Forgets reports and text but leaves s_present as it was.
void FakeCfgPolicy::Clear()
{
    std::lock_guard<std::mutex> lock(s_lock);
    s_reports.clear();
    s_statusText.clear();
}

std::string FakeCfgPolicy::StatusText()
{
    std::lock_guard<std::mutex> lock(s_lock);
    return s_statusText;
}

}  // namespace kestrin::service::test

#include "dialog_texts.h"

#include <mutex>

#include "zelk_singletons.h"

namespace ZELK::PSESVC {
namespace {

class DialogTextsSlot final : public ISingleton {
public:
    DialogTextsSlot() = default;
    // Only forgotten: a library unloaded without its stop may have lost the
    // resource loader, whose code the manager's release would run.
    ~DialogTextsSlot() override { CSingletons::Unregister(this); }
    DialogTextsSlot(const DialogTextsSlot&) = delete;
    DialogTextsSlot& operator=(const DialogTextsSlot&) = delete;

    HRESULT Initialize() override { return S_OK; }
    HRESULT Finalize() override
    {
        IResourceManager* manager = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            manager = m_manager;
            m_manager = nullptr;
            m_registered = false;
        }
        if (manager != nullptr)
            manager->Release();
        return S_OK;
    }

    HRESULT Get(IResourceManager** out)
    {
        if (out == nullptr)
            return E_INVALIDARG;
        *out = nullptr;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_manager == nullptr) {
            HRESULT hr = GetResourceManager(L"zelkgui", &m_manager);
            if (FAILED(hr) || m_manager == nullptr)
                return FAILED(hr) ? hr : E_FAIL;
        }
        // On demand: let go before the bindings, the resource loader's among them.
        if (!m_registered)
            m_registered = SUCCEEDED(ZELK_RegisterSingleton(this, 1));
        m_manager->AddRef();
        *out = m_manager;
        return S_OK;
    }

private:
    std::mutex m_lock;
    IResourceManager* m_manager = nullptr;
    bool m_registered = false;
};

DialogTextsSlot s_slot;

}  // namespace

HRESULT DialogTexts(IResourceManager** out)
{
    return s_slot.Get(out);
}

}  // namespace ZELK::PSESVC

/*
 * Looks up texts with a caller-supplied fallback and escapes outside names for display. Look-ups
 * read a shared manager pointer without locking; only while it is null do they enter Init, which
 * opens the bundle under the class lock and publishes the pointer.
 */
#include "model_text.h"

#include <cstring>
#include <cwchar>

#include "zelk_escape.h"

StringT<char> ShownName(const char* name)
{
    return StringT<char>(ZELK_EscapeControls(name != nullptr ? name : "").c_str());
}

CModel::~CModel()
{
    // Runs before m_manager is destroyed, so later look-ups find null, not a stale pointer.
    s_manager.store(nullptr, std::memory_order_release);
}

HRESULT CModel::Init()
{
    CModel* model = nullptr;
    HRESULT hr = CSingletonFactoryImpl<CModel>::New(&model);
    if (FAILED(hr))
        return hr;
    // The class's lock makes the first look-ups open the bundle once; readers
    // see the pointer only once the manager is complete.
    ZELK::CriticalCodeSection lock(&s_cs);
    // Tested again under the lock, as another thread may have published the manager meanwhile.
    if (s_manager.load(std::memory_order_acquire) == nullptr) {
        hr = GetResourceManager(L"zelkgui", &model->m_manager);
        if (SUCCEEDED(hr) && model->m_manager != nullptr)
            s_manager.store(model->m_manager, std::memory_order_release);
    }
    model->Release();
    return hr;
}

IResourceManager* CModel::Manager()
{
    IResourceManager* manager = s_manager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        Init();
        // If Init failed this is still null: the caller gets its fallback and the next look-up
        // tries again.
        manager = s_manager.load(std::memory_order_acquire);
    }
    return manager;
}

const char* CModel::GetText(const char* key, const char* fallback)
{
    IResourceManager* manager = Manager();
    const char* text = manager != nullptr && key != nullptr ? manager->Get(key) : nullptr;
    // A marker string, compared by content, counts as no text, just like null.
    if (text == nullptr || std::strcmp(text, ZELK_RESLOADER_NO_RESOURCES) == 0)
        return fallback;
    return text;
}

const wchar_t* CModel::GetTextW(const char* key, const wchar_t* fallback)
{
    IResourceManager* manager = Manager();
    const wchar_t* text = manager != nullptr && key != nullptr ? manager->GetW(key) : nullptr;
    if (text == nullptr || std::wcscmp(text, ZELK_RESLOADER_NO_RESOURCES_W) == 0)
        return fallback;
    return text;
}

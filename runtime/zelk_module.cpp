/*
 * Gives a deliverable one shared function list and runs everything else through it. A host passes
 * the list to module_init, or ZELK_Initialize loads the crypto library and fetches it; after that
 * the singleton registry starts and each CLoadAPI binds its table through the list. In the other
 * direction, the getter returned by module_init looks up the tables that CZELK_API objects have
 * linked into a chain. Starts are counted, and the stop that brings the count to zero releases
 * bound tables while the list is still present.
 */
#include "zelk_module.h"

#include <cstring>

#include "qev_fork.h"
#include "zelk_loader.h"

SEC_FUNCTION_LIST* sdk_f_list = nullptr;

// Constant-initialised, so static CZELK_API objects in other source files can link themselves in
// whatever order their constructors run.
CZELK_API* CZELK_API::s_first = nullptr;

namespace {

constexpr size_t kModuleNameMax = 32;

char s_szModuleName[kModuleNameMax + 1];
int s_cZELK_Initialize = 0;
void* s_hinstSECLOADER = nullptr;

}  // namespace

extern "C" QEV_EXPORT HRESULT module_init(SEC_FUNCTION_LIST* list, MODULE_GET_API_FN* getter, void*, void*)
{
    // The first list stays in force; adopting it before ZELK_Initialize makes that call skip
    // loading the library.
    if (sdk_f_list == nullptr)
        sdk_f_list = list;
    if (getter)
        *getter = &impl_module_get_API;
    return ZELK_Initialize();
}

HRESULT impl_module_get_API(const char* module, const char* api, API_COMMON** out)
{
    HRESULT hr = ZELK_SetModuleName(module);
    if (FAILED(hr))
        return hr;
    return CZELK_API::GetAPI(api, out);
}

HRESULT ZELK_SetModuleName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return S_OK;
    if (s_szModuleName[0] == '\0') {
        // A 40-character name is stored as its first 32, and the later comparison also stops at
        // 32, so the same long name still matches.
        size_t n = strnlen(name, kModuleNameMax);
        std::memcpy(s_szModuleName, name, n);
        s_szModuleName[n] = '\0';
        return S_OK;
    }
    return std::strncmp(s_szModuleName, name, kModuleNameMax) == 0 ? S_OK : ZELK_E_API_NOTFOUND;
}

const char* ZELK_GetModuleName()
{
    return s_szModuleName[0] ? s_szModuleName : nullptr;
}

HRESULT ZELK_Initialize()
{
    if (sdk_f_list == nullptr) {
        if (s_hinstSECLOADER == nullptr) {
            ZELK_LoadLibrary("qevcrypto", &s_hinstSECLOADER);
            if (s_hinstSECLOADER == nullptr)
                return E_FAIL;
        }
        auto getList =
            reinterpret_cast<CRYPTOLIB_GET_F_LIST_FN>(ZELK_GetProcAddress(s_hinstSECLOADER, "cryptolib_get_f_list"));
        if (getList == nullptr) {
            ZELK_FreeLibrary(&s_hinstSECLOADER);
            return E_FAIL;
        }
        getList(0, nullptr, &sdk_f_list, nullptr, "", 0);
        // A library that hands out no list cannot bind anything: the binders
        // would call through an empty list.
        if (sdk_f_list == nullptr) {
            ZELK_FreeLibrary(&s_hinstSECLOADER);
            return E_FAIL;
        }
    }
    ZELK_JoinForkHandler();
    // Counted before the singletons start, so a failure there still leaves a start for
    // ZELK_Finalize to balance.
    ++s_cZELK_Initialize;
    return CSingletons::Initialize();
}

HRESULT ZELK_Finalize()
{
    if (s_cZELK_Initialize == 0)
        return E_FAIL;
    if (--s_cZELK_Initialize > 0)
        return S_OK;
    ZELK_FreeInstallationRoot();
    // Must precede clearing the list: CUnloadAPI::Finalize releases its table through sdk_f_list.
    HRESULT hr = CSingletons::Finalize();
    ZELK_LeaveForkHandler();
    // The handle is set only when this runtime loaded the library itself; a list adopted from a
    // host is forgotten without being released.
    if (s_hinstSECLOADER) {
        if (sdk_f_list)
            sdk_f_list->release(sdk_f_list);
        sdk_f_list = nullptr;
        ZELK_FreeLibrary(&s_hinstSECLOADER);
    }
    sdk_f_list = nullptr;
    return hr;
}

HRESULT ZELK_FinalizeAtUnload()
{
    if (s_cZELK_Initialize == 0)
        return S_FALSE;
    // With a count of 3, a plain ZELK_Finalize would stop at 2; setting 1 lets its decrement reach
    // 0 and run the full stop.
    s_cZELK_Initialize = 1;
    return ZELK_Finalize();
}

HRESULT ZELK_GetAPI(const char* module, const char* api, API_COMMON** var)
{
    if (sdk_f_list == nullptr)
        return E_FAIL;
    return sdk_f_list->get_api(module, api, var);
}

HRESULT ZELK_ReleaseAPI(API_COMMON** var)
{
    if (sdk_f_list == nullptr)
        return E_FAIL;
    HRESULT hr = sdk_f_list->release_api(var);
    // Cleared even when the release fails, so the caller keeps no stale table.
    if (var)
        *var = nullptr;
    return hr;
}

CZELK_API::CZELK_API(const char*, const char* api, API_COMMON* table) : m_api(api), m_table(table), m_next(s_first)
{
    s_first = this;
}

CZELK_API::~CZELK_API()
{
    for (CZELK_API** link = &s_first; *link; link = &(*link)->m_next) {
        if (*link == this) {
            *link = m_next;
            break;
        }
    }
}

HRESULT CZELK_API::PrepareAPI()
{
    return S_OK;
}

HRESULT CZELK_API::GetAPI(const char* api, API_COMMON** out)
{
    if (api == nullptr || out == nullptr)
        return ZELK_E_API_NOARG;
    *out = nullptr;
    // With duplicate names the newest registration answers, and if its PrepareAPI refuses, older
    // ones are not tried.
    for (CZELK_API* entry = s_first; entry; entry = entry->m_next) {
        if (entry->m_api && std::strcmp(entry->m_api, api) == 0) {
            if (FAILED(entry->PrepareAPI()))
                return ZELK_E_API_NOTFOUND;
            *out = entry->m_table;
            return S_OK;
        }
    }
    return ZELK_E_API_NOTFOUND;
}

CUnloadAPI::CUnloadAPI(API_COMMON** tableVar) : var(tableVar)
{
    ZELK_RegisterSingleton(this, 0);
}

CUnloadAPI::~CUnloadAPI()
{
    CSingletons::Unregister(this);
}

HRESULT CUnloadAPI::Initialize()
{
    return S_OK;
}

HRESULT CUnloadAPI::Finalize()
{
    if (var && *var)
        ZELK_ReleaseAPI(var);
    return S_OK;
}

CLoadAPI::CLoadAPI(const char* moduleName, const char* apiName, API_COMMON** tableVar)
    : CUnloadAPI(tableVar), module(moduleName), api(apiName)
{}

HRESULT CLoadAPI::Initialize()
{
    if (var == nullptr)
        return E_FAIL;
    if (*var)
        return S_OK;
    // Success codes other than S_OK also count as a failed binding.
    return ZELK_GetAPI(module, api, var) == S_OK ? S_OK : E_FAIL;
}

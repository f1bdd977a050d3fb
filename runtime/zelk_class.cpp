/*
 * Creates objects by class name along three routes: a creation master, the list of classes
 * registered in this deliverable, and the class factory of another module. ZELK_CreateObject
 * chooses the order, CZELK_CLASS covers the first two routes and ClassFactories the third. Binding
 * a foreign factory also makes this deliverable that module's master, so a creation can come back
 * in here while one is running; a flag per thread ends such a circle. The factory cache is guarded
 * by a lock, whereas the class list has none and is filled by constructors of registration
 * objects.
 */
#include "zelk_class.h"

#include <cstring>

#include "zelk_alloc.h"
#include "zelk_module.h"

// Null before any constructor runs, so registrations in different source files can put themselves
// in front in whatever order their constructors come.
CZELK_CLASS* CZELK_CLASS::s_first = nullptr;
std::atomic<ZELK_MASTER_FN> CZELK_CLASS::s_pMasterAPI {nullptr};
constinit ClassFactories ClassFactories::s_This;

namespace {

constinit ZELK::CriticalSection s_cacheLock;
// A fork copies a held lock into the child but not the thread that would release it, so the lock
// is entered with the fork handler.
ZELK_ForkHandled s_cacheLockForked(s_cacheLock);

// Set while this deliverable's master call runs on this thread. Two modules
// that became each other's master would otherwise hand a creation back and
// forth for ever; on re-entry the master is skipped and the creation falls
// back to the registry and the factory path, which end.
thread_local bool t_inMasterCall = false;

// The destructor clears the flag instead of restoring an older value. That holds because a guard
// is made only where the flag was found clear.
class MasterCallGuard {
public:
    MasterCallGuard() { t_inMasterCall = true; }
    ~MasterCallGuard() { t_inMasterCall = false; }
    MasterCallGuard(const MasterCallGuard&) = delete;
    MasterCallGuard& operator=(const MasterCallGuard&) = delete;
};

// Serves other modules through the table. Passing no module keeps the master out, which matters
// because the caller may be that very master and would get its own request back.
HRESULT CreateFromRegistry(const char* className, const GUID& iid, void** out)
{
    return CZELK_CLASS::CreateObject(className, iid, out);
}

// The order must follow CLASSFACTORY_FUNCTIONS, since other modules call these entries by their
// position.
CLASSFACTORY_FUNCTIONS CLASSFACTORY_TABLE = {
    {&CLASSFACTORY_get_info},
    &CreateFromRegistry,
    &CZELK_CLASS::RegisterMaster,
};

CZELK_API implCLASSFACTORY("", "ClassFactory.1", &CLASSFACTORY_TABLE);

// Doubt counts as foreign: a deliverable without a name, or a null module, gives true. Names are
// compared with case.
bool IsForeign(const char* module)
{
    const char* own = ZELK_GetModuleName();
    return own == nullptr || module == nullptr || std::strcmp(own, module) != 0;
}

}  // namespace

HRESULT CLASSFACTORY_get_info(const char** api, const char** module, const char** description)
{
    if (api)
        *api = "ClassFactory.1";
    if (module)
        *module = ZELK_GetModuleName();
    if (description)
        *description = "";
    return S_OK;
}

// The own module's name skips the first step and reaches the own registry through ClassFactories,
// without a module filter. A null module is looked up only while this deliverable has no name;
// otherwise it ends as E_INVALIDARG from ClassFactories. When both steps run, the caller sees the
// result of the second.
HRESULT ZELK_CreateObject(const char* module, const char* className, const GUID& iid, void** out)
{
    HRESULT hr = E_FAIL;
    if (ZELK_GetModuleName() == nullptr || (module != nullptr && IsForeign(module))) {
        hr = CZELK_CLASS::CreateObject(module, className, iid, out);
        if (SUCCEEDED(hr))
            return hr;
    }
    // The desktop's classes live in KestrinClient alone, registered above;
    // no file holds them, so a program without windows (a client program)
    // looks for none and has nothing to say of it.
    if (module != nullptr && std::strcmp(module, kZelkDesktopModule) == 0 && IsForeign(module))
        return hr;
    return ClassFactories::CreateObject(module, className, iid, out);
}

// ---- CZELK_CLASS -------------------------------------------------------------

CZELK_CLASS::CZELK_CLASS(const char* module, const char* className, ZELK_CREATOR_FN creator)
    : m_module(module), m_className(className), m_next(s_first)
{
    m_creator.named = creator;
    // The newest entry goes in front, so a later registration of the same module and class hides
    // an earlier one.
    s_first = this;
}

CZELK_CLASS::CZELK_CLASS(const char* module, ZELK_WILDCARD_CREATOR_FN creator)
    : m_module(module), m_className(nullptr), m_next(s_first)
{
    // The null class name set above is what tells the walk to read this member of the union and
    // not the named one.
    m_creator.wildcard = creator;
    s_first = this;
}

HRESULT CZELK_CLASS::CreateObject(const char* module, const char* className, const GUID& iid, void** out)
{
    if (module != nullptr && !t_inMasterCall) {
        // Acquire pairs with the release store in RegisterMaster, so what the registering thread
        // wrote before it is visible here.
        ZELK_MASTER_FN master = s_pMasterAPI.load(std::memory_order_acquire);
        if (master != nullptr) {
            if (out)
                *out = nullptr;
            MasterCallGuard guard;
            // The master's answer is final at this level, a failure included: the own list is not
            // walked after it. The guard lives until the master has returned.
            return master(module, className, iid, out);
        }
    }
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (className == nullptr)
        return E_INVALIDARG;
    for (CZELK_CLASS* entry = s_first; entry; entry = entry->m_next) {
        if (module != nullptr && (entry->m_module == nullptr || std::strcmp(entry->m_module, module) != 0))
            continue;
        if (entry->m_className == nullptr) {
            if (entry->m_creator.wildcard == nullptr)
                continue;
            HRESULT hr = entry->m_creator.wildcard(className, iid, out);
            // E_NOINTERFACE means the class was found but lacks the interface, so the search ends.
            // Any other result but S_OK counts as "not mine" and the walk goes on.
            if (hr == S_OK || hr == E_NOINTERFACE)
                return hr;
            continue;
        }
        // The first entry with the name decides, even if its creator fails; an older entry of the
        // same name is not tried.
        if (std::strcmp(entry->m_className, className) == 0)
            return entry->m_creator.named ? entry->m_creator.named(iid, out) : E_FAIL;
    }
    return E_FAIL;
}

HRESULT CZELK_CLASS::CreateObject(const char* className, const GUID& iid, void** out)
{
    return CreateObject(nullptr, className, iid, out);
}

HRESULT CZELK_CLASS::RegisterMaster(ZELK_MASTER_FN master)
{
    // A null master is accepted and sends later creations back to the registry.
    s_pMasterAPI.store(master, std::memory_order_release);
    return S_OK;
}

// ---- ClassFactories ----------------------------------------------------------

HRESULT ClassFactories::CreateObject(const char* module, const char* className, const GUID& iid, void** out)
{
    if (module == nullptr || className == nullptr)
        return E_INVALIDARG;
    bool foreign = IsForeign(module);
    CLASSFACTORY_FUNCTIONS* table = nullptr;
    HRESULT hr = s_This.GetFactory(module, foreign ? 1 : 0, &table);
    if (FAILED(hr))
        return hr;
    hr = table->CreateObject(className, iid, out);
    // GetFactory leaves the own module's table uncached, so this call gives it back. A foreign
    // table stays bound in the cache until Finalize. The cache lock is already free while the
    // object is created, so a creator may create further objects.
    if (!foreign) {
        API_COMMON* bound = table;
        ZELK_ReleaseAPI(&bound);
    }
    return hr;
}

HRESULT ClassFactories::GetFactory(const char* module, signed char foreign, CLASSFACTORY_FUNCTIONS** table)
{
    *table = nullptr;
    // Held from the search to the new entry, so two threads asking for the same module cannot both
    // add it.
    ZELK::CriticalCodeSection lock(&s_cacheLock);
    for (uint64_t i = 0; i < m_count; ++i) {
        if (std::strcmp(m_names[i], module) == 0) {
            *table = m_tables[i];
            return S_OK;
        }
    }

    API_COMMON* bound = nullptr;
    ZELK_GetAPI(module, "ClassFactory.1", &bound);
    if (bound == nullptr)
        return E_FAIL;
    auto* factory = ZELK_ApiCast<CLASSFACTORY_FUNCTIONS>(bound);
    if (!foreign) {
        *table = factory;
        return S_OK;
    }

    // Room for one more entry first, so that a failure leaves the cache as it was.
    size_t length = std::strlen(module);
    auto* name = static_cast<char*>(sec_malloc(length + 1));
    // Each array pointer is stored as soon as its realloc succeeds, because the old block is gone
    // by then. If the second array cannot grow, the first merely has a spare slot beyond m_count.
    auto* names = name ? static_cast<char**>(sec_realloc(m_names, (m_count + 1) * sizeof(char*))) : nullptr;
    if (names)
        m_names = names;
    auto* tables = names ? static_cast<CLASSFACTORY_FUNCTIONS**>(
                       sec_realloc(m_tables, (m_count + 1) * sizeof(CLASSFACTORY_FUNCTIONS*)))
                         : nullptr;
    if (tables)
        m_tables = tables;
    HRESULT hr = tables ? S_OK : E_OUTOFMEMORY;
    // The cache is a static member of the registry, registered once for the
    // life of the deliverable; its stop empties it and a later start reuses it.
    if (SUCCEEDED(hr) && !m_registered) {
        hr = ZELK_RegisterSingleton(this, 0);
        m_registered = SUCCEEDED(hr);
    }
    if (FAILED(hr)) {
        sec_free(name);
        ZELK_ReleaseAPI(&bound);
        return hr;
    }

    std::memcpy(name, module, length + 1);
    // Done after the last step that can fail, so a module that could not be cached does not get
    // this deliverable as its master.
    factory->register_master(&ZELK_CreateObject);
    m_names[m_count] = name;
    m_tables[m_count] = factory;
    ++m_count;
    *table = factory;
    return S_OK;
}

HRESULT ClassFactories::Finalize()
{
    // Entries are taken from the end with m_count lowered first. Count and pointers finish at
    // zero, the state in which a later GetFactory can fill the cache again, while m_registered
    // stays set.
    ZELK::CriticalCodeSection lock(&s_cacheLock);
    while (m_count > 0) {
        --m_count;
        sec_free(m_names[m_count]);
        m_names[m_count] = nullptr;
        API_COMMON* bound = m_tables[m_count];
        ZELK_ReleaseAPI(&bound);
        m_tables[m_count] = nullptr;
    }
    sec_free(m_names);
    sec_free(m_tables);
    m_names = nullptr;
    m_tables = nullptr;
    return S_OK;
}

uint64_t ClassFactories::Count()
{
    ZELK::CriticalCodeSection lock(&s_cacheLock);
    return m_count;
}

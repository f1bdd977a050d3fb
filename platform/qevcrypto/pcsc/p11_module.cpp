/*
 * Loads a PKCS#11 library on demand and finds the slot in it that answers to a reader name.
 * LoadModule shares one module among its callers and remembers it through a weak pointer only, so
 * the last holder's release runs the destructor. FindSlot works on a module so obtained and
 * compares text fields that Unpadded has stripped.
 */
#include "p11_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "qev_results.h"

namespace kestrin::qevcrypto::pcsc {
namespace {

// Slot lists longer than this are not read.
constexpr CK_ULONG kMaxSlots = 256;

// Not fork-handled: smart cards are used by the service, which forks no child.
std::mutex s_lock;
std::weak_ptr<P11Module> s_module;  // the loaded module while anything holds it

}  // namespace

std::string Unpadded(const CK_UTF8CHAR* field, size_t size)
{
    // Only trailing padding goes: "Reader 0" in a 64-byte field shrinks to size 8, and a field of
    // blanks alone gives an empty string.
    while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\0'))
        --size;
    return std::string(reinterpret_cast<const char*>(field), size);
}

P11Module::~P11Module()
{
    // Finalising comes first, because the function list points into the library that dlclose may
    // unmap.
    m_functions->C_Finalize(nullptr);
    dlclose(m_library);
}

HRESULT LoadModule(ModulePtr* out)
{
    // Held for the whole load, so that two first callers cannot both initialise the library.
    std::lock_guard<std::mutex> lock(s_lock);
    *out = s_module.lock();
    if (*out)
        return S_OK;
    const char* setting = std::getenv(kModuleSetting);
    const char* path = setting != nullptr && *setting != '\0' ? setting : kDefaultModule;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return E_TOKEN_NOTFOUND;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (getList == nullptr || getList(&functions) != CKR_OK || functions == nullptr) {
        dlclose(library);
        return E_TOKEN_NOTFOUND;
    }
    CK_C_INITIALIZE_ARGS args {};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = functions->C_Initialize(&args);
    // A library that something else in the process has already initialised is usable as it is.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        dlclose(library);
        return E_TOKEN_NOTFOUND;
    }
    try {
        *out = ModulePtr(new P11Module(library, functions));
    } catch (...) {
        functions->C_Finalize(nullptr);
        dlclose(library);
        return E_OUTOFMEMORY;
    }
    s_module = *out;
    return S_OK;
}

HRESULT P11Module::FindSlot(const std::string& reader, CK_SLOT_ID* out) const
{
    CK_ULONG count = 0;
    if (m_functions->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count > kMaxSlots)
        return E_TOKEN_NOTFOUND;
    std::vector<CK_SLOT_ID> slots(count);
    if (count == 0 || m_functions->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
        return E_TOKEN_NOTFOUND;
    // The second call sets count to the slots written, fewer if a card was taken out in between.
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO slotInfo {};
        // A failed query skips only its own comparison; the first matching slot in list order
        // wins.
        if (m_functions->C_GetSlotInfo(slot, &slotInfo) == CKR_OK
            && Unpadded(slotInfo.slotDescription, sizeof slotInfo.slotDescription) == reader) {
            *out = slot;
            return S_OK;
        }
        CK_TOKEN_INFO tokenInfo {};
        if (m_functions->C_GetTokenInfo(slot, &tokenInfo) == CKR_OK
            && Unpadded(tokenInfo.label, sizeof tokenInfo.label) == reader) {
            *out = slot;
            return S_OK;
        }
    }
    return E_TOKEN_NOTFOUND;
}

}  // namespace kestrin::qevcrypto::pcsc

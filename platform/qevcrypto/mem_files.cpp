/*
 * Keeps named byte images in one process-wide map that a single mutex guards. Register adds an
 * entry, Write and Read work only on an entry that exists, and Unregister removes it. Bytes are
 * copied on the way in and on the way out, so no caller holds a pointer into the map and the lock
 * is needed only during a call.
 */
#include "mem_files.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "qev_fork.h"
#include "qev_io.h"
#include "types_values.h"

namespace kestrin::qevcrypto::memfiles {

namespace {

// Longest name taken.
constexpr size_t kMaxName = 1024;

std::mutex s_lock;
ZELK_ForkHandled s_lockForked(s_lock);
// Built on first use. Callers hold s_lock for as long as they use the map or an iterator into it.
std::map<std::string, ossl::SecretBytes>& Files()
{
    // Destroyed (and wiped) when the library is unloaded.
    static std::map<std::string, ossl::SecretBytes> files;
    return files;
}
std::atomic<uint64_t> s_next {1};

// Null data and a null buffer both give an empty file, not an error.
ossl::SecretBytes Copy(const OctetString* data)
{
    if (data == nullptr || data->data == nullptr)
        return {};
    return ossl::SecretBytes(data->data, data->data + data->length);
}

}  // namespace

HRESULT Register(const char* name, const OctetString* data, char** created)
{
    if (created != nullptr)
        *created = nullptr;
    // A name of 1024 bytes is taken, one of 1025 is refused.
    if (name != nullptr && std::strlen(name) > kMaxName)
        return E_INVALIDARG;
    try {
        std::string key = name != nullptr ? name : "";
        std::lock_guard<std::mutex> guard(s_lock);
        if (key.empty()) {
            do
                key = "mem://" + std::to_string(s_next++);
            while (Files().count(key) != 0);
        }
        if (Files().count(key) != 0)
            return SEC_E_IO_EXISTS;
        // The name is allocated before the file is added, so running out of memory here leaves no
        // file behind whose name the caller never learns.
        if (created != nullptr) {
            *created = static_cast<char*>(std::malloc(key.size() + 1));
            if (*created == nullptr)
                return E_OUTOFMEMORY;
            std::memcpy(*created, key.c_str(), key.size() + 1);
        }
        Files().emplace(key, Copy(data));
        return S_OK;
    } catch (...) {
        // Reached when the copy or the map insertion throws; the name must not outlive the failed
        // registration.
        if (created != nullptr && *created != nullptr) {
            std::free(*created);
            *created = nullptr;
        }
        return E_OUTOFMEMORY;
    }
}

HRESULT Unregister(const char* name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = Files().find(name);
    if (it == Files().end())
        return SEC_E_IO_NOT_FOUND;
    Files().erase(it);
    return S_OK;
}

bool Exists(const char* name)
{
    if (name == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(s_lock);
    return Files().count(name) != 0;
}

HRESULT Write(const char* name, const OctetString* data)
{
    if (name == nullptr)
        return E_INVALIDARG;
    try {
        std::lock_guard<std::mutex> guard(s_lock);
        auto it = Files().find(name);
        if (it == Files().end())
            return SEC_E_IO_NOT_FOUND;
        // The copy is complete before the old bytes are replaced, so a failed allocation leaves
        // the file as it was.
        it->second = Copy(data);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Read(const char* name, ossl::SecretBytes& out)
{
    if (name == nullptr)
        return E_INVALIDARG;
    try {
        std::lock_guard<std::mutex> guard(s_lock);
        auto it = Files().find(name);
        if (it == Files().end())
            return SEC_E_IO_NOT_FOUND;
        // A copy, so a later Write or Unregister does not affect what the caller holds.
        out = it->second;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace kestrin::qevcrypto::memfiles

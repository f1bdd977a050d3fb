// One watch of a store's path serves every store object of the process on
// that path, each a listener of it: a store that only signs notices a
// replaced file as well, the process needs one watch per store file, not one
// per store object, and all of them hear of a change at once.
#include "path_watches.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "fork_handled.h"
#include "keystore_impl.h"

namespace kestrin::keystore::detail {
namespace {

struct FolderWatch {
    // Every listener looks again before the next answer of any of them.
    void PathChanged()
    {
        std::lock_guard lock(listenersMutex);
        for (const auto& [id, listener] : listeners)
            listener.look_again(listener.context);
    }

    std::shared_ptr<Notifier> stores = std::make_shared<Notifier>();
    std::mutex listenersMutex;
    ForkHandled listenersMutexForked {listenersMutex};
    std::vector<std::pair<uint64_t, SEC_KEYSTORE_LISTENER>> listeners;
    std::unique_ptr<Watcher> watcher;  // stopped before the listeners go
};

struct Handle {
    std::shared_ptr<FolderWatch> watch;
    uint64_t id = 0;
};

// The watches by store path: made with the first, freed with the last, so
// that a library unloaded with none open leaves nothing behind, and a store
// closed late at the process's exit still finds the lock.
using Registry = std::map<std::string, std::weak_ptr<FolderWatch>>;
std::mutex s_registryMutex;
ForkHandled s_registryMutexForked(s_registryMutex);
Registry* s_registry = nullptr;

// With s_registryMutex held: drops the watches that have stopped, and the
// registry with the last of them.
void ForgetStopped()
{
    if (s_registry == nullptr)
        return;
    std::erase_if(*s_registry, [](const auto& entry) { return entry.second.expired(); });
    if (s_registry->empty()) {
        delete s_registry;
        s_registry = nullptr;
    }
}

const SEC_KEYSTORE_WATCH_TABLE kOwnWatches = {
    {nullptr}, &JoinWatch, &LeaveWatch, &FollowedPath, &WatchLookingCause,
};

}  // namespace

const SEC_KEYSTORE_WATCH_TABLE& ProcessWatches()
{
    if (ZELK_ProcessKeyStoreWatches != nullptr) {
        if (const SEC_KEYSTORE_WATCH_TABLE* process = ZELK_ProcessKeyStoreWatches())
            return *process;
    }
    return kOwnWatches;
}

HRESULT JoinWatch(const char* path, const char* folder, const char* base, const SEC_KEYSTORE_LISTENER* listener,
                  void** handle)
{
    if (path == nullptr || folder == nullptr || base == nullptr || listener == nullptr || handle == nullptr
        || listener->look_again == nullptr || listener->changed == nullptr)
        return E_INVALIDARG;
    *handle = nullptr;
    return NoThrow([&] {
        auto made = std::make_unique<Handle>();
        {
            std::lock_guard lock(s_registryMutex);
            if (s_registry == nullptr)
                s_registry = new Registry;
            Registry& registry = *s_registry;
            made->watch = registry[path].lock();
            // A watch of the parent's, in a forked child: its copied stores
            // keep it, this one watches with a thread of the child's own.
            if (made->watch && made->watch->watcher->Inherited())
                made->watch.reset();
            if (!made->watch) {
                auto started = std::make_shared<FolderWatch>();
                FolderWatch* watch = started.get();
                // The path, not the folder held: each store checks what the
                // watch reports before it reads anything there.
                HRESULT hr = Watcher::Start(
                    folder, base, [watch] { watch->PathChanged(); }, [watch] { watch->stores->Dispatch(kAllChanges); },
                    &started->watcher);
                if (FAILED(hr)) {
                    ForgetStopped();
                    return hr;
                }
                registry[path] = started;
                made->watch = std::move(started);
            }
        }
        // A watch started for this store alone stops again.
        const auto abandon = [&made](HRESULT failure) {
            made.reset();
            std::lock_guard lock(s_registryMutex);
            ForgetStopped();
            return failure;
        };
        const SEC_KEYSTORE_LISTENER copy = *listener;
        HRESULT hr = made->watch->stores->Add(
            kAllChanges, [copy](unsigned) { copy.changed(copy.context); }, &made->id);
        if (FAILED(hr))
            return abandon(hr);
        try {
            std::lock_guard lock(made->watch->listenersMutex);
            made->watch->listeners.emplace_back(made->id, copy);
        } catch (const std::bad_alloc&) {
            made->watch->stores->Remove(made->id);
            return abandon(E_OUTOFMEMORY);
        }
        *handle = made.release();
        return S_OK;
    });
}

void LeaveWatch(void* handle)
{
    auto* joined = static_cast<Handle*>(handle);
    if (joined == nullptr)
        return;
    joined->watch->stores->Remove(joined->id);
    {
        std::lock_guard lock(joined->watch->listenersMutex);
        std::erase_if(joined->watch->listeners, [joined](const auto& entry) { return entry.first == joined->id; });
    }
    // The last listener stops the watch, outside the lock: a call it waits
    // for may open or close a store.
    delete joined;
    std::lock_guard lock(s_registryMutex);
    ForgetStopped();
}

void FollowedPath(void* handle, int tell)
{
    auto* joined = static_cast<Handle*>(handle);
    if (joined == nullptr)
        return;
    joined->watch->PathChanged();
    if (tell != 0)
        joined->watch->watcher->Poke();
}

size_t WatchLookingCause(void* handle, char* buffer, size_t size)
{
    auto* joined = static_cast<Handle*>(handle);
    if (joined == nullptr)
        return 0;
    const std::string cause = joined->watch->watcher->LookingCause();
    if (size > 0) {
        const size_t length = std::min(cause.size(), size - 1);
        std::memcpy(buffer, cause.data(), length);
        buffer[length] = '\0';
    }
    return cause.size();
}

}  // namespace kestrin::keystore::detail

// The watch of a key store's path, one per store file in the whole process:
// "SEC_KEYSTORE_WATCH_1" of the crypto library. A store answers from the
// folder it last found at its path until the watch says the path may name
// another; every deliverable carries its own copy of the key store's code,
// and watches of each copy's own would say so at moments of their own (where
// inotify cannot be had, each looks once a second), so that one module would
// act on a folder that another module's store has not seen yet (the keychain
// monitor announcing an identity the crypto library's slot cannot find). The
// crypto library is the one library of the process they all reach, so the
// watches live there, and every store of the process, in whichever module,
// hears of the same change at the same moment.
#pragma once

#include <cstddef>

#include "qevcrypto.h"

constexpr const char* SEC_KEYSTORE_WATCH_API = "SEC_KEYSTORE_WATCH_1";

extern "C" {

// One store object's part in the watch of its path.
struct SEC_KEYSTORE_LISTENER {
    void* context;
    // The path may name another folder now: the store looks at it before it
    // next answers. Any thread, any lock held: it only marks.
    void (*look_again)(void* context);
    // The store may have changed: on the watch's thread, one call at a time,
    // after every listener's look_again for that change.
    void (*changed)(void* context);
};

struct SEC_KEYSTORE_WATCH_TABLE : API_COMMON {
    // 1: joins the watch of the store file `path`, named `base` in the
    // absolute folder `folder`, started for its first listener; the
    // listener is copied. `*handle` is for the other slots.
    HRESULT(*join)
    (const char* path, const char* folder, const char* base, const SEC_KEYSTORE_LISTENER* listener, void** handle);
    // 2: leaves, waiting for a `changed` call on another thread; the last
    // listener stops the watch.
    void (*leave)(void* handle);
    // 3: the store of `handle` found another folder (or none) at the path
    // before the watch did: every listener looks again, and with `tell`
    // hears of a change from the watch's thread (without it, the watch tells
    // when it sees the change itself). Any thread, any lock held.
    void (*followed)(void* handle, int tell);
    // 4: why changes are looked for every second instead of watched, cut to
    // fit `buffer` and ended with a NUL; answers its whole length, 0 while
    // they are watched.
    size_t (*looking_cause)(void* handle, char* buffer, size_t size);
};

}  // extern "C"

// The crypto library's table: the library defines it for itself, the runtime
// binds it through the function list (NULL while the runtime has none). A
// program with neither (the key store's tool) holds a single copy of the key
// store's code, whose own watches serve it.
[[gnu::weak, gnu::visibility("hidden")]] const SEC_KEYSTORE_WATCH_TABLE* ZELK_ProcessKeyStoreWatches();

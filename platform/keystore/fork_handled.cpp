// The one place the key store reaches the deliverable's registrations: they
// are referenced weakly, so that a program without them links the store all
// the same and finds them null.
#include "fork_handled.h"

// ZELK_ForkHandled::Join and ::Leave by their linkage names: a weak reference
// to a member function cannot be declared otherwise, and the names are fixed
// by the C++ ABI. The calls ZELK_ForkHandled itself makes from this source
// are to the same symbols, so they are weak as well while the check below
// uses these names (without it the key store's tool no longer links).
[[gnu::weak, gnu::visibility("hidden")]] void ZELK_KeyStoreForkJoin() asm("_ZN16ZELK_ForkHandled4JoinEv");
[[gnu::weak, gnu::visibility("hidden")]] void ZELK_KeyStoreForkLeave() asm("_ZN16ZELK_ForkHandled5LeaveEv");

namespace kestrin::keystore::detail {

template <class L>
ForkHandled::ForkHandled(L& lock)
{
    // Both or neither: they are defined in one source.
    if (ZELK_KeyStoreForkJoin != nullptr && ZELK_KeyStoreForkLeave != nullptr)
        handled_.emplace(lock);
}

ForkHandled::~ForkHandled() = default;

template ForkHandled::ForkHandled(std::mutex&);
template ForkHandled::ForkHandled(std::recursive_mutex&);
template ForkHandled::ForkHandled(std::shared_mutex&);

}  // namespace kestrin::keystore::detail

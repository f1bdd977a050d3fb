/*
 * Queues changed slots for a client that collects them one by one with wait. SlotEvent adds a slot
 * and wakes the waiters, and cancel ends the waiting for good. The queue is guarded by m_mutex,
 * which is released while a waiter sleeps. The object counts its own references and is registered
 * with the PSE factory from constructor to destructor.
 */
#include "slot_events.h"

#include <new>

#include "../tokens/token_manager.h"
#include "pse_factory.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {

ZELKSlotEvents::ZELKSlotEvents()
{
    CPSEFactory::RegiserSlotEvent(this);
}

ZELKSlotEvents::~ZELKSlotEvents()
{
    CPSEFactory::UnregiserSlotEvent(this);
}

HRESULT ZELKSlotEvents::Create(ZELKSlotEvents** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = new (std::nothrow) ZELKSlotEvents();
    if (*out == nullptr)
        return E_OUTOFMEMORY;
    (*out)->AddRef();
    return S_OK;
}

HRESULT ZELKSlotEvents::QueryInterface(const GUID& iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_ISlotEvents)
        *out = static_cast<ISlotEvents*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

long ZELKSlotEvents::AddRef()
{
    return ++m_refs;
}

long ZELKSlotEvents::Release()
{
    long count = --m_refs;
    if (count == 0)
        delete this;
    return count;
}

// A plain increment could revive an object whose count has reached 0. The exchange only succeeds
// on an unchanged count, and a failed one reloads it: 1 becomes 2, while 0 gives false.
bool ZELKSlotEvents::TryAddRef()
{
    long count = m_refs.load();
    while (count > 0) {
        if (m_refs.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

HRESULT ZELKSlotEvents::SlotEvent(EVENT, SecSlot* slot)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKSlotEvents::SlotEvent");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A card removed and inserted again before the client looks leaves one entry, not two.
        if (slot != nullptr && m_queue.Contains(slot))
            return trace.result = S_FALSE;
        // A report without a slot queues nothing and counts as given.
        if (slot != nullptr)
            m_queue.Add(slot);
    }
    m_changed.notify_all();
    return trace.result = S_OK;
}

HRESULT ZELKSlotEvents::wait(unsigned long flags, SecSlot** out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKSlotEvents::wait");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Tested before the queue, so slots still queued at cancel are no longer handed out.
        if (m_cancelled)
            return trace.result = CKR_NOT_INITIALIZED_RESULT;
        if (m_queue.Count() > 0) {
            SecSlot* slot = m_queue.TakeFirst();
            if (out)
                *out = slot;
            else
                slot->Release();
            return trace.result = S_OK;
        }
        if (flags & WAIT_DONT_BLOCK)
            return trace.result = CKR_NO_EVENT_RESULT;
        m_changed.wait(lock);
    }
}

HRESULT ZELKSlotEvents::cancel()
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKSlotEvents::cancel");
    CTokenMgr* tokenMgr = nullptr;
    if (SUCCEEDED(CTokenMgr::GetExisting(&tokenMgr)) && tokenMgr) {
        // Done before m_mutex is taken, so the token manager is not called with the queue locked.
        tokenMgr->UnregisterEventSink(static_cast<ISlotEvents*>(this));
        tokenMgr->Release();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that a waiter between its test and its sleep cannot miss the
        // wake-up.
        m_cancelled = true;
    }
    m_changed.notify_all();
    return trace.result = S_OK;
}

}  // namespace ZELK::PSESVC

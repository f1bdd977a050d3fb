/*
 * Turns reader and card events into changes of a slot list and passes them on to one registered
 * sink. ReaderEvent is the way in: it updates the scan flags, the list and the readers model,
 * while ForwardEvent looks up the slot and calls the sink. getSlots and getSlotByName first go
 * through WaitForScan, which polls the flags that those events set. m_csList guards the slots and
 * m_csSink the sink; ForwardEvent takes them one after the other and calls the sink with neither
 * held. Once Finalize has set m_finalized, events and list changes are turned away with S_FALSE.
 */
#include "reader_manager.h"

#include <cstring>

#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_trace.h"
#include "zelkpse.h"

namespace ZELK::PSESVC {
namespace {

CZELK_CLASS s_class("zelk", "zelk.readermgr", &CSingletonFactoryImpl<CReaderMgr>::New);

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

std::atomic<int> CReaderMgr::s_scanPollMilliseconds {100};

CReaderMgr::CReaderMgr()
{
    // The manager also works without a readers model, so code that uses m_model tests it first.
    ZELK_CreateObject("zelk", "zelk.readersinfo", IID_CModelReaders, reinterpret_cast<void**>(&m_model));
}

CReaderMgr::~CReaderMgr() = default;

HRESULT CReaderMgr::GetExisting(CReaderMgr** out)
{
    *out = nullptr;
    CriticalCodeSection lock(&s_cs);
    if (s_pThis == nullptr)
        return E_FAIL;
    // The reference is taken under the same lock as the null test, so both see the same singleton.
    s_pThis->AddRef();
    *out = s_pThis;
    return S_OK;
}

HRESULT CReaderMgr::ReaderEvent(EVENT event, const char* reader, unsigned long value)
{
    SECTRACE_FormatLn(nullptr, 4, "CReaderMgr::ReaderEvent(%8.8x, \"%s\")", static_cast<unsigned>(event),
                      reader ? reader : "");
    if (m_finalized)
        return S_FALSE;
    // Scan and busy events name no reader; the others need one.
    bool named = event == READER_REMOVED || event == READER_ADDED || event == CARD_REMOVED || event == CARD_INSERTED
                 || event == CARD_CHANGED;
    if (named && reader == nullptr)
        return E_INVALIDARG;
    ZELK_PTR(CModelReader) model;
    if (m_model && reader)
        m_model->GetReader(reader, &model);
    switch (event) {
    case READER_REMOVED:
        // The sink is told before the slot goes: ForwardEvent finds the slot by name in the list,
        // and after ReaderDel it would find none and drop the event.
        ForwardEvent(READER_REMOVED, reader);
        ReaderDel(reader);
        break;
    case READER_ADDED:
        // Here the slot must be in the list first, for the same look-up.
        ReaderAdd(reader);
        ForwardEvent(READER_ADDED, reader);
        break;
    case SCAN_STARTED:
        // Clearing both flags makes later WaitForScan calls block until the matching scanned
        // events arrive.
        m_readersScanned = false;
        m_cardsScanned = false;
        break;
    case READERS_SCANNED:
        m_readersScanned = true;
        break;
    case CARD_REMOVED:
        ForwardEvent(CARD_REMOVED, reader);
        SetAtr(model, nullptr);
        break;
    case CARD_INSERTED:
        // The model gets the new ATR before the sink hears of the card, so a sink that reads the
        // model sees the inserted card's data.
        SetAtr(model, reinterpret_cast<const char*>(value));
        ForwardEvent(CARD_INSERTED, reader);
        break;
    case CARD_CHANGED:
        ForwardEvent(CARD_CHANGED, reader);
        break;
    case CARDS_SCANNED:
        m_cardsScanned = true;
        break;
    case BUSY:
        m_busy = true;
        break;
    case NOT_BUSY:
        m_busy = false;
        break;
    }
    return S_OK;
}

// The caller holds m_csList. A match gives its index and, if asked for, a reference that the
// caller must release; without a match *out is left untouched.
long CReaderMgr::Find(const char* name, SecSlot** out)
{
    for (uint64_t i = 0; i < m_slots.Count(); ++i) {
        SecSlot* slot = m_slots[i];
        const char* slotName = nullptr;
        if (SUCCEEDED(slot->getSlotName(&slotName)) && slotName && std::strcmp(slotName, name) == 0) {
            if (out) {
                slot->AddRef();
                *out = slot;
            }
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Look-up and change are one hold of the list lock, so that two threads
// adding one name leave one slot.
HRESULT CReaderMgr::ReaderAdd(const char* name)
{
    if (m_finalized)
        return S_FALSE;
    if (name == nullptr)
        return E_INVALIDARG;
    CriticalCodeSection lock(&m_csList);
    if (Find(name, nullptr) >= 0)
        return S_OK;
    if (StartsWith(name, "secpcsc:") && m_model)
        m_model->AddReader(name, nullptr);
    // The look-up's reference is dropped once the list has taken the slot. A name for which no
    // slot is found adds nothing and still gives S_OK.
    SecSlot* slot = nullptr;
    ZELKPSE::getSlotByReader(&slot, name, true);
    if (slot) {
        m_slots.Add(slot);
        slot->Release();
    }
    return S_OK;
}

// The slot is removed by itself, not by a position found in an earlier hold.
HRESULT CReaderMgr::ReaderDel(const char* name)
{
    if (m_finalized)
        return S_FALSE;
    if (name == nullptr)
        return E_INVALIDARG;
    CriticalCodeSection lock(&m_csList);
    // Find's reference keeps the slot alive past its removal from the list, until the Release at
    // the end.
    SecSlot* slot = nullptr;
    if (Find(name, &slot) < 0)
        return S_OK;
    if (m_model)
        m_model->DelReader(name);
    // Keychain slots keep their token; other slots give it up here even if ForwardEvent, lacking a
    // sink, did not release it.
    if (!StartsWith(name, "tokkeychain:"))
        slot->releaseToken();
    m_slots.Delete(slot);
    slot->Release();
    return S_OK;
}

long CReaderMgr::ReaderGet(const char* name, SecSlot** out)
{
    if (out)
        *out = nullptr;
    if (m_finalized)
        return -1;
    if (name == nullptr)
        return E_INVALIDARG;
    CriticalCodeSection lock(&m_csList);
    return Find(name, out);
}

HRESULT CReaderMgr::Initialize()
{
    CSingletonFactoryImpl<CReaderMgr>::Initialize();
    // Both flags start as true so that WaitForScan returns at once when no scan was ever reported;
    // SCAN_STARTED clears them.
    m_readersScanned = true;
    m_cardsScanned = true;
    return S_OK;
}

HRESULT CReaderMgr::Finalize()
{
    // Set before the list is emptied, so that waiters in WaitForScan leave with E_ABORT at their
    // next look and new events are refused.
    m_finalized = true;
    {
        CriticalCodeSection lock(&m_csList);
        m_slots.Free();
    }
    if (m_model)
        m_model->DeleteAllElements();
    return CSingletonFactoryImpl<CReaderMgr>::Finalize();
}

HRESULT CReaderMgr::RegisterEventSink(IUnknown* sink)
{
    CriticalCodeSection lock(&m_csSink);
    // There is one sink at a time: a second registering replaces the first.
    m_sink = sink;
    return S_OK;
}

HRESULT CReaderMgr::UnregisterEventSink(IUnknown*)
{
    {
        CriticalCodeSection lock(&m_csSink);
        m_sink = static_cast<ISlotEvents*>(nullptr);
    }
    // m_csSink is already released here, so other threads can use the sink lock during the wait. A
    // sink must not call this from inside its own SlotEvent, since the count cannot reach zero
    // until that call returns.
    std::unique_lock<std::mutex> passing(m_passingLock);
    m_passingDone.wait(passing, [this] { return m_passing == 0; });
    return S_OK;
}

// Polls without holding a lock and has no time limit. After READERS_SCANNED but before
// CARDS_SCANNED, a call with full 0 returns while one with full 1 keeps sleeping; a busy state
// holds up both.
HRESULT CReaderMgr::WaitForScan(signed char full)
{
    for (;;) {
        if (m_finalized)
            return E_ABORT;
        if (!m_busy) {
            if (m_cardsScanned)
                return S_OK;
            if (!full && m_readersScanned)
                return S_OK;
        }
        Sleep(s_scanPollMilliseconds);
    }
}

HRESULT CReaderMgr::getSlots(SecSlot** slots, unsigned long* count)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CReaderMgr::getSlots");
    if (count == nullptr)
        return trace.result = -1;
    if (m_finalized) {
        *count = 0;
        return trace.result = -1;
    }
    // Waiting comes before the lock, because a running scan needs m_csList to add its readers.
    WaitForScan(false);
    CriticalCodeSection lock(&m_csList);
    if (slots == nullptr) {
        *count = static_cast<unsigned long>(m_slots.Count());
        return trace.result = S_OK;
    }
    unsigned long stored = 0;
    // Stores at most *count slots, each with a reference for the caller. With room for 2 and 3
    // slots in the list, 2 are stored and *count becomes 2.
    for (; stored < *count && stored < m_slots.Count(); ++stored) {
        slots[stored] = m_slots[stored];
        slots[stored]->AddRef();
    }
    *count = stored;
    return trace.result = S_OK;
}

long CReaderMgr::getSlotByName(SecSlot** out, const char* name, unsigned char)
{
    WaitForScan(false);
    if (name == nullptr)
        return E_INVALIDARG;
    if (std::strncmp(name, "secpcsc:", 8) != 0)
        return S_OK;
    SecSlot* slot = nullptr;
    long position = ReaderGet(name, &slot);
    if (out)
        *out = slot;
    else if (slot)
        slot->Release();
    return position;
}

HRESULT CReaderMgr::SetAtr(CModelReader* model, const char* atr)
{
    if (model == nullptr)
        return S_FALSE;
    model->SetAtr(atr);
    char* info = nullptr;
    ZELKPSE::GetConnectionInfo(&info);
    model->SetConnectionInfo(info);
    sec_free(info);
    return S_OK;
}

HRESULT CReaderMgr::ForwardEvent(EVENT event, const char* name)
{
    {
        // An early exit that spares the look-up when nobody listens. The lock is dropped before
        // ReaderGet takes m_csList, so the sink has to be tested again below.
        CriticalCodeSection lock(&m_csSink);
        if (!m_sink)
            return S_FALSE;
    }
    SecSlot* found = nullptr;
    ReaderGet(name, &found);
    if (found == nullptr)
        return S_FALSE;
    ZELK_PTR(SecSlot) slot;
    slot.Attach(found);
    SecSlot* queried = nullptr;
    if (SUCCEEDED(found->QueryInterface(IID_SecSlot, reinterpret_cast<void**>(&queried))) && queried) {
        if (event == READER_REMOVED || event == CARD_REMOVED)
            queried->releaseToken();
        queried->Release();
    }
    ZELK_PTR(ISlotEvents) sink;
    {
        CriticalCodeSection lock(&m_csSink);
        if (!m_sink)
            return S_FALSE;
        sink = m_sink;
        std::lock_guard<std::mutex> passing(m_passingLock);
        // Counted while m_csSink is still held: an unregistering that clears m_sink afterwards is
        // sure to see this event and wait for it.
        ++m_passing;
    }
    // The cast keeps the number, as the five reader and card events have equal values in both
    // enums, such as 0x200 for an inserted card.
    HRESULT hr = sink->SlotEvent(static_cast<ISlotEvents::EVENT>(event), slot);
    std::lock_guard<std::mutex> passing(m_passingLock);
    if (--m_passing == 0)
        m_passingDone.notify_all();
    return hr;
}

}  // namespace ZELK::PSESVC

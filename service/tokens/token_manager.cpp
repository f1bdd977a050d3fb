/*
 * Turns the reader manager's slot events into token objects and keeps the lists that the look-ups
 * read. SlotEvent sends an insertion to CardInsert and a removal to CardRemove; both take the
 * token URI from the reader item's name, or else the slot's, and change the lists under
 * m_csTokens. Profile tokens also stand in a second list, whose changes go through
 * ProfileListChanged so that Profiles() builds its index anew. Locks nest in the order m_csTokens,
 * m_csProfileTokens, m_profileIndexLock.
 */
#include "token_manager.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "../core/monitor.h"
#include "../core/reader_manager.h"
#include "../core/zelkpse_lists.h"
#include "../model/model_owncerts.h"
#include "../model/model_readers.h"
#include "token_common.h"
#include "token_keychain.h"
#include "token_pcsc.h"
#include "zelk_class.h"
#include "zelk_strings.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

CZELK_CLASS s_class("zelk", "zelk.tokenmgr", &CSingletonFactoryImpl<CTokenMgr>::New);

// The same text stands in token_profiles.cpp, where GetProfileToken puts it before a profile name
// to find the token by URI, so the two must stay equal.
constexpr char kProfilePrefix[] = "toksw:mem://kestrin/";
constexpr char kCardPrefix[] = "secpcsc:";

std::atomic<ProfileTokenCreator> s_profileCreator {nullptr};

// Counts the changes of the profiles: a profile token added or removed, or a
// change notice of a profile's configuration. Static: the configuration keeps
// a plain pointer to it, and a profile token may outlive the manager.
class ProfileChanges final : public ISignal {
public:
    void Signal() override { m_count.fetch_add(1); }
    uint64_t Count() const { return m_count.load(); }

private:
    std::atomic<uint64_t> m_count {0};
};

constinit ProfileChanges s_profileChanges;

struct ReleaseItem {
    void operator()(CModelToken* item) const { static_cast<IGUIModelToken*>(item)->Release(); }
};
using ItemRef = std::unique_ptr<CModelToken, ReleaseItem>;

// A card reader reports the card before the card can answer.
void WaitForCard(const char* slotName)
{
    // sizeof counts the closing NUL, so 9 - 1 = 8 characters are compared: "secpcsc:Reader 1"
    // waits 200 ms, "tokcapi:x" returns at once.
    if (slotName != nullptr && std::strncmp(slotName, kCardPrefix, sizeof kCardPrefix - 1) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The reader item's name is the token URI; an unnamed item leaves the slot's.
void TakeReaderName(CModelReader* reader, StringT<char>& uri)
{
    const char* name = reader->GetReaderName();
    if (name != nullptr && *name != '\0')
        uri = name;
}

// Chooses the token class by URI prefix, in any case: "secpcsc:Reader 1" gives a CToken_PCSC,
// while "tokcapi:x" matches no prefix and gives a CTokenCommon.
HRESULT NewTokenObject(const char* uri, CToken** out)
{
    if (String_StartsWithNoCase(uri, kProfilePrefix)) {
        // Loaded once, so that the NULL test and the call use the same pointer even when
        // SetProfileTokenCreator runs in between. Without a creator a profile URI fails instead of
        // falling through to CTokenCommon.
        ProfileTokenCreator creator = s_profileCreator.load();
        return creator != nullptr ? creator(uri, out) : E_FAIL;
    }
    if (String_StartsWithNoCase(uri, "tokkeychain:"))
        return CToken_Keychain::New(out);
    if (String_StartsWithNoCase(uri, kCardPrefix))
        return CToken_PCSC::New(out);
    return CTokenCommon::New(out);
}

}  // namespace

void CTokenMgr::SetProfileTokenCreator(ProfileTokenCreator creator)
{
    s_profileCreator.store(creator);
}

CTokenMgr::~CTokenMgr()
{
    if (m_readerMgr)
        m_readerMgr->Release();
}

HRESULT CTokenMgr::Initialize()
{
    CReaderMgr* readerMgr = nullptr;
    if (SUCCEEDED(CSingletonFactoryImpl<CReaderMgr>::New(&readerMgr)) && readerMgr) {
        m_readerMgr = readerMgr;
        m_readerMgr->RegisterEventSink(static_cast<ISlotEvents*>(this));
    }
    CSingletonFactoryImpl<CModelTokens>::New(&m_modelTokens);
    CSingletonFactoryImpl<CModelOwnCerts>::New(&m_modelOwnCerts);
    return S_OK;
}

// The tokens are logged out and released here, while the crypto library that
// holds their objects is still loaded.
HRESULT CTokenMgr::Finalize()
{
    // Leaves the reader manager first, since an insertion reported later would put tokens into the
    // lists emptied below.
    if (m_readerMgr) {
        m_readerMgr->UnregisterEventSink(static_cast<ISlotEvents*>(this));
        m_readerMgr->Release();
        m_readerMgr = nullptr;
    }
    // Logout runs on copies, so m_csTokens is not held while it waits for a token's running verb.
    AuxRefArray<CToken> tokens;
    AuxRefArray<CToken> forced;
    Snapshot(m_csTokens, m_apTokens, tokens);
    Snapshot(m_csTokens, m_apForcedTokens, forced);
    for (uint64_t i = 0; i < tokens.Count(); ++i)
        tokens[i]->Logout(nullptr);
    for (uint64_t i = 0; i < forced.Count(); ++i)
        forced[i]->Logout(nullptr);
    if (m_modelTokens) {
        m_modelTokens->DeleteAllElements();
        static_cast<IGUIModelTokens*>(m_modelTokens)->Release();
        m_modelTokens = nullptr;
    }
    if (m_modelOwnCerts) {
        m_modelOwnCerts->DeleteAllElements();
        static_cast<IGUIModelOwnCerts*>(m_modelOwnCerts)->Release();
        m_modelOwnCerts = nullptr;
    }
    {
        CriticalCodeSection lock(&m_csTokens);
        {
            CriticalCodeSection profiles(&m_csProfileTokens);
            // Done while the tokens are still listed, because ProfileListChanged needs the token
            // itself to end its watch of the profile's configuration.
            for (uint64_t i = 0; i < m_apProfileTokens.Count(); ++i)
                ProfileListChanged(m_apProfileTokens[i], false);
            m_apProfileTokens.Free();
        }
        m_apTokens.Free();
        m_apForcedTokens.Free();
    }
    {
        CriticalCodeSection lock(&m_csSinks);
        m_sinks.Free();
    }
    return CSingletonFactoryImpl<CTokenMgr>::Finalize();
}

HRESULT CTokenMgr::SlotEvent(EVENT event, SecSlot* slot)
{
    switch (event) {
    case CARD_REMOVED:
        CardRemove(slot);
        ForwardEvent(event, slot);
        break;
    case CARD_INSERTED:
        ForwardEvent(event, slot);
        CardInsert(slot, false);
        break;
    case CARD_CHANGED:
        CardInsert(slot, true);
        break;
    default:
        ForwardEvent(event, slot);
        break;
    }
    return S_OK;
}

// The sinks are called without the lock: a sink may register or unregister
// sinks, or wait on another thread that raises an event.
HRESULT CTokenMgr::ForwardEvent(EVENT event, SecSlot* slot)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CTokenMgr::ForwardEvent");
    AuxRefArray<ISlotEvents> sinks;
    {
        CriticalCodeSection lock(&m_csSinks);
        for (uint64_t i = 0; i < m_sinks.Count(); ++i)
            sinks.Add(m_sinks[i]);
    }
    for (uint64_t i = 0; i < sinks.Count(); ++i)
        sinks[i]->SlotEvent(event, slot);
    return S_OK;
}

HRESULT CTokenMgr::RegisterEventSink(IUnknown* sink)
{
    ZELK_PTR(ISlotEvents) events(sink);
    if (!events)
        return E_INVALIDARG;
    CriticalCodeSection lock(&m_csSinks);
    m_sinks.Add(events);
    return S_OK;
}

HRESULT CTokenMgr::UnregisterEventSink(IUnknown* sink)
{
    ZELK_PTR(ISlotEvents) events(sink);
    if (!events)
        return E_INVALIDARG;
    CriticalCodeSection lock(&m_csSinks);
    // RegisterEventSink does not look for an earlier entry, so a sink may be listed more than
    // once; the loop runs until Delete finds none.
    while (m_sinks.Delete(events)) {
    }
    return S_OK;
}

// Looks the slot's name up through a readers object made for this call and released after it. A
// reader handed out carries a reference, which CardInsert and CardRemove release. The look-up's
// own result is passed on, and both callers accept S_OK alone.
HRESULT CTokenMgr::GetReaderInfo(SecSlot* slot, CModelReader** reader)
{
    if (reader == nullptr)
        return ZELK_RC(0x80040003);
    *reader = nullptr;
    const char* name = nullptr;
    if (slot == nullptr || FAILED(slot->getSlotName(&name)) || name == nullptr)
        return S_FALSE;
    CModelReaders* readers = nullptr;
    if (FAILED(ZELK_CreateObject("zelk", "zelk.readersinfo", IID_CModelReaders, reinterpret_cast<void**>(&readers)))
        || readers == nullptr)
        return S_FALSE;
    HRESULT hr = readers->GetReader(name, reader);
    static_cast<IGUIModelReaders*>(readers)->Release();
    return hr;
}

// Works in stages: fetch the card's token, make its model item, settle the URI, fill in the reader
// item, then find or make the token object. A return before the URI is settled leaves the reader
// item and the token lists as they were.
HRESULT CTokenMgr::CardInsert(SecSlot* slot, bool forced)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CTokenMgr::CardInsert");
    if (slot == nullptr)
        return trace.result = E_FAIL;
    const char* slotName = nullptr;
    slot->getSlotName(&slotName);
    WaitForCard(slotName);
    AuxRefPtr<SecToken> token;
    if (slot->tokenInserted() == S_OK) {
        // A second wait, so a "secpcsc:" slot spends 200 + 200 = 400 ms before getToken, and other
        // slots none.
        WaitForCard(slotName);
        SecToken* fresh = nullptr;
        if (SUCCEEDED(slot->getToken(&fresh)))
            token.Attach(fresh);
    }
    if (!token)
        return trace.result = E_FAIL;
    const char* tokenName = nullptr;
    token->getTokenName(&tokenName);
    CModelToken* rawItem = nullptr;
    if (CModelTokens::NewTokenInfo(tokenName, &rawItem) != S_OK || rawItem == nullptr)
        return trace.result = E_FAIL;
    ItemRef item(rawItem);

    StringT<char> uri(slotName);
    CModelReader* rawReader = nullptr;
    if (GetReaderInfo(slot, &rawReader) != S_OK)
        rawReader = nullptr;
    if (rawReader != nullptr)
        TakeReaderName(rawReader, uri);
    // Tested after the reader's name has replaced the slot's, because CardRemove finds its token
    // by the same URI. Nothing has been written to the reader item yet, so turning back just
    // releases it.
    if (BeingRemoved(uri)) {
        if (rawReader != nullptr)
            static_cast<IGUIModelReader*>(rawReader)->Release();
        return trace.result = S_FALSE;
    }
    if (rawReader != nullptr) {
        const char* profile = nullptr;
        const char* serial = nullptr;
        token->getTokenProfile(&profile);
        token->getSerialNumber(&serial);
        rawReader->SetCardType(profile);
        rawReader->SetCardSerialNumber(serial);
        rawReader->SetTokenInfo(item.get());
        static_cast<IGUIModelReader*>(rawReader)->Release();
    }

    CToken* existing = nullptr;
    // Asked for existence only, so the reference is given back at once. A further insertion with
    // the same URI keeps the old object and goes on to register the new model item.
    if (GetTokenByName(uri, &existing) == S_OK) {
        existing->Release();
    } else {
        CToken* created = nullptr;
        HRESULT hr = NewTokenObject(uri, &created);
        if (FAILED(hr) || created == nullptr) {
            SECTRACE_FormatLn(nullptr, 1, "No token object for URI '%s': %08x", static_cast<const char*>(uri), hr);
            return trace.result = FAILED(hr) ? hr : E_FAIL;
        }
        AuxRefPtr<CToken> object;
        object.Attach(created);
        // Held from Init to the last list change, so a look-up under this lock finds the object
        // either absent or set up.
        CriticalCodeSection lock(&m_csTokens);
        object->Init(token, item.get(), uri);
        if (String_StartsWithNoCase(uri, "tokcapi:")) {
            // The certificates are read just to see whether there are any. This comes before the
            // object joins a list, so an empty token needs no removal from one.
            SET_OF_PersonalCertificateInfo* list = nullptr;
            object->GetPCI(&list);
            bool empty = list == nullptr;
            FreeList(SEC_TYPE_SET_OF_PersonalCertificateInfo, list);
            if (empty) {
                SECTRACE_FormatLn(nullptr, 1, "Token with URI '%s' disappeared while trying to get token content!",
                                  static_cast<const char*>(uri));
                slot->releaseToken();
                return trace.result = S_FALSE;
            }
        }
        (forced ? m_apForcedTokens : m_apTokens).Add(object);
        object->RegisterOwnCerts(forced);
        // A profile token joins this list whether forced or not, so the index can hold tokens that
        // m_apTokens lacks; GetProfileToken checks its matches against m_apTokens for that reason.
        if (String_StartsWithNoCase(uri, kProfilePrefix)) {
            CriticalCodeSection profiles(&m_csProfileTokens);
            m_apProfileTokens.Add(object);
            ProfileListChanged(object, true);
        }
    }
    CModelTokens::RegisterToken(item.get());
    return trace.result = S_OK;
}

bool CTokenMgr::BeingRemoved(const char* uri)
{
    CriticalCodeSection lock(&m_csTokens);
    for (uint64_t i = 0; i < m_apRemoving.Count(); ++i)
        if (m_apRemoving[i]->IsInReader(uri))
            return true;
    return false;
}

// The token is logged out after it left the lists, without the manager's
// lock: a logout waits for the token's running verb. Until the logout is
// over the object is listed as being removed.
HRESULT CTokenMgr::CardRemove(SecSlot* slot)
{
    if (slot == nullptr)
        return S_FALSE;
    const char* slotName = nullptr;
    slot->getSlotName(&slotName);
    // Names the token as CardInsert did, by the reader's name where there is one and else by the
    // slot's, so that IsInReader is asked about the same name.
    StringT<char> uri(slotName);
    CModelReader* rawReader = nullptr;
    if (GetReaderInfo(slot, &rawReader) == S_OK && rawReader != nullptr) {
        CriticalCodeSection lock(&m_csTokens);
        TakeReaderName(rawReader, uri);
        rawReader->SetCardType(nullptr);
        rawReader->SetCardSerialNumber(nullptr);
        rawReader->SetTokenInfo(nullptr);
        static_cast<IGUIModelReader*>(rawReader)->Release();
    }
    AuxRefPtr<CToken> removed;
    {
        CriticalCodeSection lock(&m_csTokens);
        for (uint64_t i = 0; i < m_apTokens.Count(); ++i) {
            if (m_apTokens[i]->IsInReader(uri)) {
                removed = m_apTokens[i];
                break;
            }
        }
        if (removed) {
            CModelToken* item = nullptr;
            if (SUCCEEDED(removed->GetTokenModel(&item)) && item != nullptr) {
                CModelTokens* modelTokens = nullptr;
                if (SUCCEEDED(CSingletonFactoryImpl<CModelTokens>::New(&modelTokens)) && modelTokens) {
                    modelTokens->DelToken(item->GetTokenName());
                    static_cast<IGUIModelTokens*>(modelTokens)->Release();
                }
                static_cast<IGUIModelToken*>(item)->Release();
            }
            {
                // Several deleted entries count as one change: ProfileListChanged runs once, and
                // not at all for a token that was not in the profile list.
                CriticalCodeSection profiles(&m_csProfileTokens);
                bool listed = false;
                while (m_apProfileTokens.Delete(removed))
                    listed = true;
                if (listed)
                    ProfileListChanged(removed, false);
            }
            while (m_apTokens.Delete(removed)) {
            }
            // Added under the same hold of the lock that took it off the token list, so
            // BeingRemoved cannot run in between and let an insertion make the token again.
            m_apRemoving.Add(removed);
        }
        CModelOwnCerts* ownCerts = nullptr;
        if (SUCCEEDED(CSingletonFactoryImpl<CModelOwnCerts>::New(&ownCerts)) && ownCerts) {
            ownCerts->DelCertsBySlot(uri);
            static_cast<IGUIModelOwnCerts*>(ownCerts)->Release();
        }
    }
    if (removed) {
        removed->Logout(nullptr);
        CriticalCodeSection lock(&m_csTokens);
        m_apRemoving.Delete(removed);
    }
    return S_OK;
}

void CTokenMgr::ProfileListChanged(CToken* token, bool added)
{
    token->WatchPolicy(&s_profileChanges, added);
    // The count moves before the index is dropped. An index that Profiles() began on another
    // thread at count 4 then either meets count 5 under m_profileIndexLock and is not stored, or
    // was stored earlier and is swapped out here.
    s_profileChanges.Signal();
    // The index holds references to the tokens it lists.
    std::shared_ptr<const ProfileIndex> dropped;
    // Declared after `dropped`, so the lock is released first and the reference to the old index,
    // with the tokens it holds, goes outside it.
    std::lock_guard<std::mutex> lock(m_profileIndexLock);
    dropped.swap(m_profileIndex);
}

uint64_t CTokenMgr::ProfileChangeCount()
{
    return s_profileChanges.Count();
}

HRESULT CTokenMgr::GetExisting(CTokenMgr** out)
{
    *out = nullptr;
    // The test and AddRef share one hold of the lock, so code that changes s_pThis under it cannot
    // come between them.
    CriticalCodeSection lock(&s_cs);
    if (s_pThis == nullptr)
        return E_FAIL;
    s_pThis->AddRef();
    *out = s_pThis;
    return S_OK;
}

// The profile look-ups call this first, so that they search after the reader scan and the
// monitors' first load. After Finalize the reader manager is gone and the scan is skipped.
HRESULT CTokenMgr::WaitForAllMonitors()
{
    if (m_readerMgr)
        m_readerMgr->WaitForScan(true);
    CMonitor::WaitForAllInitialized();
    return S_OK;
}

}  // namespace ZELK::PSESVC

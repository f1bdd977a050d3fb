/*
 * Serves one client session's objects by number. A request enters ObjCache::Transact, whose header
 * selects a stub, and the stub decodes the method and works on its object; a request of the
 * function kind goes to CreateByName, which makes an object through a registered factory and
 * numbers it. An element sits in two bucket tables, by number and by object address, both guarded
 * by m_cs. The tables hold one reference on the element and the element stands for one on its
 * stub, so removal and the stub's end must agree on who gives up which.
 */
#include "objcache.h"

#include <mutex>

#include "gssauth.h"
#include "qev_fork.h"
#include "zelk_module.h"
#include "zelk_ptr.h"

namespace ZELK::PSESVC {

namespace {

// "zelk.misc.base.hashtable.1", bound on the first factory registration.
API_COMMON* s_hashTables = nullptr;
std::mutex s_hashTablesLock;
ZELK_ForkHandled s_hashTablesLockForked(s_hashTablesLock);
CUnloadAPI s_unloadHashTables(&s_hashTables);

HRESULT NewFactoryTable(HashTable_void** out)
{
    std::lock_guard<std::mutex> lock(s_hashTablesLock);
    if (s_hashTables == nullptr) {
        HRESULT hr = ZELK_GetAPI("zelkbase", ZELKBASE_HASHTABLE_API, &s_hashTables);
        // A success code without a pointer becomes E_FAIL, so the cast below never works on NULL.
        if (hr < 0 || s_hashTables == nullptr)
            return hr < 0 ? hr : E_FAIL;
    }
    return ZELK_ApiCast<ZELKBASE_HASHTABLE_TABLE>(s_hashTables)
        ->HashTable_CreateCommon(out, HASHTABLE_STRING_TO_IUNKNOWN, 0);
}

// The highest byte comes first: 00 00 14 C2 gives 0x14C2, which is method 2 in the six low bits
// and number 0x14C0 above them. The caller must have checked that four bytes are there.
uint32_t ReadHeader(const unsigned char* in)
{
    return (uint32_t {in[0]} << 24) | (uint32_t {in[1]} << 16) | (uint32_t {in[2]} << 8) | in[3];
}

}  // namespace

// An element starts with the tables' one reference, and a successful search adds one for its
// caller. Whoever drops the last deletes it.
void ObjCache::CacheElement::Release()
{
    if (--refs != 0)
        return;
    // With released set, the stub gives up the tables' reference itself; a second Release here
    // would take its count too low.
    if (stub != nullptr && !released)
        stub->Release();
    delete this;
}

ObjCache::~ObjCache()
{
    // Elements must go while the lock and the buckets still exist, because a stub that ends here
    // calls back into UnregisterObject.
    UnregisterAll();
    if (m_factories != nullptr)
        m_factories->Release();
}

HRESULT ObjCache::QueryInterface(const GUID&, void** out)
{
    if (out != nullptr)
        *out = nullptr;
    return E_NOINTERFACE;
}

// The exclusive-or of the number's four bytes; the method bits of a header
// lie in the low byte's six low bits and never change the bucket.
uint8_t ObjCache::BucketOfNumber(uint32_t number)
{
    number &= kNumberMask;
    return static_cast<uint8_t>(number ^ (number >> 8) ^ (number >> 16) ^ (number >> 24));
}

// Folds the low 32 bits of the address, so 0x12345678 lands in bucket 0x08. Different objects can
// share a bucket, which is why the search compares the pointers.
uint8_t ObjCache::BucketOfObject(const void* object)
{
    auto low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
    return static_cast<uint8_t>(low ^ (low >> 8) ^ (low >> 16) ^ (low >> 24));
}

// Leaves a hole instead of shortening the bucket. Walks over a bucket must therefore skip null
// slots, and later registrations fill them.
void ObjCache::Remove(std::vector<CacheElement*>& bucket, CacheElement* element)
{
    for (CacheElement*& slot : bucket) {
        if (slot == element)
            slot = nullptr;
    }
}

// Both references are taken under the lock, so element and stub outlast a removal by another
// thread. *stub is written only when there is a stub, so the caller sets it to NULL first.
ObjCache::CacheElement* ObjCache::SearchByID(uint32_t number, ITunnel** stub)
{
    ZELK::CriticalCodeSection lock(&m_cs);
    for (CacheElement* element : m_byNumber[BucketOfNumber(number)]) {
        if (element != nullptr && element->number == number) {
            element->AddRef();
            if (stub != nullptr && element->stub != nullptr) {
                element->stub->AddRef();
                *stub = element->stub;
            }
            return element;
        }
    }
    return nullptr;
}

ObjCache::CacheElement* ObjCache::SearchByObj(void* object)
{
    ZELK::CriticalCodeSection lock(&m_cs);
    for (CacheElement* element : m_byObject[BucketOfObject(object)]) {
        if (element != nullptr && element->object == object) {
            element->AddRef();
            return element;
        }
    }
    return nullptr;
}

size_t ObjCache::Count()
{
    ZELK::CriticalCodeSection lock(&m_cs);
    size_t count = 0;
    for (const auto& bucket : m_byNumber) {
        for (CacheElement* element : bucket)
            count += element != nullptr ? 1 : 0;
    }
    return count;
}

HRESULT ObjCache::RegisterObject(void* object, ApiType kind, uint32_t* number, ITunnel*** stubSlot)
{
    if (stubSlot == nullptr || number == nullptr)
        return E_INVALIDARG;
    // The searches below enter m_cs again on this thread, so the lock has to be re-entrant.
    ZELK::CriticalCodeSection lock(&m_cs);
    *stubSlot = nullptr;
    if (CacheElement* known = SearchByObj(object)) {
        *number = known->number;
        known->Release();
        return S_OK;
    }
    uint32_t candidate = 0;
    for (;;) {
        // The counter fills the bits from 10 up and the kind starts at bit 6, leaving six bits for
        // the method. Counter 5 with kind 3 gives 5120 + 192 = 5312, or 0x14C0, in bucket 0x14 ^
        // 0xC0 = 0xD4.
        candidate = (m_counter << 10) | (static_cast<uint32_t>(kind) << 6);
        ++m_counter;
        // The shift keeps 22 bits of the counter, so numbers can come round again after 4,194,304
        // steps; one still in use is passed over.
        CacheElement* taken = SearchByID(candidate, nullptr);
        if (taken == nullptr)
            break;
        taken->Release();
    }
    auto* element = new (std::nothrow) CacheElement();
    if (element == nullptr)
        return E_OUTOFMEMORY;
    element->number = candidate;
    element->object = object;
    auto place = [element](std::vector<CacheElement*>& bucket) {
        for (CacheElement*& slot : bucket) {
            if (slot == nullptr) {
                slot = element;
                return;
            }
        }
        // A full bucket grows by 16 and the element takes the first new slot: 16 full slots become
        // 32, and index 16 is used.
        bucket.resize(bucket.size() + 16, nullptr);
        bucket[bucket.size() - 16] = element;
    };
    // Both tables point to the same element under its one initial reference; the second entry adds
    // none.
    place(m_byNumber[BucketOfNumber(candidate)]);
    place(m_byObject[BucketOfObject(object)]);
    *number = candidate;
    *stubSlot = &element->stub;
    return S_OK;
}

// An unknown number is no error. A stub depends on that: a Release request unregisters it, and its
// final Release asks for the same number again.
HRESULT ObjCache::UnregisterObject(uint32_t number)
{
    CacheElement* noted = nullptr;
    {
        ZELK::CriticalCodeSection lock(&m_cs);
        for (CacheElement*& slot : m_byNumber[BucketOfNumber(number)]) {
            if (slot != nullptr && slot->number == number) {
                noted = slot;
                slot = nullptr;
            }
        }
        if (noted == nullptr)
            return S_OK;
        if (noted->object != nullptr) {
            Remove(m_byObject[BucketOfObject(noted->object)], noted);
            // The caller is the stub's own last Release.
            noted->released = true;
        }
    }
    // A request still being routed through this element holds its own reference from SearchByID,
    // so the element may live on until that call returns.
    noted->Release();
    return S_OK;
}

// Every element leaves the tables first and is released after the lock is
// left, also one that never got its stub: the stubs' ends release the
// session's objects, which may call back into the service.
HRESULT ObjCache::UnregisterAll()
{
    std::vector<CacheElement*> elements;
    {
        ZELK::CriticalCodeSection lock(&m_cs);
        for (int i = 0; i < 256; ++i) {
            for (CacheElement*& slot : m_byNumber[i]) {
                if (slot != nullptr)
                    elements.push_back(slot);
                slot = nullptr;
            }
            // These entries hold no reference of their own, so clearing them is enough; the
            // collected pointers carry the one to release.
            for (CacheElement*& slot : m_byObject[i])
                slot = nullptr;
        }
    }
    for (CacheElement* element : elements)
        element->Release();
    return S_OK;
}

void ObjCache::CancelSlotEvents()
{
    std::vector<SecSlotEvents*> sources;
    {
        ZELK::CriticalCodeSection lock(&m_cs);
        for (const auto& bucket : m_byNumber) {
            for (CacheElement* element : bucket) {
                if (element == nullptr || element->object == nullptr || KindOfNumber(element->number) != API_SLOTEVENTS)
                    continue;
                // The kind bits are the only record of the pointer's type, so an object registered
                // under API_SLOTEVENTS must have been passed in as a SecSlotEvents pointer.
                auto* source = static_cast<SecSlotEvents*>(element->object);
                // Keeps the source alive after the lock is left, when its stub may end on another
                // thread.
                source->AddRef();
                sources.push_back(source);
            }
        }
    }
    // A waiting call wakes and may come back into the table.
    for (SecSlotEvents* source : sources) {
        source->cancel();
        source->Release();
    }
}

HRESULT ObjCache::RegisterFactory(const char* className, IClassFactory* factory)
{
    ZELK::CriticalCodeSection lock(&m_cs);
    if (m_factories == nullptr) {
        HRESULT hr = NewFactoryTable(&m_factories);
        if (hr < 0 || m_factories == nullptr)
            return hr < 0 ? hr : E_FAIL;
    }
    // The value is stored as an IUnknown pointer because CreateByName reads it back as one through
    // a void pointer.
    m_factories->Add(const_cast<char*>(className), static_cast<IUnknown*>(factory));
    return S_OK;
}

HRESULT ObjCache::Transact(unsigned char* in, unsigned long inLength, unsigned char** out, unsigned long* outLength)
{
    // Under four bytes there is no number to route by.
    if (in == nullptr || inLength < 4) {
        if (outLength != nullptr)
            *outLength = 0;
        return -1;
    }
    uint32_t header = ReadHeader(in);
    if (KindOfNumber(header) != API_FUNCTION) {
        ITunnel* stub = nullptr;
        // Both references are held across the call: a Release request unregisters the element and
        // gives up the tables' stub reference while the stub is still running.
        CacheElement* element = SearchByID(header & kNumberMask, &stub);
        HRESULT hr = -1;
        if (stub != nullptr) {
            hr = stub->Transact(in, inLength, out, outLength);
            stub->Release();
        } else if (outLength != nullptr) {
            *outLength = 0;
        }
        if (element != nullptr)
            element->Release();
        return hr;
    }
    HRESULT hr = -1;
    TransactionStub transaction(in, inLength, out, outLength);
    CreateByName(transaction, &hr);
    return hr;
}

void ObjCache::CreateByName(TransactionStub& transaction, HRESULT* result)
{
    *result = -1;
    Function function = 0;
    const char* className = nullptr;
    GUID iid {};
    // The fields must be read in the order they were written. A failed read or another function
    // number leaves the reply unwritten and the result at -1.
    if (!transaction.ReadFunction(function) || function != FUNCTION_CREATE_BY_NAME
        || !transaction.ReadString(&className) || !transaction.ReadGUID(&iid))
        return;
    ZELK_PTR(IClassFactory) factory;
    if (className != nullptr) {
        // The lock covers only the lookup; the factory creates the object after it is left.
        ZELK::CriticalCodeSection lock(&m_cs);
        IUnknown* value = nullptr;
        if (m_factories != nullptr
            && m_factories->Get(const_cast<char*>(className), reinterpret_cast<void**>(&value)) == 0
            && value != nullptr) {
            factory = value;
            value->Release();
        }
    }
    if (factory == nullptr) {
        transaction.WriteRC(-1);
        return;
    }
    *result = S_OK;
    if (!(iid == IID_IGssAuth))
        return;
    IGssAuth* object = nullptr;
    factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object));
    transaction.WriteRC(S_OK);
    // GetID turns NULL into 0, so an object that was not created reaches the client as number 0.
    transaction.Write32(GssAuthServerStub::GetID(this, object));
    // The stub took its own reference in GetID, so the creator's is dropped here.
    if (object != nullptr)
        object->Release();
}

HRESULT StubBase::QueryInterface(const GUID&, void** out)
{
    if (out != nullptr)
        *out = nullptr;
    return E_NOINTERFACE;
}

long StubBase::Release()
{
    long count = --m_refs;
    if (count == 0) {
        if (m_cache != nullptr)
            m_cache->UnregisterObject(m_number);
        delete this;
    }
    return count;
}

HRESULT StubBase::Transact(unsigned char* in, unsigned long inLength, unsigned char** out, unsigned long* outLength)
{
    TransactionStub transaction(in, inLength, out, outLength);
    uint32_t id = 0;
    Method method = 0;
    if (!transaction.ReadIdMsg(id, method))
        return -1;
    if ((method & kMethodIndexMask) != METHOD_RELEASE)
        return Execute(method, transaction);
    // One Release request ends the stub however often its number was handed
    // out; a second one finds nothing to release.
    if (m_clientReleased.exchange(true))
        return -1;
    if (m_cache != nullptr)
        m_cache->UnregisterObject(m_number);
    // Gives up the tables' reference. With that one and the routing reference from
    // ObjCache::Transact the count goes from 2 to 1, and 1 is sent back; the stub is deleted when
    // the routing reference goes.
    long count = Release();
    transaction.Write32(static_cast<uint32_t>(count));
    return static_cast<HRESULT>(count);
}

}  // namespace ZELK::PSESVC

/*
 * Turns request bytes into calls on the service's PSE and its results into reply bytes. A request
 * enters PSEStubImpl::Transact and goes through the ObjCache table; one for the root object
 * reaches PSEStub::Transact, which checks the method number and leaves the rest to Dispatch.
 * SetPSE has to come first, since a root without a PSE answers just E_FAIL. Objects such as keys,
 * slots and tokens do not travel themselves: HandOut yields a number for them and the number is
 * sent. The PSE and callback pointers are swapped atomically, because several threads may serve
 * one session.
 */
#include "psestub.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "kinds.h"
#include "pse_methods.h"
#include "zelk_alloc.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {

namespace {

// Handlers leave through "return trace.result = ...", so the trace object holds the same code that
// the caller gets.
typedef SECTRACE_Fkt_IMPL<int> Trace;

// Reads the arguments of a call: the readers stop at the first one missing.
class Arguments {
public:
    explicit Arguments(TransactionStub& transaction) : m_transaction(transaction) {}

    Arguments& String(const char** text)
    {
        // Once m_ok is false the && skips the read. If the second of three strings is missing, the
        // third is not looked for at a wrong position and keeps the value the handler gave it.
        m_ok = m_ok && m_transaction.ReadString(text);
        return *this;
    }
    Arguments& Number(uint32_t* value)
    {
        m_ok = m_ok && m_transaction.Read32(value);
        return *this;
    }
    Arguments& Boolean(bool* value)
    {
        m_ok = m_ok && m_transaction.ReadBoolean(value);
        return *this;
    }
    Arguments& Octets(OctetString* view)
    {
        // Fills a plain OctetString of the handler's, which the handlers below pass on to the PSE
        // and do not free.
        m_ok = m_ok && m_transaction.ReadOctetString(*view);
        return *this;
    }
    template <class T>
    Arguments& Object(T** value)
    {
        m_ok = m_ok && m_transaction.ReadObject(value);
        return *this;
    }
    // Has to be asked before the values are used: the chained readers report a failure in no other
    // way.
    bool Ok() const { return m_ok; }

private:
    TransactionStub& m_transaction;
    bool m_ok = true;
};

// Handlers answer E_FAIL with an empty reply when the request cannot be read.
template <class T>
HRESULT AnswerObject(TransactionStub& transaction, HRESULT rc, T* value)
{
    // The code goes first because the receiving side reads it before anything else, and it decides
    // whether an object follows. Positive codes count as success, so they carry the object too.
    transaction.WriteRC(rc);
    if (rc >= 0)
        transaction.WriteObject(value);
    return rc;
}

// For methods without outputs; also used for a root that has no PSE.
HRESULT AnswerRC(TransactionStub& transaction, HRESULT rc)
{
    transaction.WriteRC(rc);
    return rc;
}

// encryptDigest and decryptKey: the service writes into a 512-byte buffer;
// a length it reports beyond that buffer is never sent.
HRESULT AnswerBuffer(TransactionStub& transaction, HRESULT rc, unsigned char* buffer, unsigned long length)
{
    // A success with a length of 600 becomes E_PSE_BUFFERTOOSMALL and sends no bytes, while 128
    // sends the code and 128 bytes. A code that is already a failure is kept, whatever the length
    // says.
    if (rc >= 0 && length > kPSEOutputBuffer)
        rc = E_PSE_BUFFERTOOSMALL;
    transaction.WriteRC(rc);
    if (rc >= 0)
        transaction.WriteOctetString(buffer, length);
    // The buffer is the handler's stack memory and may hold a decrypted key, so all of it is wiped
    // on success and failure alike. OPENSSL_cleanse is used since a compiler may drop a plain
    // memset on memory that is not read again.
    OPENSSL_cleanse(buffer, kPSEOutputBuffer);
    return rc;
}

}  // namespace

// Gives back one reference for each AddRef in SetPSE. After setting A, B and A again, m_pse holds
// A and m_retired holds A and B: three references taken, three released.
PSEStub::~PSEStub()
{
    if (PSE* pse = m_pse.exchange(nullptr))
        pse->Release();
    for (PSE* retired : m_retired)
        retired->Release();
}

HRESULT PSEStub::QueryInterface(const GUID& iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    // The three interfaces share one pointer, so a caller comparing IUnknown pointers sees a
    // single object. For other interfaces *out is cleared, so it never keeps a stale pointer.
    if (iid == IID_ITunnelPSE || iid == IID_ITunnel || iid == IID_IUnknown) {
        AddRef();
        *out = static_cast<ITunnelPSE*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

long PSEStub::Release()
{
    // The count is kept in a local because m_refs is gone once the object has deleted itself.
    long count = --m_refs;
    if (count == 0)
        delete this;
    return count;
}

HRESULT PSEStub::SetPSE(PSE* pse)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Setting the same PSE again must not take another reference or register it a second time.
    // This also covers null on a root that has no PSE yet.
    if (pse == m_pse)
        return S_OK;
    if (pse != nullptr) {
        pse->AddRef();
        // The slot points into the table, so the table's lock is held from the registration until
        // the slot is filled.
        ZELK::CriticalCodeSection cacheLock(m_cache->Lock());
        ITunnel** slot = nullptr;
        if (m_cache->RegisterObject(pse, API_PSE, &m_id, &slot) >= 0 && slot != nullptr) {
            // The table becomes one more owner of this stub, so its reference is counted before
            // the pointer is stored.
            AddRef();
            *slot = this;
        }
    }
    // Published last, after the reference and the registration. The old PSE is not released here,
    // because a request on another thread may have loaded it just before and still be calling it.
    // Null is allowed: later requests then get E_FAIL.
    if (PSE* old = m_pse.exchange(pse, std::memory_order_acq_rel))
        m_retired.push_back(old);
    return S_OK;
}

HRESULT PSEStub::Transact(unsigned char* in, unsigned long inLength, unsigned char** out, unsigned long* outLength)
{
    TransactionStub transaction(in, inLength, out, outLength);
    uint32_t id = 0;
    Method method = 0;
    if (!transaction.ReadIdMsg(id, method))
        return E_FAIL;
    // Checked before the PSE is looked at; a number outside the range returns -1 and no reply is
    // written.
    if (method < PSE_getOwnCertificate || method > PSE_control)
        return -1;
    // Pairs with the exchange in SetPSE. The pointer is loaded once and used for the whole
    // request, so a replacement in the meantime affects only later requests.
    PSE* pse = m_pse.load(std::memory_order_acquire);
    // Without a PSE the root answers that code alone.
    if (pse == nullptr)
        return AnswerRC(transaction, E_FAIL);
    HRESULT rc = Dispatch(method, transaction, pse);
    // An output that cannot be encoded is answered by the encoder's code alone.
    if (transaction.WriteError() < 0) {
        rc = transaction.WriteError();
        transaction.Clear();
        transaction.WriteRC(rc);
    }
    return rc;
}

// Each case reads all its arguments first and leaves with E_FAIL before the PSE is called or
// anything is written. Then it calls the PSE and writes the code, followed by the outputs. Methods
// whose arguments and replies have the same form share a case. The order of reads and writes is
// the wire format, so a change here needs the same change in the client's proxy.
HRESULT PSEStub::Dispatch(Method method, TransactionStub& transaction, PSE* pse)
{
    Arguments args(transaction);
    switch (method) {
    case PSE_getOwnCertificate: {
        Trace trace("%8x", "PSEStub::getOwnCertificate");
        WireValue<SECAttribute> filter;
        if (!args.Object(&filter).Ok())
            return trace.result = E_FAIL;
        WireValue<SET_OF_PersonalCertificateInfo> list;
        // The history argument is not part of the request, so the PSE gets null for it; the same
        // holds for encryptDigest and decryptKey.
        HRESULT rc = pse->getOwnCertificate(nullptr, filter, &list);
        return trace.result = AnswerObject(transaction, rc, list.get());
    }
    case PSE_encryptDigest:
    case PSE_decryptKey: {
        bool encrypt = method == PSE_encryptDigest;
        Trace trace("%8x", encrypt ? "PSEStub::encryptDigest" : "PSEStub::decryptKey");
        WireValue<SECAttribute> attributes;
        OctetString input {};
        if (!args.Object(&attributes).Octets(&input).Ok())
            return trace.result = E_FAIL;
        unsigned char buffer[kPSEOutputBuffer];
        // Goes in as the room in the buffer and comes back as the length the PSE reports, which
        // AnswerBuffer checks before sending.
        unsigned long length = kPSEOutputBuffer;
        HRESULT rc = encrypt ? pse->encryptDigest(nullptr, attributes, input.data, input.length, buffer, &length)
                             : pse->decryptKey(nullptr, attributes, input.data, input.length, buffer, &length);
        return trace.result = AnswerBuffer(transaction, rc, buffer, length);
    }
    case PSE_searchCertificate: {
        Trace trace("%8x", "PSEStub::searchCertificate");
        WireValue<SECAttribute> filter;
        if (!args.Object(&filter).Ok())
            return trace.result = E_FAIL;
        WireValue<SET_OF_Certificate> list;
        HRESULT rc = pse->searchCertificate(filter, &list);
        return trace.result = AnswerObject(transaction, rc, list.get());
    }
    case PSE_readApplObject: {
        Trace trace("%8x", "PSEStub::readApplObject");
        const char* name = nullptr;
        if (!args.String(&name).Ok())
            return trace.result = E_FAIL;
        WireValue<OctetString> value;
        HRESULT rc = pse->readApplObject(name, &value);
        transaction.WriteRC(rc);
        if (rc >= 0)
            transaction.WriteOctetString(value.get());
        return trace.result = rc;
    }
    case PSE_writeApplObject: {
        Trace trace("%8x", "PSEStub::writeApplObject");
        const char* name = nullptr;
        OctetString value {};
        if (!args.String(&name).Octets(&value).Ok())
            return trace.result = E_FAIL;
        // A value of length 0 reaches the PSE as null, so the PSE cannot tell an empty value from
        // a missing one.
        HRESULT rc = pse->writeApplObject(name, value.length != 0 ? &value : nullptr);
        return trace.result = AnswerRC(transaction, rc);
    }
    case PSE_listApplObjects: {
        Trace trace("%8x", "PSEStub::listApplObjects");
        WireValue<SET_OF_String> list;
        HRESULT rc = pse->listApplObjects(&list);
        return trace.result = AnswerObject(transaction, rc, list.get());
    }
    case PSE_getPrivateKey: {
        Trace trace("%8x", "PSEStub::getPrivateKey");
        const char* tokenName = nullptr;
        const char* keyId = nullptr;
        if (!args.String(&tokenName).String(&keyId).Ok())
            return trace.result = E_FAIL;
        TokenObjectPrivateKey* key = nullptr;
        HRESULT rc = pse->getPrivateKey(tokenName, keyId, &key);
        // There are three outcomes: success with a key sends the code and a number, success
        // without a key sends the code alone, and a failure that still returned a key releases it
        // here, since no number goes out to stand for it.
        transaction.WriteRC(rc);
        if (rc >= 0 && key != nullptr)
            transaction.Write32(HandOut<TokenObjectPrivateKeyStub>(m_cache, key));
        else if (key != nullptr)
            key->Release();
        return trace.result = rc;
    }
    case PSE_getCertificate: {
        Trace trace("%8x", "PSEStub::getCertificate");
        const char* tokenName = nullptr;
        const char* keyId = nullptr;
        const char* label = nullptr;
        if (!args.String(&tokenName).String(&keyId).String(&label).Ok())
            return trace.result = E_FAIL;
        TokenObjectCertificate* certificate = nullptr;
        HRESULT rc = pse->getCertificate(tokenName, keyId, label, &certificate);
        transaction.WriteRC(rc);
        if (rc >= 0 && certificate != nullptr)
            transaction.Write32(HandOut<TokenObjectCertificateStub>(m_cache, certificate));
        else if (certificate != nullptr)
            certificate->Release();
        return trace.result = rc;
    }
    case PSE_searchSlotInfos:
    case PSE_readSlotInfos: {
        bool search = method == PSE_searchSlotInfos;
        Trace trace("%8x", search ? "PSEStub::searchSlotInfos" : "PSEStub::readSlotInfos");
        WireValue<SET_OF_SecSlotInfo> list;
        HRESULT rc = search ? pse->searchSlotInfos(&list) : pse->readSlotInfos(&list);
        return trace.result = AnswerObject(transaction, rc, list.get());
    }
    case PSE_writeSlotInfos: {
        Trace trace("%8x", "PSEStub::writeSlotInfos");
        WireValue<SET_OF_SecSlotInfo> list;
        if (!args.Object(&list).Ok())
            return trace.result = E_FAIL;
        return trace.result = AnswerRC(transaction, pse->writeSlotInfos(list));
    }
    case PSE_getSlotByName: {
        Trace trace("%8x", "PSEStub::getSlotByName");
        const char* name = nullptr;
        bool flag = false;
        if (!args.String(&name).Boolean(&flag).Ok())
            return trace.result = E_FAIL;
        SecSlot* slot = nullptr;
        HRESULT rc = pse->getSlotByName(&slot, name, flag ? 1 : 0);
        // Unlike getTokenByName, this sends the number whenever a slot came back, even with a
        // failure code. The reader therefore cannot take a negative code to mean that nothing
        // follows.
        transaction.WriteRC(rc);
        if (slot != nullptr)
            transaction.Write32(HandOut<SlotStub>(m_cache, slot));
        return trace.result = rc;
    }
    case PSE_getSlots: {
        Trace trace("%8x", "PSEStub::getSlots");
        bool slotsGiven = false;
        bool countGiven = false;
        uint32_t capacity = 0;
        if (!args.Boolean(&slotsGiven).Boolean(&countGiven).Ok())
            return trace.result = E_FAIL;
        // The capacity is in the request only when the client passed a count; otherwise it stays 0
        // and no array is made.
        if (countGiven && !args.Number(&capacity).Ok())
            return trace.result = E_FAIL;
        // Limits the number taken from the wire before it sizes an allocation.
        if (capacity > kMaxWireCount)
            return trace.result = E_FAIL;
        SecSlot** slots = nullptr;
        if (slotsGiven && capacity != 0) {
            slots = static_cast<SecSlot**>(sec_calloc(capacity, sizeof(SecSlot*)));
            if (slots == nullptr)
                return trace.result = E_FAIL;
        }
        // Starts as the client's capacity and is replaced by what the PSE reports. With no array
        // it serves a plain query for the count.
        unsigned long count = capacity;
        HRESULT rc = pse->getSlots(slots, countGiven ? &count : nullptr);
        transaction.WriteRC(rc);
        // Sent whatever the code is, so a client whose array was too small still receives the
        // count the PSE reported.
        if (countGiven)
            transaction.Write32(static_cast<uint32_t>(count));
        if (slots != nullptr) {
            // Numbers only for entries inside the array, as many as the
            // client can store.
            unsigned long n = std::min<unsigned long>(count, capacity);
            // Runs over the whole array, not just to n, so an entry filled beyond the reported
            // count is handed over too. With capacity 4 and count 2, four entries pass through
            // HandOut and two numbers are sent; with count 6, n is 4 and four are sent.
            for (unsigned long i = 0; i < capacity; ++i) {
                uint32_t number = HandOut<SlotStub>(m_cache, slots[i]);
                if (i < n)
                    transaction.Write32(number);
            }
            sec_free(slots);
        }
        return trace.result = rc;
    }
    case PSE_getTokenByName: {
        Trace trace("%8x", "PSEStub::getTokenByName");
        const char* name = nullptr;
        bool flag = false;
        if (!args.String(&name).Boolean(&flag).Ok())
            return trace.result = E_FAIL;
        SecToken* token = nullptr;
        HRESULT rc = pse->getTokenByName(&token, name, flag ? 1 : 0);
        transaction.WriteRC(rc);
        if (rc >= 0 && token != nullptr)
            transaction.Write32(HandOut<TokenStub>(m_cache, token));
        else if (token != nullptr)
            token->Release();
        return trace.result = rc;
    }
    case PSE_getSlotEvents: {
        Trace trace("%8x", "PSEStub::getSlotEvents");
        SecSlotEvents* events = nullptr;
        HRESULT rc = pse->getSlotEvents(&events);
        transaction.WriteRC(rc);
        // Written on failure as well, so the reply always has a number after the code.
        transaction.Write32(HandOut<SlotEventsStub>(m_cache, events));
        return trace.result = rc;
    }
    case PSE_isInTrustedCerts:
    case PSE_addTrustedCertListItem: {
        bool add = method == PSE_addTrustedCertListItem;
        Trace trace("%8x", add ? "PSEStub::addTrustedCertListItem" : "PSEStub::isInTrustedCerts");
        WireValue<Certificate> certificate;
        if (!args.Object(&certificate).Ok())
            return trace.result = E_FAIL;
        HRESULT rc = add ? pse->addTrustedCertListItem(certificate) : pse->isInTrustedCerts(certificate);
        return trace.result = AnswerRC(transaction, rc);
    }
    case PSE_getAllTrustedCerts:
    case PSE_getTrustedCertList: {
        bool all = method == PSE_getAllTrustedCerts;
        Trace trace("%8x", all ? "PSEStub::getAllTrustedCerts" : "PSEStub::getTrustedCertList");
        WireValue<SET_OF_Certificate> list;
        HRESULT rc = all ? pse->getAllTrustedCerts(&list) : pse->getTrustedCertList(&list);
        return trace.result = AnswerObject(transaction, rc, list.get());
    }
    case PSE_deleteTrustedCertListItem: {
        Trace trace("%8x", "PSEStub::deleteTrustedCertListItem");
        WireValue<DName> name;
        uint32_t number = 0;
        if (!args.Object(&name).Number(&number).Ok())
            return trace.result = E_FAIL;
        return trace.result = AnswerRC(transaction, pse->deleteTrustedCertListItem(name, number));
    }
    case PSE_getCertInfoList: {
        Trace trace("%8x", "PSEStub::getCertInfoList");
        WireValue<SET_OF_PersonalCertificateInfo> list;
        HRESULT rc = pse->getCertInfoList(&list);
        return trace.result = AnswerObject(transaction, rc, list.get());
    }
    case PSE_addCertInfoListItem: {
        Trace trace("%8x", "PSEStub::addCertInfoListItem");
        WireValue<PersonalCertificateInfo> info;
        if (!args.Object(&info).Ok())
            return trace.result = E_FAIL;
        return trace.result = AnswerRC(transaction, pse->addCertInfoListItem(info));
    }
    case PSE_deleteCertInfoListItem: {
        Trace trace("%8x", "PSEStub::deleteCertInfoListItem");
        const char* tokenName = nullptr;
        const char* keyId = nullptr;
        const char* label = nullptr;
        uint32_t number = 0;
        if (!args.String(&tokenName).String(&keyId).String(&label).Number(&number).Ok())
            return trace.result = E_FAIL;
        return trace.result = AnswerRC(transaction, pse->deleteCertInfoListItem(tokenName, keyId, label, number));
    }
    case PSE_getPasswordList: {
        Trace trace("%8x", "PSEStub::getPasswordList");
        WireValue<SET_OF_PIN_Info> list;
        HRESULT rc = pse->getPasswordList(&list);
        return trace.result = AnswerObject(transaction, rc, list.get());
    }
    case PSE_addPasswordListItem:
    case PSE_deletePasswordListItem: {
        bool add = method == PSE_addPasswordListItem;
        Trace trace("%8x", add ? "PSEStub::addPasswordListItem" : "PSEStub::deletePasswordListItem");
        const char* items[5] = {};
        uint32_t number = 0;
        // The loop variable is a reference, so &item is the address of the array element itself
        // and the strings land in items.
        for (const char*& item : items)
            args.String(&item);
        // Only the delete request ends with a number; reading one for an add would make a valid
        // request fail.
        if (!add)
            args.Number(&number);
        if (!args.Ok()) {
            // A request that breaks off may still hold the items before the break, so it is wiped
            // on this path too.
            transaction.WipeRequest();
            return trace.result = E_FAIL;
        }
        // Has to run before the wipe, since the items were read from the request.
        HRESULT rc = add ? pse->addPasswordListItem(items[0], items[1], items[2], items[3], items[4])
                         : pse->deletePasswordListItem(items[0], items[1], items[2], items[3], items[4], number);
        // The request carried a password; the reply overwrites only its start.
        transaction.WipeRequest();
        return trace.result = AnswerRC(transaction, rc);
    }
    case PSE_releaseTokenCache: {
        Trace trace("%8x", "PSEStub::releaseTokenCache");
        const char* tokenName = nullptr;
        if (!args.String(&tokenName).Ok())
            return trace.result = E_FAIL;
        return trace.result = AnswerRC(transaction, pse->releaseTokenCache(tokenName));
    }
    case PSE_getPseFileName: {
        Trace trace("%8x", "PSEStub::getPseFileName");
        const char* name = nullptr;
        HRESULT rc = pse->getPseFileName(&name);
        // The name stays the PSE's: it is written into the reply and not freed here.
        transaction.WriteRC(rc);
        if (rc >= 0)
            transaction.WriteString(name);
        return trace.result = rc;
    }
    case PSE_control: {
        Trace trace("%8x", "PSEStub::control");
        WireValue<SECAttribute> input;
        WireValue<SECAttribute> output;
        if (!args.Object(&input).Object(&output).Ok())
            return trace.result = E_FAIL;
        // The output attributes also come from the client, so the PSE receives a filled object to
        // work on. They are sent back even when the call fails.
        HRESULT rc = pse->control(input, output);
        transaction.WriteRC(rc);
        transaction.WriteObject(output.get());
        return trace.result = rc;
    }
    // Reached by a number inside Transact's range that has no case; answered like one outside it.
    default:
        return -1;
    }
}

// An allocation failure leaves m_root null instead of throwing, and SetPSE then reports
// E_OUTOFMEMORY.
PSEStubImpl::PSEStubImpl() : m_root(new (std::nothrow) PSEStub(this)) {}

PSEStubImpl::~PSEStubImpl()
{
    // Runs while m_root and the ObjCache base still exist; both are destroyed only after this
    // body.
    UnregisterAll();
    ITunnelCallback* callback = m_callback.exchange(nullptr);
    if (callback != nullptr)
        callback->Release();
}

HRESULT PSEStubImpl::Transact(unsigned char* in, unsigned long inLength, unsigned char** out, unsigned long* outLength)
{
    // Qualified, because the plain name would call this method again.
    HRESULT hr = ObjCache::Transact(in, inLength, out, outLength);
    if (hr == E_BROKEN_PIPE) {
        // Told once, however many connections fail at the same moment.
        ITunnelCallback* callback = m_callback.exchange(nullptr);
        // The exchange passed the session's reference to this thread, so it is released after the
        // call. Later broken pipes find null until SetCallback sets a new one.
        if (callback != nullptr) {
            callback->Reset(static_cast<ITunnelPSE*>(this));
            callback->Release();
        }
    }
    return hr;
}

HRESULT PSEStubImpl::Disconnect()
{
    CancelSlotEvents();
    return S_OK;
}

HRESULT PSEStubImpl::SetPSE(PSE* pse)
{
    if (m_root == nullptr)
        return E_OUTOFMEMORY;
    return m_root->SetPSE(pse);
}

HRESULT PSEStubImpl::SetCallback(ITunnelCallback* callback)
{
    // The reference is taken before the pointer becomes visible, since a failing Transact may take
    // and release it at once. Setting the same callback again is fine: one reference more, then
    // one less. Null removes the callback.
    if (callback != nullptr)
        callback->AddRef();
    ITunnelCallback* old = m_callback.exchange(callback);
    if (old != nullptr)
        old->Release();
    return S_OK;
}

HRESULT PSEStubImpl::RegisterFactory(const char* className, IClassFactory* factory)
{
    ObjCache::RegisterFactory(className, factory);
    return S_OK;
}

}  // namespace ZELK::PSESVC

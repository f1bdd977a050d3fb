// Slots, slot-event sources and PINs over the wire. Unlike the other kinds,
// their proxies read the outputs whatever the service's code is.
#include <cstring>

#include "kinds.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {

namespace {

// A traced method assigns its HRESULT to trace.result in the same expression that returns it. Keep
// that form on early returns too, or the trace ends without the code the caller gets.
typedef SECTRACE_Fkt_IMPL<int> Trace;

// A method number is the API kind times 64 plus a position within the kind, so the low six bits of
// a request's first word name the method. getP11SlotInfo sent to object 0x440 goes out as 0x448,
// the 8 being that of kSlot + 8.
constexpr Method kSlot = API_SLOT * 64;
constexpr Method kEvents = API_SLOTEVENTS * 64;
constexpr Method kPIN = API_TOKENPIN * 64;

// A request that carries a PIN: its buffer is wiped before it goes.
HRESULT SendSecret(ProxyBase* self, Method method, std::initializer_list<const char*> texts)
{
    Transaction transaction;
    // The mark is set before Init and before the first text is written, so a PIN byte is not put
    // into a buffer that is still unmarked.
    transaction.SetSensitive();
    transaction.Init(self->Number(), method);
    // The texts go out in list order and TokenPINStub reads them back in that order. For change,
    // swapping them would present the new PIN as the old one.
    for (const char* text : texts)
        transaction.WriteString(text);
    return CallRemoteRC(self, transaction);
}

// Serves the methods without arguments whose whole answer is a return code. The request is then
// just the header word, and nothing is read from the reply after the code.
HRESULT SendPlain(ProxyBase* self, Method method)
{
    Transaction transaction;
    transaction.Init(self->Number(), method);
    return CallRemoteRC(self, transaction);
}

}  // namespace

// ---- SlotProxy ----

HRESULT SlotProxy::tokenInserted()
{
    Trace trace("%8x", "SlotProxy::tokenInserted");
    return trace.result = SendPlain(this, kSlot + 7);
}

HRESULT SlotProxy::getP11SlotInfo(CK_SLOT_INFO* info)
{
    Trace trace("%8x", "SlotProxy::getP11SlotInfo");
    // A missing record is refused before a transaction exists, so the mistake costs no exchange.
    if (info == nullptr)
        return trace.result = -1;
    // Cleared before the call, so that a failed exchange or a short reply leaves zeros instead of
    // the caller's old bytes.
    std::memset(info, 0, sizeof(*info));
    Transaction transaction;
    transaction.Init(Number(), kSlot + 8);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    unsigned char image[kSlotInfoImage];
    // The image follows the code even when the service's slot failed, because SlotStub writes both
    // in any case. The caller can therefore get E_FAIL together with a decoded record; only a
    // reply without a full image stops here.
    if (!transaction.ReadBuffer(image, sizeof(image)))
        return trace.result = E_FAIL;
    DecodeSlotInfo(image, info);
    return trace.result = rc;
}

HRESULT SlotProxy::getSlotName(const char** name)
{
    Trace trace("%8x", "SlotProxy::getSlotName");
    // A fetched name is kept in m_name, so asking again is answered without another exchange.
    return trace.result = getStaticString(kSlot + 9, m_name, name);
}

HRESULT SlotProxy::getToken(SecToken** out)
{
    Trace trace("%8x", "SlotProxy::getToken");
    if (out == nullptr)
        return trace.result = -1;
    Transaction transaction;
    transaction.Init(Number(), kSlot + 10);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    // An empty rest is how the stub says that there is no token: it leaves out the number instead
    // of sending 0. An empty slot's reply is the code alone, and that code goes to the caller with
    // a null token.
    if (transaction.Remaining() == 0) {
        *out = nullptr;
        return trace.result = rc;
    }
    if (!ReadProxy<TokenProxy>(transaction, this, out))
        return trace.result = E_FAIL;
    return trace.result = rc;
}

// Answered in the client: the service's slot is not told, and token proxies already handed out
// keep their own references.
HRESULT SlotProxy::releaseToken()
{
    Trace trace("%8x", "SlotProxy::releaseToken");
    return trace.result = S_OK;
}

// ---- SlotEventsProxy ----

HRESULT SlotEventsProxy::wait(unsigned long flags, SecSlot** slot)
{
    Trace trace("%8x", "SlotEventsProxy::wait");
    Transaction transaction;
    transaction.Init(Number(), kEvents + 7);
    // Only 32 bits fit the wire, so flags of 0x100000001 arrive at the service as 1.
    transaction.Write32(static_cast<uint32_t>(flags));
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    if (slot == nullptr)
        return trace.result = rc;
    // A wait that ends without a slot, for example with SLOT_EVENT_NONE, brings only the code. The
    // output is set to null here so the caller cannot mistake an old pointer for a new slot.
    if (transaction.Remaining() == 0) {
        *slot = nullptr;
        return trace.result = rc;
    }
    if (!ReadProxy<SlotProxy>(transaction, this, slot))
        return trace.result = E_FAIL;
    return trace.result = rc;
}

// Meant to be called while another thread is still blocked in wait. That wait's request stays open
// in the service until its source returns, and this separate request is what makes it return.
HRESULT SlotEventsProxy::cancel()
{
    Trace trace("%8x", "SlotEventsProxy::cancel");
    return trace.result = SendPlain(this, kEvents + 8);
}

// ---- TokenPINProxy ----

HRESULT TokenPINProxy::getName(const char** name)
{
    Trace trace("%8x", "TokenPINProxy::getName");
    return trace.result = getStaticString(kPIN + 7, m_name, name);
}

HRESULT TokenPINProxy::getId(int* id)
{
    Trace trace("%8x", "TokenPINProxy::getId");
    Transaction transaction;
    transaction.Init(Number(), kPIN + 8);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    uint32_t value = 0;
    // The value is read even when id is null, so a reply too short for it gives E_FAIL either way.
    // A caller who did pass id gets 0 in that case, but an exchange that fails earlier leaves *id
    // as it was.
    const bool read = transaction.Read32(&value);
    if (id != nullptr)
        *id = read ? static_cast<int>(value) : 0;
    return trace.result = read ? rc : E_FAIL;
}

// The answer is the return code itself; there is no output besides it.
HRESULT TokenPINProxy::isVerified()
{
    Trace trace("%8x", "TokenPINProxy::isVerified");
    return trace.result = SendPlain(this, kPIN + 9);
}

HRESULT TokenPINProxy::getInfo(PIN_CHAR_SET* charSet, PIN_MODE* mode, PIN_TYPE* type, const MIN_MAX** limits,
                               PUK_MODE* pukMode)
{
    Trace trace("%8x", "TokenPINProxy::getInfo");
    Transaction transaction;
    transaction.Init(Number(), kPIN + 10);
    // Five flags tell the stub which outputs to send, in parameter order. A caller who wants only
    // the mode sends 00 01 00 00 00, and the reply then holds the code and one word.
    transaction.WriteBoolean(charSet != nullptr);
    transaction.WriteBoolean(mode != nullptr);
    transaction.WriteBoolean(type != nullptr);
    transaction.WriteBoolean(limits != nullptr);
    transaction.WriteBoolean(pukMode != nullptr);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    // Null outputs are skipped without reading, because the stub sent nothing for them; reading
    // anyway would shift the values after them. The order must match the words array in
    // TokenPINStub.
    for (uint32_t* word : {charSet, mode, type}) {
        if (word == nullptr)
            continue;
        *word = 0;
        // The output is zeroed before the read, so a short reply leaves 0 in the one that failed,
        // while outputs read before it keep their new values.
        if (!transaction.Read32(word))
            return trace.result = E_FAIL;
    }
    if (limits != nullptr) {
        // One byte says whether a record follows, which keeps a PIN without limits apart from one
        // whose limits are 0 and 0.
        bool present = false;
        if (!transaction.ReadBoolean(&present))
            return trace.result = E_FAIL;
        *limits = nullptr;
        if (present) {
            // Both words are read into a local first, so a reply cut between min and max does not
            // leave m_limits half old and half new.
            MIN_MAX received {};
            if (!transaction.Read32(&received.min) || !transaction.Read32(&received.max))
                return trace.result = E_FAIL;
            // The caller gets a pointer into this proxy, so it ends with the proxy, and a later
            // getInfo that brings limits overwrites the record in place. The lock keeps two such
            // calls from mixing their writes.
            std::lock_guard<std::mutex> lock(m_lock);
            m_limits = received;
            *limits = &m_limits;
        }
    }
    if (pukMode != nullptr) {
        *pukMode = 0;
        if (!transaction.Read32(pukMode))
            return trace.result = E_FAIL;
    }
    return trace.result = rc;
}

HRESULT TokenPINProxy::getPINcnt(int* count)
{
    Trace trace("%8x", "TokenPINProxy::getPINcnt");
    // Unlike getId, a null output is refused before sending. From here on a failure leaves 0 in
    // *count.
    if (count == nullptr)
        return trace.result = -1;
    *count = 0;
    Transaction transaction;
    transaction.Init(Number(), kPIN + 11);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    // The signed count travels as its 32-bit pattern and is cast back on arrival: -1 goes out as
    // FF FF FF FF and becomes -1 again.
    uint32_t value = 0;
    if (!transaction.Read32(&value))
        return trace.result = E_FAIL;
    *count = static_cast<int>(value);
    return trace.result = rc;
}

HRESULT TokenPINProxy::getPINPadInfo(unsigned int* info)
{
    Trace trace("%8x", "TokenPINProxy::getPINPadInfo");
    Transaction transaction;
    transaction.Init(Number(), kPIN + 12);
    // The flag decides the reply's size: code and word, 8 bytes, when info is wanted, and the code
    // alone, 4 bytes, when it is not.
    transaction.WriteBoolean(info != nullptr);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    if (info != nullptr) {
        uint32_t value = 0;
        if (!transaction.Read32(&value))
            return trace.result = E_FAIL;
        *info = value;
    }
    return trace.result = rc;
}

HRESULT TokenPINProxy::getUnblockObject(TokenPIN** out)
{
    Trace trace("%8x", "TokenPINProxy::getUnblockObject");
    Transaction transaction;
    transaction.Init(Number(), kPIN + 13);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    // Fewer than four bytes cannot hold a number, which is what the stub sends when there is no
    // unblocking PIN. This gives E_FAIL even if the service's code was a success, and *out stays
    // untouched.
    if (transaction.Remaining() < 4)
        return trace.result = E_FAIL;
    // The service has already given the object a number. With no proxy made here whose Release
    // would end it, the number has to be read and handed to DropNumber.
    if (out == nullptr) {
        uint32_t number = 0;
        transaction.Read32(&number);
        DropNumber(this, number);
        return trace.result = rc;
    }
    if (!ReadProxy<TokenPINProxy>(transaction, this, out))
        return trace.result = E_FAIL;
    return trace.result = rc;
}

HRESULT TokenPINProxy::beginUnblock()
{
    Trace trace("%8x", "TokenPINProxy::beginUnblock");
    return trace.result = SendPlain(this, kPIN + 14);
}

HRESULT TokenPINProxy::finishUnblock(const char* pin)
{
    Trace trace("%8x", "TokenPINProxy::finishUnblock");
    return trace.result = SendSecret(this, kPIN + 15, {pin});
}

// The history argument stays in the client. Only the PIN is sent, and the stub calls the service's
// login with a null history.
HRESULT TokenPINProxy::login(const char* pin, const History*)
{
    Trace trace("%8x", "TokenPINProxy::login");
    return trace.result = SendSecret(this, kPIN + 16, {pin});
}

HRESULT TokenPINProxy::logout()
{
    Trace trace("%8x", "TokenPINProxy::logout");
    return trace.result = SendPlain(this, kPIN + 17);
}

HRESULT TokenPINProxy::change(const char* oldPin, const char* newPin)
{
    Trace trace("%8x", "TokenPINProxy::change");
    // The old PIN must come first, since the stub reads the first string as the old one and the
    // second as the new one.
    return trace.result = SendSecret(this, kPIN + 18, {oldPin, newPin});
}

HRESULT TokenPINProxy::set(const char* pin)
{
    Trace trace("%8x", "TokenPINProxy::set");
    return trace.result = SendSecret(this, kPIN + 19, {pin});
}

// ---- Stubs ----

HRESULT SlotStub::Execute(Method method, TransactionStub& transaction)
{
    switch (method) {
    case kSlot + 7: {
        HRESULT rc = m_object->tokenInserted();
        transaction.WriteRC(rc);
        return rc;
    }
    case kSlot + 8: {
        CK_SLOT_INFO info;
        // The image is sent even if getP11SlotInfo fails without filling the record, so it is
        // cleared first to keep leftover stack bytes off the wire.
        std::memset(&info, 0, sizeof(info));
        HRESULT rc = m_object->getP11SlotInfo(&info);
        unsigned char image[kSlotInfoImage];
        EncodeSlotInfo(info, image);
        transaction.WriteRC(rc);
        transaction.WriteBuffer(image, sizeof(image));
        return rc;
    }
    case kSlot + 9: {
        // Starts as null because the string is written even after a failure; the slot may return
        // without setting it.
        const char* name = nullptr;
        HRESULT rc = m_object->getSlotName(&name);
        transaction.WriteRC(rc);
        transaction.WriteString(name);
        return rc;
    }
    case kSlot + 10: {
        SecToken* token = nullptr;
        HRESULT rc = m_object->getToken(&token);
        uint32_t number = HandOut<TokenStub>(m_cache, token);
        transaction.WriteRC(rc);
        // The number is left out for a null token. SlotProxy::getToken tests Remaining() for
        // exactly that, so writing 0 here would change what it sees.
        if (token != nullptr)
            transaction.Write32(number);
        return rc;
    }
    default:
        return -1;
    }
}

// Cancels the source when its stub goes, so that a wait still blocked in it is not left waiting
// for a client that no longer holds the object.
SlotEventsStub::~SlotEventsStub()
{
    if (m_object != nullptr)
        m_object->cancel();
}

HRESULT SlotEventsStub::Execute(Method method, TransactionStub& transaction)
{
    switch (method) {
    case kEvents + 7: {
        Trace trace("%8x", "SlotEventsStub::wait");
        uint32_t flags = 0;
        if (!transaction.Read32(&flags))
            return trace.result = E_FAIL;
        SecSlot* slot = nullptr;
        // This can block until an event comes or the source is cancelled, and the thread that
        // serves the request is held for as long. The cancel therefore has to arrive on another
        // thread.
        HRESULT rc = m_object->wait(flags, &slot);
        uint32_t number = HandOut<SlotStub>(m_cache, slot);
        transaction.WriteRC(rc);
        if (slot != nullptr)
            transaction.Write32(number);
        return trace.result = rc;
    }
    case kEvents + 8: {
        Trace trace("%8x", "SlotEventsStub::cancel");
        HRESULT rc = m_object->cancel();
        transaction.WriteRC(rc);
        return trace.result = rc;
    }
    default:
        return -1;
    }
}

HRESULT TokenPINStub::Execute(Method method, TransactionStub& transaction)
{
    TokenPIN* pin = m_object;
    switch (method) {
    case kPIN + 7: {
        const char* name = nullptr;
        HRESULT rc = pin->getName(&name);
        transaction.WriteRC(rc);
        transaction.WriteString(name);
        return rc;
    }
    // getId and getPINcnt share a reply format, the code and one word. The word is sent after a
    // failure too, as 0 if the PIN set nothing.
    case kPIN + 8:
    case kPIN + 11: {
        int value = 0;
        HRESULT rc = method == kPIN + 8 ? pin->getId(&value) : pin->getPINcnt(&value);
        transaction.WriteRC(rc);
        transaction.Write32(static_cast<uint32_t>(value));
        return rc;
    }
    case kPIN + 10: {
        bool wanted[5] = {};
        // All five flags are read before the PIN is asked. A request that ends early returns
        // E_FAIL with no call made and nothing written.
        for (bool& w : wanted) {
            if (!transaction.ReadBoolean(&w))
                return E_FAIL;
        }
        // These values go to the client when the PIN leaves a wanted output unset: character set
        // 0, mode 2, type 1, no limits and a pukMode of all ones. Changing one changes what
        // clients read from such a PIN.
        PIN_CHAR_SET charSet = 0;
        PIN_MODE mode = 2;
        PIN_TYPE type = 1;
        const MIN_MAX* limits = nullptr;
        PUK_MODE pukMode = 0xFFFFFFFF;
        HRESULT rc =
            pin->getInfo(wanted[0] ? &charSet : nullptr, wanted[1] ? &mode : nullptr, wanted[2] ? &type : nullptr,
                         wanted[3] ? &limits : nullptr, wanted[4] ? &pukMode : nullptr);
        transaction.WriteRC(rc);
        const uint32_t words[] = {charSet, mode, type};
        // The index ties each word to its flag, so words must keep the order of wanted[0] to
        // wanted[2].
        for (int i = 0; i < 3; ++i) {
            if (wanted[i])
                transaction.Write32(words[i]);
        }
        if (wanted[3]) {
            // Limits of 4 and 8 go out as 01, 00 00 00 04, 00 00 00 08; a null record is the
            // single byte 00.
            transaction.WriteBoolean(limits != nullptr);
            if (limits != nullptr) {
                transaction.Write32(limits->min);
                transaction.Write32(limits->max);
            }
        }
        if (wanted[4])
            transaction.Write32(pukMode);
        return rc;
    }
    case kPIN + 12: {
        bool wanted = false;
        if (!transaction.ReadBoolean(&wanted))
            return E_FAIL;
        unsigned int info = 0;
        // The client's choice is passed on as a null pointer, so the PIN can tell that the value
        // is not wanted.
        HRESULT rc = pin->getPINPadInfo(wanted ? &info : nullptr);
        transaction.WriteRC(rc);
        if (wanted)
            transaction.Write32(info);
        return rc;
    }
    case kPIN + 13: {
        TokenPIN* unblock = nullptr;
        HRESULT rc = pin->getUnblockObject(&unblock);
        uint32_t number = HandOut<TokenPINStub>(m_cache, unblock);
        transaction.WriteRC(rc);
        if (unblock != nullptr)
            transaction.Write32(number);
        return rc;
    }
    case kPIN + 9:
    case kPIN + 14:
    case kPIN + 17: {
        HRESULT rc = method == kPIN + 9 ? pin->isVerified() : method == kPIN + 14 ? pin->beginUnblock() : pin->logout();
        transaction.WriteRC(rc);
        return rc;
    }
    case kPIN + 15:
    case kPIN + 16:
    case kPIN + 18:
    case kPIN + 19: {
        // Only change carries two strings; the other three methods leave second null and do not
        // use it.
        const char* first = nullptr;
        const char* second = nullptr;
        bool ok = transaction.ReadString(&first);
        if (ok && method == kPIN + 18)
            ok = transaction.ReadString(&second);
        if (!ok) {
            // A request cut short may already hold a PIN, such as a change that ends after the old
            // one, so it is wiped on this path too.
            transaction.WipeRequest();
            return E_FAIL;
        }
        HRESULT rc = S_OK;
        if (method == kPIN + 15)
            rc = pin->finishUnblock(first);
        else if (method == kPIN + 16)
            rc = pin->login(first, nullptr);
        else if (method == kPIN + 18)
            rc = pin->change(first, second);
        else
            rc = pin->set(first);
        // The wipe comes after the PIN call, which still needs first and second, and before the
        // reply is written.
        transaction.WipeRequest();
        transaction.WriteRC(rc);
        return rc;
    }
    default:
        return -1;
    }
}

}  // namespace ZELK::PSESVC

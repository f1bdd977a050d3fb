// The client's side of token objects: one proxy class seen through the
// interface of the number's kind.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kinds.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {

namespace {

// Represents token objects of a remote token on the client, with a single proxy class behind the
// interfaces for data, certificates and keys. ReadTokenObject takes an object number from a reply,
// checks its kind against the interface asked for and gets the matching proxy from the
// connection's registry, so one number leads to one registered proxy. The proxy's methods pack
// their arguments, send them with CallRemote and unpack the reply in the order the service wrote
// it. Buffer sizes are checked before sending and again against the caller's room on return. The
// cipher methods and get_key_type are answered locally with E_NOTIMPL.
typedef SECTRACE_Fkt_IMPL<int> Trace;

// Maps an interface type to the kind a number must have to be read as that type. The general
// template has no body, so ReadTokenObject for an interface without an entry below fails to
// compile instead of passing unchecked. Secret keys have no entry and can be read only as a plain
// TokenObject.
template <class T>
struct InterfaceKind;
template <>
struct InterfaceKind<TokenObject> {
    static constexpr ApiType value = API_TOKENOBJECT;
};
template <>
struct InterfaceKind<TokenObjectData> {
    static constexpr ApiType value = API_TOKENOBJECT_DATA;
};
template <>
struct InterfaceKind<TokenObjectCertificate> {
    static constexpr ApiType value = API_TOKENOBJECT_CERTIFICATE;
};
template <>
struct InterfaceKind<TokenObjectPublicKey> {
    static constexpr ApiType value = API_TOKENOBJECT_PUBLICKEY;
};
template <>
struct InterfaceKind<TokenObjectPrivateKey> {
    static constexpr ApiType value = API_TOKENOBJECT_PRIVATEKEY;
};

}  // namespace

// Goes to TokenObject by way of the interface that belongs to the kind. The route matters, because
// ReadTokenObject later casts the result down to that same interface, and this is valid only if
// the TokenObject is the one inside it. A kind without a case is seen as a data object.
TokenObject* TokenObjectView(TokenObjectAny* any, ApiType kind)
{
    switch (kind) {
    case API_TOKENOBJECT_CERTIFICATE:
        return static_cast<TokenObjectCertificate*>(any);
    case API_TOKENOBJECT_PUBLICKEY:
        return static_cast<TokenObjectPublicKey*>(any);
    case API_TOKENOBJECT_PRIVATEKEY:
        return static_cast<TokenObjectPrivateKey*>(any);
    case API_TOKENOBJECT_SECRETKEY:
        return static_cast<TokenObjectSecretKey*>(any);
    default:
        return static_cast<TokenObjectData*>(any);
    }
}

TokenObject* TokenObjectProxy::GetInstance(ProxyReg* registry, ITunnel* tunnel, uint32_t id)
{
    // Held across both search and registration. Otherwise two threads reading the same number
    // could both find nothing and register two proxies for one remote object.
    ZELK::CriticalCodeSection lock(&ProxyBase::s_cs);
    TokenObjectProxy* proxy = nullptr;
    if (ProxyBase* found = registry->Search(id)) {
        // The registry returns the existing proxy, and the caller gets a reference of its own, to
        // be given up with Release. The cast that follows relies on the number's kind:
        // ReadTokenObject lets only token object numbers through to this place.
        found->AddRef();
        proxy = static_cast<TokenObjectProxy*>(found);
    } else {
        proxy = new (std::nothrow) TokenObjectProxy();
        if (proxy == nullptr)
            return nullptr;
        registry->Register(proxy, tunnel, id);
    }
    // The view is chosen afresh from the number for found and new proxies alike, so both come back
    // through the same interface.
    return TokenObjectView(proxy, KindOfNumber(id));
}

// Number 0 means no object and succeeds with a null pointer, so callers must test the pointer and
// not just the return value. False means a short message, a number that does not fit, a missing
// registry or failed memory. On success with an object, the caller holds a reference.
template <class T>
bool ReadTokenObject(Transaction& transaction, ProxyBase* self, T** out)
{
    uint32_t number = 0;
    if (!transaction.Read32(&number))
        return false;
    if (number == 0) {
        *out = nullptr;
        return true;
    }
    const ApiType kind = KindOfNumber(number);
    // An object number must have its method index bits at zero, since that part is reserved for
    // the calls made on the object.
    if ((number & kMethodIndexMask) != 0 || self->Registry() == nullptr)
        return false;
    // The kind is checked before any proxy is created or looked up. Without this, a certificate
    // number in a place for a private key would be cast to an interface it was not viewed through.
    if (InterfaceKind<T>::value != API_TOKENOBJECT && kind != InterfaceKind<T>::value)
        return false;
    // A plain TokenObject may be any kind from API_TOKENOBJECT to API_TOKENOBJECT_SECRETKEY, both
    // included. The test relies on these values being consecutive, so a new kind of token object
    // has to be placed inside the range.
    if (InterfaceKind<T>::value == API_TOKENOBJECT && (kind < API_TOKENOBJECT || kind > API_TOKENOBJECT_SECRETKEY))
        return false;
    TokenObject* view = TokenObjectProxy::GetInstance(self->Registry(), self->Tunnel(), number);
    *out = static_cast<T*>(view);
    return view != nullptr;
}

// The template's body is in this source file, so other files can link only against the versions
// listed here. Another interface needs a line here as well as its InterfaceKind entry.
template bool ReadTokenObject<TokenObject>(Transaction&, ProxyBase*, TokenObject**);
template bool ReadTokenObject<TokenObjectData>(Transaction&, ProxyBase*, TokenObjectData**);
template bool ReadTokenObject<TokenObjectCertificate>(Transaction&, ProxyBase*, TokenObjectCertificate**);
template bool ReadTokenObject<TokenObjectPublicKey>(Transaction&, ProxyBase*, TokenObjectPublicKey**);
template bool ReadTokenObject<TokenObjectPrivateKey>(Transaction&, ProxyBase*, TokenObjectPrivateKey**);

TOKEN_OBJECT_TYPE TokenObjectProxy::getObjectType()
{
    SECTRACE_Fkt_IMPL<TOKEN_OBJECT_TYPE> trace("%d", "TokenObjectProxy::getObjectType");
    std::lock_guard<std::mutex> lock(m_lock);
    // The value -2 marks a type not yet worked out. It is derived from the object's number without
    // a remote call and then kept, with the lock guarding the first call against others. Kinds not
    // listed give TOKEN_OBJECT_NONE.
    if (m_type == -2) {
        switch (KindOfNumber(Number())) {
        case API_TOKENOBJECT_DATA:
            m_type = TOKEN_OBJECT_DATA;
            break;
        case API_TOKENOBJECT_CERTIFICATE:
            m_type = TOKEN_OBJECT_CERTIFICATE;
            break;
        case API_TOKENOBJECT_PUBLICKEY:
            m_type = TOKEN_OBJECT_PUBLIC_KEY;
            break;
        case API_TOKENOBJECT_PRIVATEKEY:
            m_type = TOKEN_OBJECT_PRIVATE_KEY;
            break;
        case API_TOKENOBJECT_SECRETKEY:
            m_type = TOKEN_OBJECT_SECRET_KEY;
            break;
        default:
            m_type = TOKEN_OBJECT_NONE;
        }
    }
    return trace.result = m_type;
}

// Follows the PKCS #11 pattern: an entry with null pValue asks for the length only, one with a
// buffer asks for the value. Type and length are sent for each entry, and the answers come back in
// the same order.
HRESULT TokenObjectProxy::getP11Attributes(CK_ATTRIBUTE* attributes, unsigned long count)
{
    Trace trace("%8x", "TokenObjectProxy::getP11Attributes");
    if (count > kMaxWireCount || (count != 0 && attributes == nullptr))
        return trace.result = E_INVALIDARG;
    uint64_t total = 0;
    for (unsigned long i = 0; i < count; ++i) {
        // Entries without a buffer bring no bytes back, so their ulValueLen may hold anything and
        // is not counted or limited.
        if (attributes[i].pValue == nullptr)
            continue;
        if (attributes[i].ulValueLen > kMaxWireBuffer)
            return trace.result = E_INVALIDARG;
        total += attributes[i].ulValueLen;
    }
    if (total > kMaxWireBuffers)
        return trace.result = E_INVALIDARG;
    Transaction transaction;
    transaction.Init(Number(), TO_getP11Attributes);
    transaction.Write32(static_cast<uint32_t>(count));
    // The reply overwrites ulValueLen, so the room the caller announced is kept here for the check
    // before copying. Entries without a buffer have room 0.
    std::vector<unsigned long> room(count);
    for (unsigned long i = 0; i < count; ++i) {
        room[i] = attributes[i].pValue != nullptr ? attributes[i].ulValueLen : 0;
        transaction.WriteBoolean(attributes[i].pValue != nullptr);
        transaction.Write32(static_cast<uint32_t>(attributes[i].type));
        transaction.Write32(static_cast<uint32_t>(attributes[i].ulValueLen));
    }
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    for (unsigned long i = 0; i < count; ++i) {
        bool withBytes = false;
        uint32_t type = 0;
        uint32_t length = 0;
        if (!transaction.ReadBoolean(&withBytes) || !transaction.Read32(&type) || !transaction.Read32(&length))
            return trace.result = E_FAIL;
        attributes[i].type = type;
        // Lengths are 32 bits on the wire, with all bits set meaning that no value is available.
        // The PKCS #11 constant is an all-ones unsigned long; where that has 64 bits, plain
        // widening would give 4294967295 instead, so the case is translated by hand.
        if (length == 0xFFFFFFFF) {
            attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            continue;
        }
        attributes[i].ulValueLen = length;
        // The length is stored already, so the caller learns it even without the bytes. With room
        // for 16 and a value of 20 bytes, a reply without bytes sets ulValueLen to 20 and leaves
        // the buffer alone; one that claims to bring the bytes ends in E_FAIL.
        if (!withBytes)
            continue;
        // Bytes only into a buffer of the caller that holds them.
        if (attributes[i].pValue == nullptr || room[i] < length)
            return trace.result = E_FAIL;
        if (!transaction.ReadBuffer(static_cast<unsigned char*>(attributes[i].pValue), length))
            return trace.result = E_FAIL;
    }
    return trace.result = rc;
}

HRESULT TokenObjectProxy::setP11Attributes(CK_ATTRIBUTE* attributes, unsigned long count)
{
    Trace trace("%8x", "TokenObjectProxy::setP11Attributes");
    if (count > kMaxWireCount || (count != 0 && attributes == nullptr))
        return trace.result = E_INVALIDARG;
    Transaction transaction;
    // Attribute values can be key parts, so the transaction is marked before any of them is
    // written.
    transaction.SetSensitive();
    transaction.Init(Number(), TO_setP11Attributes);
    transaction.Write32(static_cast<uint32_t>(count));
    uint64_t total = 0;
    for (unsigned long i = 0; i < count; ++i) {
        // A null pValue is sent as zero bytes whatever its ulValueLen says, so no length is
        // trusted without a buffer behind it.
        const unsigned long length = attributes[i].pValue != nullptr ? attributes[i].ulValueLen : 0;
        total += length;
        // Both limits are tested before the entry is written. Leaving in the middle of the loop is
        // harmless to the object, as the request goes out only after the last entry, so either all
        // attributes are sent or none.
        if (length > kMaxWireBuffer || total > kMaxWireBuffers)
            return trace.result = E_INVALIDARG;
        transaction.Write32(static_cast<uint32_t>(attributes[i].type));
        transaction.WriteOctetString(static_cast<const unsigned char*>(attributes[i].pValue), length);
    }
    return trace.result = CallRemoteRC(this, transaction);
}

HRESULT TokenObjectProxy::remove()
{
    Trace trace("%8x", "TokenObjectProxy::remove");
    Transaction transaction;
    transaction.Init(Number(), TO_remove);
    return trace.result = CallRemoteRC(this, transaction);
}

HRESULT TokenObjectProxy::getData(OctetString** out)
{
    Trace trace("%8x", "TokenObjectProxy::getData");
    Transaction transaction;
    transaction.Init(Number(), TO_getData);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc) || rc < 0)
        return trace.result = rc;
    OctetString* copy = nullptr;
    if (!transaction.ReadOctetString(&copy))
        return trace.result = E_FAIL;
    // The copy was allocated while reading. It passes to the caller, who then owns it, or is freed
    // here if no place was given.
    if (out != nullptr)
        *out = copy;
    else
        WireFree(&copy);
    return trace.result = rc;
}

HRESULT TokenObjectProxy::getKeyId(const char** keyId)
{
    Trace trace("%8x", "TokenObjectProxy::getKeyId");
    return trace.result = getStaticString(TO_getKeyId, m_keyId, keyId);
}

HRESULT TokenObjectProxy::getCertPath(Certificate** certificate, SEQUENCE_OF_Certificate** path, Certificate** pathEnd)
{
    Trace trace("%8x", "TokenObjectProxy::getCertPath");
    Transaction transaction;
    transaction.Init(Number(), TO_getCertPath);
    // The three flags tell the service which results to send. The blocks below test the same
    // pointers in the same order, so unwanted results are neither sent nor read.
    transaction.WriteBoolean(certificate != nullptr);
    transaction.WriteBoolean(path != nullptr);
    transaction.WriteBoolean(pathEnd != nullptr);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    // The pointer is cleared before reading, so a failed read does not leave the caller with its
    // old value. An E_FAIL further down can follow results that have already been stored, and
    // those stay with the caller.
    if (certificate != nullptr) {
        *certificate = nullptr;
        if (!transaction.ReadObject(certificate))
            return trace.result = E_FAIL;
    }
    if (path != nullptr) {
        *path = nullptr;
        if (!transaction.ReadObject(path))
            return trace.result = E_FAIL;
    }
    if (pathEnd != nullptr) {
        *pathEnd = nullptr;
        if (!transaction.ReadObject(pathEnd))
            return trace.result = E_FAIL;
    }
    return trace.result = rc;
}

HRESULT TokenObjectProxy::getPrivateKeyObj(TokenObjectPrivateKey** out)
{
    Trace trace("%8x", "TokenObjectProxy::getPrivateKeyObj");
    Transaction transaction;
    transaction.Init(Number(), TO_getPrivateKeyObj);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc) || rc < 0)
        return trace.result = rc;
    TokenObjectPrivateKey* key = nullptr;
    // A certificate without a private key may come back as number 0: the call then succeeds with a
    // null key, so the caller has to test the pointer as well as rc.
    if (!ReadTokenObject(transaction, this, &key))
        return trace.result = E_FAIL;
    if (out != nullptr)
        *out = key;
    else if (key != nullptr)
        key->Release();
    return trace.result = rc;
}

HRESULT TokenObjectProxy::getSigAlgs(SEQUENCE_OF_AlgId** out)
{
    Trace trace("%8x", "TokenObjectProxy::getSigAlgs");
    Transaction transaction;
    transaction.Init(Number(), TO_getSigAlgs);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc) || rc < 0)
        return trace.result = rc;
    transaction.ReadObject(out);
    return trace.result = rc;
}

HRESULT TokenObjectProxy::getKeyInfo(KeyInfo** out)
{
    Trace trace("%8x", "TokenObjectProxy::getKeyInfo");
    Transaction transaction;
    transaction.Init(Number(), TO_getKeyInfo);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc) || rc < 0)
        return trace.result = rc;
    KeyInfo* info = nullptr;
    // Success without key info is treated as a broken reply, so a caller that passes out and sees
    // a code of 0 or more can rely on a non-null result, which it then owns.
    if (!transaction.ReadObject(&info) || info == nullptr)
        return trace.result = E_FAIL;
    if (out != nullptr)
        *out = info;
    else
        WireFree(&info);
    return trace.result = rc;
}

HRESULT TokenObjectProxy::getPublicKeyInfo(KeyInfo** out)
{
    Trace trace("%8x", "TokenObjectProxy::getPublicKeyInfo");
    Transaction transaction;
    transaction.Init(Number(), TO_getPublicKeyInfo);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc) || rc < 0)
        return trace.result = rc;
    KeyInfo* info = nullptr;
    // Unlike in getKeyInfo, key info that is absent or can't be read is no error here: the caller
    // gets rc with a null pointer and has to check for it.
    if (!transaction.ReadObject(&info))
        info = nullptr;
    if (out != nullptr)
        *out = info;
    else
        WireFree(&info);
    return trace.result = rc;
}

HRESULT TokenObjectProxy::getOps(unsigned int* operations)
{
    Trace trace("%8x", "TokenObjectProxy::getOps");
    Transaction transaction;
    transaction.Init(Number(), TO_getOps);
    HRESULT rc = S_OK;
    // With no place for the result the call is still made, and its code is returned without
    // reading the value.
    if (!CallRemote(this, transaction, &rc) || rc < 0 || operations == nullptr)
        return trace.result = rc;
    uint32_t value = 0;
    if (!transaction.Read32(&value))
        return trace.result = E_FAIL;
    *operations = value;
    return trace.result = rc;
}

HRESULT TokenObjectProxy::getObjectPIN(TokenPIN** out)
{
    Trace trace("%8x", "TokenObjectProxy::getObjectPIN");
    Transaction transaction;
    transaction.Init(Number(), TO_getObjectPIN);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc) || rc < 0)
        return trace.result = rc;
    TokenPIN* pin = nullptr;
    // The PIN arrives as a number like other objects. The proxy is held in a local first, so it
    // can be released if the caller passed no place for it.
    if (!ReadProxy<TokenPINProxy>(transaction, this, &pin))
        return trace.result = E_FAIL;
    if (out != nullptr)
        *out = pin;
    else if (pin != nullptr)
        pin->Release();
    return trace.result = rc;
}

namespace {

// The reply of sign and decrypt: the length when the caller gave a place for
// it, the bytes when it gave both and they fit the room it announced.
HRESULT ReadOutput(Transaction& transaction, HRESULT rc, unsigned char* out, unsigned long* outLength,
                   unsigned long room)
{
    // With no place for the length, the caller has no way to learn how much was written, so not
    // even the bytes are read.
    if (outLength == nullptr)
        return rc;
    uint32_t length = 0;
    if (!transaction.Read32(&length))
        return E_FAIL;
    *outLength = length;
    // A result too large for the room is not an error of its own: with room 128 and length 256,
    // outLength becomes 256, the buffer stays untouched and rc is passed on. The caller can repeat
    // the call with 256 bytes. The buffer is written only if the length fits.
    if (out != nullptr && length <= room && !transaction.ReadBuffer(out, length))
        return E_FAIL;
    return rc;
}

}  // namespace

HRESULT TokenObjectProxy::sign(const AlgId* algorithm, unsigned char flag, const unsigned char* digest,
                               unsigned long digestLength, unsigned char* signature, unsigned long* signatureLength,
                               SECAttribute* attributes)
{
    Trace trace("%8x", "TokenObjectProxy::sign");
    // Saved before the call, because ReadOutput overwrites signatureLength with the actual length
    // and still needs the announced room for its check.
    const unsigned long room = signatureLength != nullptr ? *signatureLength : 0;
    // A null digest is accepted only with length 0. The room is limited only if there is a
    // signature buffer; in a pure question for the length, the value found in signatureLength may
    // be uninitialised and must not make the call fail.
    if (digestLength > kMaxWireBuffer || (digest == nullptr && digestLength != 0)
        || (signature != nullptr && room > kMaxWireBuffer))
        return trace.result = E_INVALIDARG;
    Transaction transaction;
    transaction.Init(Number(), TO_sign);
    transaction.WriteObject(algorithm);
    // Any flag other than 0 is sent as 1, so 0x80 and 1 look the same to the service.
    transaction.Write8(flag != 0 ? 1 : 0);
    transaction.WriteOctetString(digest, digestLength);
    transaction.WriteBoolean(signature != nullptr);
    transaction.WriteBoolean(signatureLength != nullptr);
    if (signatureLength != nullptr)
        transaction.Write32(static_cast<uint32_t>(room));
    transaction.WriteObject(attributes);
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    return trace.result = ReadOutput(transaction, rc, signature, signatureLength, room);
}

HRESULT TokenObjectProxy::decrypt(const AlgId* algorithm, const unsigned char* in, unsigned long inLength,
                                  unsigned char* out, unsigned long* outLength, SECAttribute*)
{
    Trace trace("%8x", "TokenObjectProxy::decrypt");
    const unsigned long room = outLength != nullptr ? *outLength : 0;
    if (inLength > kMaxWireBuffer || (in == nullptr && inLength != 0) || (out != nullptr && room > kMaxWireBuffer))
        return trace.result = E_INVALIDARG;
    Transaction transaction;
    // The reply holds the decrypted text, so the transaction is marked before it is initialised.
    transaction.SetSensitive();
    transaction.Init(Number(), TO_decrypt);
    transaction.WriteObject(algorithm);
    transaction.WriteOctetString(in, inLength);
    // Buffer and length place are announced separately, as in sign, so that a null buffer with a
    // length place asks for the size alone. The room is sent only if the second flag is true.
    transaction.WriteBoolean(out != nullptr);
    transaction.WriteBoolean(outLength != nullptr);
    if (outLength != nullptr)
        transaction.Write32(static_cast<uint32_t>(room));
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc))
        return trace.result = rc;
    return trace.result = ReadOutput(transaction, rc, out, outLength, room);
}

HRESULT TokenObjectProxy::getCertObjs(TokenObjectPublicKey** publicKey, TokenObjectCertificate** certificates,
                                      unsigned long* count)
{
    Trace trace("%8x", "TokenObjectProxy::getCertObjs");
    // Both pointers are needed for a usable array. If either is null the capacity is 0, and
    // neither the fill nor the loop below touches certificates.
    const unsigned long capacity = certificates != nullptr && count != nullptr ? *count : 0;
    if (capacity > kMaxWireCount)
        return trace.result = E_INVALIDARG;
    Transaction transaction;
    transaction.Init(Number(), TO_getCertObjs);
    transaction.Write32(static_cast<uint32_t>(capacity));
    HRESULT rc = S_OK;
    if (!CallRemote(this, transaction, &rc) || rc < 0)
        return trace.result = rc;
    // Done only after a successful call, so on failure the array keeps its old contents. It
    // precedes the first read, so slots not reached by a broken reply are null.
    if (certificates != nullptr)
        std::fill(certificates, certificates + capacity, nullptr);
    TokenObjectPublicKey* key = nullptr;
    if (!ReadTokenObject(transaction, this, &key))
        return trace.result = E_FAIL;
    // The public key stands before the certificates in the reply and has to be read even if it is
    // not wanted. It is then released at once.
    if (publicKey != nullptr)
        *publicKey = key;
    else if (key != nullptr)
        key->Release();
    uint32_t n = 0;
    if (!transaction.Read32(&n))
        return trace.result = E_FAIL;
    // The service reports the full number but the array gets no more than it has slots. With
    // capacity 2 and 3 certificates, two are stored and count becomes 3, which tells the caller
    // that one is missing.
    const unsigned long stored = std::min<unsigned long>(n, capacity);
    for (unsigned long i = 0; i < stored; ++i) {
        if (!ReadTokenObject(transaction, this, &certificates[i]))
            return trace.result = E_FAIL;
    }
    // Set last, so count changes only once the entries have been read; after an E_FAIL it still
    // holds the capacity passed in.
    if (count != nullptr)
        *count = n;
    return trace.result = rc;
}

// No stub serves the cipher methods; sending one would end the connection
// and break every proxy of the client.
HRESULT TokenObjectProxy::cipher_init(SEC_CIPHER**, SECAttribute*)
{
    Trace trace("%8x", "TokenObjectProxy::cipher_init");
    SECTRACE_WriteLn(nullptr, 1, "not implemented");
    // The refusal is given without building a Transaction, so the connection is not involved and
    // the caller's pointers stay as they were. The other cipher methods below answer in the same
    // way, and a real one needs a case on the service side first.
    return trace.result = E_NOTIMPL;
}

HRESULT TokenObjectProxy::cipher_more(SEC_CIPHER**, const unsigned char*, unsigned long, unsigned char*, unsigned long*)
{
    Trace trace("%8x", "TokenObjectProxy::cipher_more");
    SECTRACE_WriteLn(nullptr, 1, "not implemented");
    return trace.result = E_NOTIMPL;
}

HRESULT TokenObjectProxy::cipher_end(SEC_CIPHER**, unsigned char*, unsigned long*)
{
    Trace trace("%8x", "TokenObjectProxy::cipher_end");
    SECTRACE_WriteLn(nullptr, 1, "not implemented");
    return trace.result = E_NOTIMPL;
}

HRESULT TokenObjectProxy::cipher_stop(SEC_CIPHER**)
{
    Trace trace("%8x", "TokenObjectProxy::cipher_stop");
    SECTRACE_WriteLn(nullptr, 1, "not implemented");
    return trace.result = E_NOTIMPL;
}

HRESULT TokenObjectProxy::cipher_all(SECAttribute*, const unsigned char*, unsigned long, unsigned char*, unsigned long*)
{
    Trace trace("%8x", "TokenObjectProxy::cipher_all");
    SECTRACE_WriteLn(nullptr, 1, "not implemented");
    return trace.result = E_NOTIMPL;
}

HRESULT TokenObjectProxy::get_key_type(AlgEnc*, int*)
{
    Trace trace("%8x", "TokenObjectProxy::get_key_type");
    SECTRACE_WriteLn(nullptr, 1, "not implemented");
    // Refused locally like the cipher methods. Neither output is set, so callers must not read
    // them after this code.
    return trace.result = E_NOTIMPL;
}

}  // namespace ZELK::PSESVC

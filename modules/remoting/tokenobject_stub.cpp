// The service's side of token objects: one stub class per kind, each serving
// the methods of the one table below. Stubs look at the method's index only.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kinds.h"
#include "zelk_alloc.h"

namespace ZELK::PSESVC {

namespace {

// Turns remote calls on token objects into calls on the real objects and writes the replies.
// Execute maps the wire method, checks it against the table for the stub's kind, serves the
// methods common to all kinds itself and passes the rest to ExecuteKind. A handler reads its whole
// request before it calls the object, so a request it cannot read ends in E_FAIL with nothing
// written. Replies start with the object's result code, except that of getObjectType, which is the
// bare type. Objects returned by a call go out as numbers obtained through the object cache.
constexpr unsigned kAll = 0x3F0;  // kinds 4 to 9
constexpr unsigned Bit(ApiType kind)
{
    return 1u << kind;
}

// Which kinds serve each method, 263 to 284.
constexpr unsigned kServedBy[] = {
    kAll,                       // 263 getObjectType
    kAll,                       // 264
    kAll,                       // 265
    kAll,                       // 266 remove
    Bit(API_TOKENOBJECT_DATA),  // 267 getData
    Bit(API_TOKENOBJECT_CERTIFICATE) | Bit(API_TOKENOBJECT_PUBLICKEY) | Bit(API_TOKENOBJECT_PRIVATEKEY),  // 268
    Bit(API_TOKENOBJECT_CERTIFICATE),                                   // 269 getCertPath
    Bit(API_TOKENOBJECT_CERTIFICATE) | Bit(API_TOKENOBJECT_PUBLICKEY),  // 270 getPrivateKeyObj
    Bit(API_TOKENOBJECT_CERTIFICATE) | Bit(API_TOKENOBJECT_PUBLICKEY) | Bit(API_TOKENOBJECT_PRIVATEKEY),  // 271
    Bit(API_TOKENOBJECT_PUBLICKEY),   // 272 getKeyInfo
    Bit(API_TOKENOBJECT_PRIVATEKEY),  // 273 getOps
    Bit(API_TOKENOBJECT_PRIVATEKEY),  // 274 getObjectPIN
    Bit(API_TOKENOBJECT_PRIVATEKEY),  // 275 sign
    Bit(API_TOKENOBJECT_PRIVATEKEY),  // 276 decrypt
    Bit(API_TOKENOBJECT_PRIVATEKEY),  // 277 getCertObjs
    Bit(API_TOKENOBJECT_PRIVATEKEY),  // 278 getPublicKeyInfo
    0,
    0,
    0,
    0,
    0,
    0,  // 279 to 284: the cipher methods
};

// A buffer from the allocator, wiped before it is freed.
class Buffer {
public:
    // A size of zero still asks for one byte, so callers can take a null get() as a failed
    // allocation. m_n keeps the size asked for, and that is what the destructor wipes.
    explicit Buffer(size_t n) : m_n(n), m_p(static_cast<unsigned char*>(sec_calloc(std::max<size_t>(n, 1), 1))) {}
    ~Buffer()
    {
        if (m_p != nullptr) {
            OPENSSL_cleanse(m_p, m_n);
            sec_free(m_p);
        }
    }
    // Copying is barred because two owners would wipe and free the same block.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    unsigned char* get() const { return m_p; }

private:
    size_t m_n;
    unsigned char* m_p;
};

// Answers each entry in request order, whatever the result code is, so an entry that could not be
// read does not hide the others. An entry sent without a buffer reaches the object with a null
// pValue, which in PKCS #11 asks for the length only.
HRESULT GetAttributes(TokenObject* object, TransactionStub& transaction)
{
    uint32_t count = 0;
    if (!transaction.Read32(&count) || count > kMaxWireCount)
        return E_FAIL;
    std::vector<CK_ATTRIBUTE> entries(count);
    // Keeps the size of each buffer, because the object overwrites ulValueLen. It stays 0 for
    // entries without a buffer.
    std::vector<unsigned long> room(count, 0);
    std::vector<std::unique_ptr<Buffer>> buffers(count);
    // 64 bits wide, so adding 32-bit lengths cannot wrap round before the limit is tested.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool withBuffer = false;
        uint32_t type = 0;
        uint32_t length = 0;
        if (!transaction.ReadBoolean(&withBuffer) || !transaction.Read32(&type) || !transaction.Read32(&length))
            return E_FAIL;
        entries[i].type = type;
        entries[i].pValue = nullptr;
        entries[i].ulValueLen = length;
        if (withBuffer) {
            total += length;
            // Both limits are tested before the allocation, so neither one large entry nor many
            // moderate ones can make the service allocate beyond them.
            if (length > kMaxWireBuffer || total > kMaxWireBuffers)
                return E_FAIL;
            buffers[i] = std::make_unique<Buffer>(length);
            if (buffers[i]->get() == nullptr)
                return E_FAIL;
            entries[i].pValue = buffers[i]->get();
            room[i] = length;
        }
    }
    HRESULT rc = object->getP11Attributes(entries.data(), count);
    transaction.WriteRC(rc);
    for (uint32_t i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& entry = entries[i];
        const bool withBuffer = buffers[i] != nullptr;
        // Must come before the size comparison, since this mark is the largest unsigned long and
        // not a real length. The boolean may be true here although no bytes follow, so the length
        // word 0xFFFFFFFF is what tells the reader.
        if (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            transaction.WriteBoolean(withBuffer);
            transaction.Write32(static_cast<uint32_t>(entry.type));
            transaction.Write32(0xFFFFFFFF);
            continue;
        }
        // A length beyond the buffer (or beyond the wire's word) goes without bytes.
        const bool fits = withBuffer && entry.ulValueLen <= room[i];
        // Real lengths stop at 0xFFFFFFFE, which keeps 0xFFFFFFFF free for the unavailable mark.
        // With room for 16 bytes and a value of 20, the reply is false, the type, 20 and no bytes.
        const uint32_t length = entry.ulValueLen >= 0xFFFFFFFF ? 0xFFFFFFFE : static_cast<uint32_t>(entry.ulValueLen);
        transaction.WriteBoolean(fits);
        transaction.Write32(static_cast<uint32_t>(entry.type));
        transaction.Write32(length);
        if (fits)
            transaction.WriteBuffer(buffers[i]->get(), length);
    }
    return rc;
}

// The values are not copied here: the entries point at what ReadOctetString returned, with const
// cast away only because CK_ATTRIBUTE has a plain pointer.
HRESULT SetAttributes(TokenObject* object, TransactionStub& transaction)
{
    uint32_t count = 0;
    if (!transaction.Read32(&count) || count > kMaxWireCount)
        return E_FAIL;
    std::vector<CK_ATTRIBUTE> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = 0;
        const unsigned char* data = nullptr;
        size_t n = 0;
        if (!transaction.Read32(&type) || !transaction.ReadOctetString(&data, &n))
            return E_FAIL;
        entries[i].type = type;
        entries[i].pValue = const_cast<unsigned char*>(data);
        entries[i].ulValueLen = n;
    }
    HRESULT rc = object->setP11Attributes(entries.data(), count);
    // Must stay after setP11Attributes, which still reads the values through the entries.
    transaction.WipeRequest();
    transaction.WriteRC(rc);
    return rc;
}

// The caller's output of sign and decrypt: its room and whether it gave a
// buffer and a place for the length.
struct Output {
    bool buffer = false;
    bool length = false;
    // Stays 0 when the caller gave no place for the length, as the word is then absent from the
    // request.
    uint32_t room = 0;
};

// The room word follows only if the length flag is set. The size limit applies only when both
// flags are set, the one case in which Sign allocates a buffer; a mere length query may carry a
// larger number.
bool ReadOutput(TransactionStub& transaction, Output& output)
{
    if (!transaction.ReadBoolean(&output.buffer) || !transaction.ReadBoolean(&output.length))
        return false;
    if (output.length && !transaction.Read32(&output.room))
        return false;
    return !(output.buffer && output.length && output.room > kMaxWireBuffer);
}

// A length beyond the buffer goes out without bytes, as "buffer too small"
// unless the key already failed.
HRESULT WriteOutput(TransactionStub& transaction, HRESULT rc, const Output& output, const Buffer* buffer,
                    unsigned long length)
{
    // With room 64 and a successful key call reporting 256, the reply is E_PSE_BUFFERTOOSMALL,
    // then 256, and no bytes. With no buffer the same call keeps its success code and just reports
    // 256. Whether bytes follow depends on the buffer and the length, not on the result code.
    const bool fits = length <= output.room;
    if (buffer != nullptr && !fits && rc >= 0)
        rc = E_PSE_BUFFERTOOSMALL;
    transaction.WriteRC(rc);
    if (output.length)
        transaction.Write32(length > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(length));
    if (buffer != nullptr && fits)
        transaction.WriteBuffer(buffer->get(), length);
    return rc;
}

// Serves sign when withFlag is true and decrypt when it is false. The operands of the condition
// below run left to right, so their order is the wire order: algorithm, flag, input, output
// description, attributes. The flag and the attributes exist for sign only, and reading them for
// decrypt would shift the fields after them.
HRESULT Sign(TokenObjectPrivateKey* key, TransactionStub& transaction, bool withFlag)
{
    WireValue<AlgId> algorithm;
    uint8_t flag = 0;
    const unsigned char* in = nullptr;
    size_t inLength = 0;
    Output output;
    WireValue<SECAttribute> attributes;
    if (!transaction.ReadObject(&algorithm) || (withFlag && !transaction.Read8(&flag))
        || !transaction.ReadOctetString(&in, &inLength) || !ReadOutput(transaction, output)
        || (withFlag && !transaction.ReadObject(&attributes)))
        return E_FAIL;
    std::unique_ptr<Buffer> buffer;
    // A buffer without a place for its length is treated as no buffer, so the key then gets a null
    // output and a length of 0.
    if (output.buffer && output.length) {
        buffer = std::make_unique<Buffer>(output.room);
        if (buffer->get() == nullptr)
            return E_FAIL;
    }
    // The key gets the address of this local even if the caller wanted no length; WriteOutput then
    // leaves the length out of the reply.
    unsigned long length = output.length ? output.room : 0;
    unsigned char* out = buffer != nullptr ? buffer->get() : nullptr;
    // The key sees the flag's low bit alone, whatever byte came.
    HRESULT rc = withFlag ? key->sign(algorithm, flag & 1, in, inLength, out, &length, attributes)
                          : key->decrypt(algorithm, in, inLength, out, &length, nullptr);
    // Comes after the key call because the input was read from the request.
    if (!withFlag)
        transaction.WipeRequest();
    return WriteOutput(transaction, rc, output, buffer.get(), length);
}

// The array is sized by the caller's capacity, and count goes in as that capacity and comes back
// as the key's own number. A capacity of 0 passes a null array, which leaves the public key and
// the count to be asked for.
HRESULT CertObjs(ObjCache* cache, TokenObjectPrivateKey* key, TransactionStub& transaction)
{
    uint32_t capacity = 0;
    if (!transaction.Read32(&capacity) || capacity > kMaxWireCount)
        return E_FAIL;
    TokenObjectCertificate** certificates = nullptr;
    if (capacity != 0) {
        certificates = static_cast<TokenObjectCertificate**>(sec_calloc(capacity, sizeof(TokenObjectCertificate*)));
        if (certificates == nullptr)
            return E_FAIL;
    }
    unsigned long count = capacity;
    TokenObjectPublicKey* publicKey = nullptr;
    HRESULT rc = key->getCertObjs(&publicKey, certificates, &count);
    transaction.WriteRC(rc);
    if (rc >= 0) {
        transaction.Write32(Stub<TokenObjectPublicKeyStub, TokenObjectPublicKey>::GetID(cache, publicKey));
        transaction.Write32(static_cast<uint32_t>(count));
        // The count is sent in full, but numbers only for the slots that exist: with capacity 2
        // and a count of 5 the reply holds 5 and then two numbers.
        const unsigned long n = std::min<unsigned long>(count, capacity);
        for (unsigned long i = 0; i < n; ++i)
            transaction.Write32(
                Stub<TokenObjectCertificateStub, TokenObjectCertificate>::GetID(cache, certificates[i]));
    }
    // Goes over the capacity, not the count, so certificates set by a failing call or beyond a
    // small count are released too. This relies on the array starting zeroed. It must come after
    // the GetID calls above, which still use the pointers.
    for (uint32_t i = 0; i < capacity; ++i) {
        if (certificates[i] != nullptr)
            certificates[i]->Release();
    }
    sec_free(certificates);
    if (publicKey != nullptr)
        publicKey->Release();
    return rc;
}

// The string is written on failure as well, so the reply has the same layout either way. The text
// is not freed here.
template <class T>
HRESULT KeyId(T* object, TransactionStub& transaction)
{
    const char* text = nullptr;
    HRESULT rc = object->getKeyId(&text);
    transaction.WriteRC(rc);
    transaction.WriteString(text);
    return rc;
}

// The list is written only if the object supplied one; otherwise the reply ends after the result
// code.
template <class T>
HRESULT SigAlgs(T* object, TransactionStub& transaction)
{
    WireValue<SEQUENCE_OF_AlgId> list;
    HRESULT rc = object->getSigAlgs(&list);
    transaction.WriteRC(rc);
    if (list.get() != nullptr)
        transaction.WriteObject(list.get());
    return rc;
}

// The number follows the result code on failure too, unlike in CertObjs, where a failed call sends
// the code alone.
template <class T>
HRESULT PrivateKeyObj(ObjCache* cache, T* object, TransactionStub& transaction)
{
    TokenObjectPrivateKey* key = nullptr;
    HRESULT rc = object->getPrivateKeyObj(&key);
    uint32_t number = HandOut<TokenObjectPrivateKeyStub>(cache, key);
    transaction.WriteRC(rc);
    transaction.Write32(number);
    return rc;
}

// Shared by getKeyInfo and getPublicKeyInfo. As in SigAlgs, a missing object is simply left out.
HRESULT WriteKeyInfo(TransactionStub& transaction, HRESULT rc, KeyInfo* info)
{
    transaction.WriteRC(rc);
    if (info != nullptr)
        transaction.WriteObject(info);
    return rc;
}

}  // namespace

bool StubHandles(ApiType kind, Method method)
{
    // Must come before the lookup, as it keeps the index inside the table. getData, for example,
    // is 267 - 263 = 4, the fifth row, which holds the data kind alone. The rows of 0 make the
    // cipher methods refused for every kind.
    if (method < TO_getObjectType || method > TO_get_key_type)
        return false;
    return (kServedBy[method - TO_getObjectType] & Bit(kind)) != 0;
}

// A method the table does not give to this kind returns -1 before the request is read or the
// object touched. Adding a method to a kind therefore takes both a table bit and a case in its
// ExecuteKind; with only one of them the call still ends in -1.
template <class S, class T>
HRESULT TokenObjectStubBase<S, T>::Execute(Method wire, TransactionStub& transaction)
{
    const Method method = TokenObjectMethodOf(wire);
    if (!StubHandles(S::kKind, method))
        return -1;
    // The conversion to the base pointer lets the four common methods share one code path for all
    // kinds.
    TokenObject* object = this->m_object;
    switch (method) {
    case TO_getObjectType: {
        TOKEN_OBJECT_TYPE type = object->getObjectType();
        transaction.Write32(static_cast<uint32_t>(type));
        return S_OK;
    }
    case TO_getP11Attributes:
        return GetAttributes(object, transaction);
    case TO_setP11Attributes:
        return SetAttributes(object, transaction);
    case TO_remove: {
        HRESULT rc = object->remove();
        transaction.WriteRC(rc);
        return rc;
    }
    default:
        return ExecuteKind(method, transaction);
    }
}

// Execute is defined in this source file, so other sources can link only to the instantiations
// listed here. A new kind needs its own line, placed after the definition of Execute.
template class TokenObjectStubBase<TokenObjectStub, TokenObject>;
template class TokenObjectStubBase<TokenObjectDataStub, TokenObjectData>;
template class TokenObjectStubBase<TokenObjectCertificateStub, TokenObjectCertificate>;
template class TokenObjectStubBase<TokenObjectPublicKeyStub, TokenObjectPublicKey>;
template class TokenObjectStubBase<TokenObjectPrivateKeyStub, TokenObjectPrivateKey>;
template class TokenObjectStubBase<TokenObjectSecretKeyStub, TokenObjectSecretKey>;

// Picks the stub by the type the object reports, so that a caller holding only a base pointer
// still gets the methods of the actual kind. Null becomes number 0. The static_casts are not
// checked at run time, so getObjectType must agree with the object's real class.
uint32_t TokenObjectStub::GetID(ObjCache* cache, TokenObject* object)
{
    if (object == nullptr)
        return 0;
    switch (object->getObjectType()) {
    case TOKEN_OBJECT_DATA:
        return Stub<TokenObjectDataStub, TokenObjectData>::GetID(cache, static_cast<TokenObjectData*>(object));
    case TOKEN_OBJECT_CERTIFICATE:
        return Stub<TokenObjectCertificateStub, TokenObjectCertificate>::GetID(
            cache, static_cast<TokenObjectCertificate*>(object));
    case TOKEN_OBJECT_PUBLIC_KEY:
        return Stub<TokenObjectPublicKeyStub, TokenObjectPublicKey>::GetID(cache,
                                                                           static_cast<TokenObjectPublicKey*>(object));
    case TOKEN_OBJECT_PRIVATE_KEY:
        return Stub<TokenObjectPrivateKeyStub, TokenObjectPrivateKey>::GetID(
            cache, static_cast<TokenObjectPrivateKey*>(object));
    case TOKEN_OBJECT_SECRET_KEY:
        return Stub<TokenObjectSecretKeyStub, TokenObjectSecretKey>::GetID(cache,
                                                                           static_cast<TokenObjectSecretKey*>(object));
    default:
        // Any other type gets the plain stub, which has the common methods only.
        return Stub<TokenObjectStub, TokenObject>::GetID(cache, object);
    }
}

// The octet string is written whatever the result code, even if getData left it unset.
HRESULT TokenObjectDataStub::ExecuteKind(Method method, TransactionStub& transaction)
{
    if (method != TO_getData)
        return -1;
    WireValue<OctetString> data;
    HRESULT rc = m_object->getData(&data);
    transaction.WriteRC(rc);
    transaction.WriteOctetString(data.get());
    return rc;
}

HRESULT TokenObjectCertificateStub::ExecuteKind(Method method, TransactionStub& transaction)
{
    switch (method) {
    case TO_getKeyId:
        return KeyId(m_object, transaction);
    case TO_getCertPath: {
        // One flag per output, in the order certificate, path, path end. An unwanted output is
        // passed as null and left out of the reply, while a wanted one is written even after a
        // failure. Flags true, false, true give the result code, the certificate and the path end.
        bool wanted[3] = {};
        for (bool& w : wanted) {
            if (!transaction.ReadBoolean(&w))
                return E_FAIL;
        }
        WireValue<Certificate> certificate;
        WireValue<SEQUENCE_OF_Certificate> path;
        WireValue<Certificate> pathEnd;
        HRESULT rc = m_object->getCertPath(wanted[0] ? &certificate : nullptr, wanted[1] ? &path : nullptr,
                                           wanted[2] ? &pathEnd : nullptr);
        transaction.WriteRC(rc);
        if (wanted[0])
            transaction.WriteObject(certificate.get());
        if (wanted[1])
            transaction.WriteObject(path.get());
        if (wanted[2])
            transaction.WriteObject(pathEnd.get());
        return rc;
    }
    case TO_getPrivateKeyObj:
        return PrivateKeyObj(m_cache, m_object, transaction);
    case TO_getSigAlgs:
        return SigAlgs(m_object, transaction);
    default:
        return -1;
    }
}

// Key identifier, signature algorithms and private key go through the same templates as for
// certificates, so a change to those replies alters both kinds.
HRESULT TokenObjectPublicKeyStub::ExecuteKind(Method method, TransactionStub& transaction)
{
    switch (method) {
    case TO_getKeyId:
        return KeyId(m_object, transaction);
    case TO_getKeyInfo: {
        WireValue<KeyInfo> info;
        HRESULT rc = m_object->getKeyInfo(&info);
        return WriteKeyInfo(transaction, rc, info.get());
    }
    case TO_getPrivateKeyObj:
        return PrivateKeyObj(m_cache, m_object, transaction);
    case TO_getSigAlgs:
        return SigAlgs(m_object, transaction);
    default:
        return -1;
    }
}

HRESULT TokenObjectPrivateKeyStub::ExecuteKind(Method method, TransactionStub& transaction)
{
    switch (method) {
    case TO_getKeyId:
        return KeyId(m_object, transaction);
    case TO_getSigAlgs:
        return SigAlgs(m_object, transaction);
    case TO_getOps: {
        // Starts at 0 because the word is sent even when getOps fails.
        unsigned int operations = 0;
        HRESULT rc = m_object->getOps(&operations);
        transaction.WriteRC(rc);
        transaction.Write32(operations);
        return rc;
    }
    case TO_getObjectPIN: {
        TokenPIN* pin = nullptr;
        HRESULT rc = m_object->getObjectPIN(&pin);
        // The PIN object goes out as a number, like the private key in PrivateKeyObj, and the
        // number is obtained before the reply is begun.
        uint32_t number = HandOut<TokenPINStub>(m_cache, pin);
        transaction.WriteRC(rc);
        transaction.Write32(number);
        return rc;
    }
    // The last argument alone tells the two operations apart, and it also decides which fields are
    // read from the request.
    case TO_sign:
        return Sign(m_object, transaction, true);
    case TO_decrypt:
        return Sign(m_object, transaction, false);
    case TO_getCertObjs:
        return CertObjs(m_cache, m_object, transaction);
    case TO_getPublicKeyInfo: {
        WireValue<KeyInfo> info;
        HRESULT rc = m_object->getPublicKeyInfo(&info);
        return WriteKeyInfo(transaction, rc, info.get());
    }
    default:
        return -1;
    }
}

}  // namespace ZELK::PSESVC

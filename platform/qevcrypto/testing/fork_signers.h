// What a client program's threads do with the crypto library in process
// while another thread forks: the library loaded as a deliverable finds it
// (the program's folder's ../lib), and one piece of signing work of a kind:
//   rsa      an RSA-2048 PKCS#1 v1.5 signature over SHA-256 of the data
//            ("SEC_CRYPT_1" slot 4, the library digests the message)
//   p256     the SHA-256 digest of the data and its ECDSA P-256 signature
//            (slots 22 and 5)
//   keypair  a new RSA-2048 key pair (slot 2)
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "qev_crypt.h"
#include "qevcrypto.h"

namespace kestrin::forksigners {

struct Library {
    SEC_FUNCTION_LIST* list = nullptr;
    const SEC_CRYPT_TABLE* crypt = nullptr;
    const SEC_TYPE_TABLE* keyInfo = nullptr;

    // False when the library or its tables cannot be had.
    bool Load()
    {
        char path[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0)
            return false;
        std::string folder(path, static_cast<size_t>(n));
        folder = folder.substr(0, folder.rfind('/'));
        void* handle = dlopen((folder + "/../lib/libqevcrypto.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto getList = handle != nullptr
                           ? reinterpret_cast<CRYPTOLIB_GET_F_LIST_FN>(dlsym(handle, "cryptolib_get_f_list"))
                           : nullptr;
        API_COMMON* cryptTable = nullptr;
        API_COMMON* types = nullptr;
        if (getList == nullptr || getList(0, nullptr, &list, nullptr, "", 0) != S_OK || list == nullptr
            || list->get_api(nullptr, SEC_CRYPT_API, &cryptTable) != S_OK || cryptTable == nullptr
            || list->get_api(nullptr, "SEC_COMMONTYPES_1", &types) != S_OK || types == nullptr)
            return false;
        crypt = static_cast<const SEC_CRYPT_TABLE*>(cryptTable);
        keyInfo = SEC_TypeTable(types, SEC_TYPE_KeyInfo);
        return keyInfo != nullptr;
    }
};

// A key pair of the library's, freed with it.
class SigningKey {
public:
    SigningKey() = default;
    ~SigningKey() { Drop(); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // An RSA-2048 pair, or with `ec` a P-256 one.
    bool Make(const Library& library, bool ec)
    {
        Drop();
        m_library = &library;
        static unsigned char kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
        static unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        static ObjId ecOid {sizeof kEcPublicKey, kEcPublicKey};
        static OctetString curve {sizeof kP256, kP256};
        static AlgId ecAlgorithm {&ecOid, &curve};
        SECAttribute algorithm {};
        algorithm.id = SEC_ATTR_ALGORITHM;
        SECAttribute size {};
        size.id = SEC_ATTR_KEY_BITS;
        size.value = reinterpret_cast<void*>(static_cast<uintptr_t>(2048));
        size.next = &algorithm;
        SECAttribute curveAttribute {};
        curveAttribute.id = SEC_ATTR_KEY_ALGORITHM;
        curveAttribute.value = &ecAlgorithm;
        m_private = SECAttribute {};
        m_public = SECAttribute {};
        m_private.id = m_public.id = SEC_ATTR_KEY;
        return library.crypt->gen_keypair(ec ? &curveAttribute : &size, nullptr, &m_private, nullptr, &m_public) == S_OK
               && m_private.value != nullptr;
    }

    KeyInfo* Private() const { return static_cast<KeyInfo*>(m_private.value); }

private:
    void Drop()
    {
        for (SECAttribute* a : {&m_private, &m_public})
            if (a->owned && a->value != nullptr && m_library != nullptr)
                m_library->keyInfo->free(a->value);
        m_private = SECAttribute {};
        m_public = SECAttribute {};
    }

    const Library* m_library = nullptr;
    SECAttribute m_private {};
    SECAttribute m_public {};
};

enum class Kind { kRsa, kP256, kKeyPair };

inline bool KindOf(const std::string& name, Kind& kind)
{
    if (name == "rsa")
        kind = Kind::kRsa;
    else if (name == "p256")
        kind = Kind::kP256;
    else if (name == "keypair")
        kind = Kind::kKeyPair;
    else
        return false;
    return true;
}

// One piece of work of the kind; `key` is an RSA pair for kRsa, a P-256 one
// for kP256.
inline bool Work(const Library& library, Kind kind, const SigningKey& key, const unsigned char* data, size_t length)
{
    if (kind == Kind::kKeyPair) {
        SigningKey made;
        return made.Make(library, false);
    }
    static unsigned char kSha256Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    static unsigned char kEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
    static ObjId rsaOid {sizeof kSha256Rsa, kSha256Rsa};
    static ObjId ecdsaOid {sizeof kEcdsaSha256, kEcdsaSha256};
    static AlgId rsaAlgorithm {&rsaOid, nullptr};
    static AlgId ecdsaAlgorithm {&ecdsaOid, nullptr};
    unsigned char out[512];
    SECAttribute keyAttribute {};
    keyAttribute.id = SEC_ATTR_KEY;
    keyAttribute.value = key.Private();
    SECAttribute algorithm {};
    algorithm.id = SEC_ATTR_SIGNATURE_ALGORITHM;
    keyAttribute.next = &algorithm;
    if (kind == Kind::kRsa) {
        SEC_SIGN_PARAMETERS parameters {SEC_SIGN_SCHEME_PKCS1, SEC_SIGN_INPUT_MESSAGE, {0, 0}};
        SECAttribute parametersAttribute {};
        parametersAttribute.id = SEC_ATTR_SIGN_PARAMETERS;
        parametersAttribute.value = &parameters;
        algorithm.value = &rsaAlgorithm;
        algorithm.next = &parametersAttribute;
        OctetString signature {sizeof out, out};
        return library.crypt->sign(&keyAttribute, data, length, out, &signature) == S_OK && signature.length == 256;
    }
    SECAttribute hash {};
    hash.id = SEC_ATTR_HASH;
    hash.value = reinterpret_cast<void*>(static_cast<uintptr_t>(SEC_HASH_SHA256));
    unsigned char digest[32];
    uint64_t digestLength = sizeof digest;
    if (library.crypt->hash_all(&hash, data, length, digest, &digestLength) != S_OK)
        return false;
    algorithm.value = &ecdsaAlgorithm;
    uint64_t outLength = sizeof out;
    return library.crypt->encrypt_digest(&keyAttribute, digest, digestLength, out, &outLength) == S_OK && outLength > 0;
}

}  // namespace kestrin::forksigners

// Texts for the key store's result codes.
#include "keystore.h"

namespace kestrin::keystore {

// Maps a result code to a fixed English text through one switch. The texts are string literals, so
// the pointer is never null, stays valid and must not be freed. A code without a case of its own
// gets only the general text of the default branch, so a new code needs a case here to be told
// apart.
const char* ResultText(HRESULT hr)
{
    switch (hr) {
    case S_OK:
        return "success";
    // A success code too, so without this case the default branch would call it "success".
    case S_FALSE:
        return "nothing done or not found";
    case E_INVALIDARG:
        return "invalid or over-long argument";
    case E_POINTER:
        return "missing output argument";
    case E_OUTOFMEMORY:
        return "out of memory";
    case E_ACCESSDENIED:
        return "the key store file or its folder cannot be accessed";
    case KEYSTORE_E_NOT_DATABASE:
        return "the key store file is not a database";
    case KEYSTORE_E_FOREIGN_DATABASE:
        return "the database is not a key store";
    case KEYSTORE_E_NEWER_FORMAT:
        return "the key store was written by a newer version";
    case KEYSTORE_E_UNSAFE_PATH:
        return "the key store path is not a private regular file";
    case KEYSTORE_E_DATABASE:
        return "the key store database failed";
    case KEYSTORE_E_BUSY:
        return "the key store stayed locked by another process for too long; nothing was changed";
    case KEYSTORE_E_DISK_FULL:
        return "the disk of the key store is full; nothing was changed";
    case KEYSTORE_E_READ_ONLY:
        return "the key store's folder or file cannot be written; nothing was changed";
    case KEYSTORE_E_NO_HOME:
        return "no home folder for the user data";
    case KEYSTORE_E_PKCS12_FORMAT:
        return "the data is not a readable PKCS#12 file";
    // ImportPkcs12 also gives this code when a key bag fails to decrypt after the MAC matched.
    case KEYSTORE_E_PKCS12_PASSWORD:
        return "wrong PKCS#12 password";
    // Covers a file without a key as well as one whose certificates do not match its key.
    case KEYSTORE_E_PKCS12_NO_IDENTITY:
        return "the PKCS#12 file holds no private key with its certificate";
    case KEYSTORE_E_BAD_CERTIFICATE:
        return "not a DER-encoded certificate";
    case KEYSTORE_E_NOT_FOUND:
        return "no such identity in the key store";
    case KEYSTORE_E_UNSUPPORTED:
        return "the key does not support the operation";
    case KEYSTORE_E_CRYPTO:
        return "the private-key operation failed";
    case KEYSTORE_E_WATCH:
        return "the key store folder cannot be watched";
    // ImportPkcs12 returns this before its database change, which is why the text can say that
    // nothing was stored.
    case KEYSTORE_E_KEY_TYPE:
        return "the key is neither RSA nor EC, the only key types the service uses; nothing was stored";
    // FAILED looks at the sign of the code: E_FAIL gives "failure", an unlisted positive code
    // "success".
    default:
        return FAILED(hr) ? "failure" : "success";
    }
}

}  // namespace kestrin::keystore

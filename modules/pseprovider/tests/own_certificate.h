// The own certificate a client program signs with, found among a PSE's by
// its DER: the test client programs look for it the same way.
#pragma once

#include <vector>

#include "qev_pse.h"

namespace kestrin::clientprobe {

using Bytes = std::vector<unsigned char>;

// The DER of a certificate of the library, through its type table `types`.
inline Bytes Der(API_COMMON* types, Certificate* certificate)
{
    Bytes der;
    OctetString* encoded = nullptr;
    const SEC_TYPE_TABLE* table = SEC_TypeTable(types, SEC_TYPE_Certificate);
    if (table != nullptr && SUCCEEDED(table->encode(certificate, &encoded)) && encoded != nullptr)
        der.assign(encoded->data, encoded->data + encoded->length);
    if (encoded != nullptr)
        SEC_TypeTable(types, SEC_TYPE_OctetString)->free(encoded);
    return der;
}

// The own certificate of `pse` whose certificate is `wanted`, with a
// reference of its own; NULL when there is none. `*result` is what the PSE
// answered for its own certificates.
inline PersonalCertificateInfo* FindOwn(API_COMMON* types, PSE* pse, const Bytes& wanted, HRESULT* result)
{
    SET_OF_PersonalCertificateInfo* own = nullptr;
    *result = pse->getOwnCertificate(nullptr, nullptr, &own);
    PersonalCertificateInfo* found = nullptr;
    for (SET_OF_PersonalCertificateInfo* node = own; node != nullptr && found == nullptr; node = node->next) {
        if (node->element != nullptr && node->element->certificate != nullptr
            && Der(types, node->element->certificate) == wanted) {
            found = node->element;
            SEC_TypeTable(types, SEC_TYPE_PersonalCertificateInfo)->add_ref(found);
        }
    }
    if (own != nullptr)
        SEC_TypeTable(types, SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(own);
    return found;
}

}  // namespace kestrin::clientprobe

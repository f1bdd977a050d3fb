// The types of the DER types fuzz target: an input's first byte picks one
// (modulo their count), the rest is its encoding. The seeds in
// fuzz/corpus/der_types are written the same way.
#pragma once

#include <cstddef>

#include "qev_values.h"
#include "qevcrypto.h"

namespace kestrin::fuzz {

constexpr unsigned int kDerTypes[] = {
    SEC_TYPE_AlgId,
    SEC_TYPE_DName,
    SEC_TYPE_int,
    SEC_TYPE_IssuerAndSerial,
    SEC_TYPE_KeyInfo,
    SEC_TYPE_OctetString,
    SEC_TYPE_PersonalCertificateInfo,
    SEC_TYPE_SEQUENCE_OF_AlgId,
    SEC_TYPE_SEQUENCE_OF_Certificate,
    SEC_TYPE_SET_OF_Certificate,
    SEC_TYPE_SET_OF_DName,
    SEC_TYPE_SET_OF_PIN_Info,
    SEC_TYPE_SET_OF_PersonalCertificateInfo,
    SEC_TYPE_Certificate,
    SEC_TYPE_SECAttribute,
    SEC_TYPE_String,
    SEC_TYPE_SET_OF_String,
    SEC_TYPE_SET_OF_SecSlotInfo,
    SEC_TYPE_PrivateKeyInfo,
};
constexpr size_t kDerTypeCount = sizeof kDerTypes / sizeof kDerTypes[0];

}  // namespace kestrin::fuzz

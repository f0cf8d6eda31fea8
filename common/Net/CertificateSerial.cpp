/*
 * Folds a certificate's big-endian serial bytes into a signed 32-bit number.
 */
#include "common/Net/CertificateSerial.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace tarvo::SSL {

int32_t CertificateSerial(const X509* certificate) {
  const ASN1_INTEGER* number = certificate ? X509_get0_serialNumber(certificate) : nullptr;
  if (!number) return 0;
  const int length = ASN1_STRING_length(number);
  if (length > 4) return -1;
  const unsigned char* bytes = ASN1_STRING_get0_data(number);
  uint32_t magnitude = 0;
  for (int i = 0; i < length; ++i) magnitude = (magnitude << 8) | bytes[i];
  // OpenSSL stores the absolute value and keeps the sign in the type: bytes 01 02 give 258, or
  // -258 when negative.
  if (ASN1_STRING_type(number) == V_ASN1_NEG_INTEGER) magnitude = 0u - magnitude;
  return static_cast<int32_t>(magnitude);
}

}  // namespace tarvo::SSL

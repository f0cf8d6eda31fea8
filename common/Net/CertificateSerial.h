#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace tarvo::SSL {

// A certificate's serial as the peers compare it: a signed 32-bit number,
// all bits set when the serial is longer than four bytes (whatever the width
// of `long` here), 0 when there is no certificate or serial.
int32_t CertificateSerial(const X509* certificate);

}  // namespace tarvo::SSL

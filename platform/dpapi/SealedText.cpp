#include "platform/dpapi/SealedText.h"

#include <openssl/evp.h>

#include "platform/dpapi/DataProtection.h"

namespace platform::dpapi {

bool SealText(const std::string& clear, std::string& sealed_text, std::string& reason) {
  Bytes blob;
  const Status status = Protect(Bytes(clear.begin(), clear.end()), blob);
  if (status != Status::kOk) {
    reason = StatusText(status);
    return false;
  }
  std::string encoded(4 * ((blob.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), blob.data(),
                                     static_cast<int>(blob.size()));
  encoded.resize(static_cast<size_t>(length));
  sealed_text = std::move(encoded);
  return true;
}

bool UnsealText(const std::string& sealed_text, std::string& clear, std::string& reason) {
  // Padded Base64 only: the sealed blob must come back byte-exact.
  if (sealed_text.empty() || sealed_text.size() % 4 != 0) {
    reason = "not Base64 text";
    return false;
  }
  Bytes blob(sealed_text.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(sealed_text.data()),
                                      static_cast<int>(sealed_text.size()));
  if (decoded < 0) {
    reason = "not Base64 text";
    return false;
  }
  size_t padding = 0;
  while (padding < 2 && sealed_text[sealed_text.size() - 1 - padding] == '=') ++padding;
  blob.resize(static_cast<size_t>(decoded) - padding);
  Bytes opened;
  const Status status = Unprotect(blob, opened);
  if (status != Status::kOk) {
    reason = StatusText(status);
    return false;
  }
  clear.assign(opened.begin(), opened.end());
  return true;
}

}  // namespace platform::dpapi

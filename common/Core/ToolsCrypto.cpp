/*
 * Does Base64 in both directions and MD5 with OpenSSL. Base64 runs through a Base64 filter BIO
 * pushed onto a memory BIO: writing to or reading from the top converts. Outputs are assigned only
 * after the OpenSSL steps have succeeded, so a caller's buffer keeps its content on failure.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

#include "common/Core/Tools.h"

namespace tarvo::Core::Tools {
namespace {

// Frees the whole chain, so a memory BIO pushed under the filter goes with it.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool Base64Encode(const Bytes& bytes, std::string& output) {
  if (bytes.empty()) return false;
  BioPtr chain(BIO_new(BIO_f_base64()));
  BIO* memory = BIO_new(BIO_s_mem());
  if (!chain || !memory) {
    // Not pushed yet, so the chain's owner would not free it; BIO_free accepts null.
    BIO_free(memory);
    return false;
  }
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(chain.get(), memory);
  if (BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0) return false;
  // The filter holds back an incomplete group of three bytes until the flush, which pads it: a
  // lone 'a' becomes "YQ==".
  if (BIO_flush(chain.get()) != 1) return false;
  char* text = nullptr;
  // The pointer leads into the memory BIO, so the text is copied out before the chain is freed.
  const long length = BIO_get_mem_data(memory, &text);
  output.assign(text, static_cast<size_t>(length));
  return true;
}

bool Base64Decode(const std::string& text, Bytes& output) {
  if (text.empty()) return false;
  BioPtr chain(BIO_new(BIO_f_base64()));
  // Reads the caller's text in place, without a copy.
  BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!chain || !memory) {
    BIO_free(memory);
    return false;
  }
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(chain.get(), memory);
  // The peer keys its stream cipher with the whole buffer, trailing zeros
  // included, so the buffer is as long as the text.
  Bytes decoded(text.size(), 0);
  const int length = BIO_read(chain.get(), decoded.data(), static_cast<int>(decoded.size()));
  if (length <= 0) return false;
  output = std::move(decoded);
  return true;
}

bool Md5(const std::string& text, Bytes& output) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return false;
  if (EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return false;
  output.assign(digest, digest + length);
  return true;
}

std::string Md5Hex(const std::string& text) {
  Bytes digest;
  if (!Md5(text, digest)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // High half first: 0xD4 gives "d4".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace tarvo::Core::Tools

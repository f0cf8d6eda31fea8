/*
 * Turns a password into a self-describing text and checks a password against such a text. Make
 * draws a salt, runs Derive and joins scheme, iterations, salt and digest with '$'. Verify splits
 * that text, repeats Derive with the salt and iterations it finds there and compares the two
 * digests. The text carries its own work factor, so stored hashes still verify after the default
 * changes.
 */
#include "tools/account-server/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "common/Core/Tools.h"

namespace tarvo::AccountServer::PasswordHash {
namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
constexpr size_t kSaltSize = 16;
constexpr size_t kDigestSize = 32;
// A stored text never asks for more work than this.
constexpr long kMaxIterations = 10000000;

bool Derive(const std::string& password, const Core::Tools::Bytes& salt, int iterations, Core::Tools::Bytes& digest) {
  digest.assign(kDigestSize, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(digest.size()),
                           digest.data()) == 1;
}

std::string Hex(const Core::Tools::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Succeeds with no bytes for an empty text, so a needed length has to be checked by the caller, as
// Verify does for the digest. After a bad digit the pairs read so far stay in bytes.
bool FromHex(const std::string& text, Core::Tools::Bytes& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t index = 0; index < text.size(); index += 2) {
    // Checked first because stoul throws on "zz" and would take "+1" as a number.
    if (!std::isxdigit(static_cast<unsigned char>(text[index])) ||
        !std::isxdigit(static_cast<unsigned char>(text[index + 1]))) {
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(index, 2), nullptr, 16)));
  }
  return true;
}

// Keeps empty parts: n separators give n + 1 parts, so "a$" gives "a" and "", and an empty text
// gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::string Make(const std::string& password, int iterations) {
  iterations = std::max(iterations, kMinIterations);
  Core::Tools::Bytes salt(kSaltSize);
  Core::Tools::Bytes digest;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || !Derive(password, salt, iterations, digest)) {
    return {};
  }
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Hex(salt) + "$" + Hex(digest);
}

bool Verify(const std::string& password, const std::string& stored) {
  const std::vector<std::string> parts = Split(stored, '$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  char* end = nullptr;
  const long iterations = std::strtol(parts[1].c_str(), &end, 10);
  // An empty field parses as 0 with end on the terminator, so the range check is what refuses it.
  // The upper bound also keeps the value within int for the cast below.
  if (!end || *end != '\0' || iterations <= 0 || iterations > kMaxIterations) return false;
  Core::Tools::Bytes salt, expected, digest;
  if (!FromHex(parts[2], salt) || !FromHex(parts[3], expected) ||
      expected.size() != kDigestSize || !Derive(password, salt, static_cast<int>(iterations), digest)) {
    return false;
  }
  return CRYPTO_memcmp(digest.data(), expected.data(), kDigestSize) == 0;
}

}  // namespace tarvo::AccountServer::PasswordHash

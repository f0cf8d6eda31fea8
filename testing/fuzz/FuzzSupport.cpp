/*
 * Helps fuzz targets shape their input and keep their files apart. PemOf and ForEachChunk work on
 * the input bytes alone, while UseScratchMachineRoot builds on the folder that ScratchFolder makes
 * once per process.
 */
#include "testing/fuzz/FuzzSupport.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/machine/MachineRoot.h"

namespace velmora::fuzz {

std::string PemOf(const std::string& label, const uint8_t* der, size_t size) {
  // Every 3 bytes, or part of them, give 4 characters, plus the null that EVP_EncodeBlock appends:
  // 5 bytes need 9, and the resize then keeps 8.
  std::string base64(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, static_cast<int>(size));
  base64.resize(static_cast<size_t>(length));
  std::string text = "-----BEGIN " + label + "-----\n";
  for (size_t at = 0; at < base64.size(); at += 64) text += base64.substr(at, 64) + "\n";
  return text + "-----END " + label + "-----\n";
}

const std::string& ScratchFolder() {
  // Never destroyed: the removal at exit runs after the static destructors.
  static const std::string* folder = [] {
    char pattern[] = "/dev/shm/velmora-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    return new std::string(pattern);
  }();
  return *folder;
}

void UseScratchMachineRoot() {
  const std::string root = ScratchFolder() + "/machine";
  std::error_code ignored;
  std::filesystem::create_directories(root, ignored);
  if (setenv(platform::kMachineRootVariable, root.c_str(), 1) != 0) std::abort();
}

void ForEachChunk(const uint8_t* data, size_t size, const ChunkHandler& each) {
  constexpr size_t kHead = 3;
  // A tail shorter than a head is ignored, and this condition also keeps the subtraction below
  // from wrapping.
  for (size_t at = 0; at + kHead <= size;) {
    // Length bytes 02 01 mean 258; with only 4 bytes left, the chunk gets 4.
    const size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - kHead);
    each(data[at], data + at + kHead, length);
    at += kHead + length;
  }
}

}  // namespace velmora::fuzz

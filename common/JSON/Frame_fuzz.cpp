// A received frame's type byte and body, as the connection's receive path
// hands them to the converters: CBOR, zlib-compressed CBOR or JSON text. A
// decoded value must survive its own CBOR encoding unchanged, since that is
// what the sending side makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/JSON/Codec.h"
#include "common/JSON/Converters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tarvo::DecodeFault fault = tarvo::DecodeFault::kNone;
  const Json::Value value = tarvo::SelectConverter(data[0]).parse(data + 1, size - 1, fault);
  if (fault != tarvo::DecodeFault::kNone) return 0;

  std::vector<uint8_t> encoded;
  tarvo::CborEncoder(value, encoded);
  Json::Value decoded;
  std::string error;
  if (!tarvo::CborDecoder(encoded.data(), encoded.size(), decoded, error)) std::abort();
  std::vector<uint8_t> again;
  tarvo::CborEncoder(decoded, again);
  if (again != encoded) std::abort();
  return 0;
}

/*
 * Compresses a zeroed record whose header length is set apart from the number of zeros that
 * follow.
 */
#include "tolmusb/win/transport/testing/ZeroRecords.h"

#include <zlib.h>

#include <cstddef>

#include "drivers/common/Unaligned.h"
#include "tolmusb/win/translators/PoolRecords.h"

namespace tarvo::USB::Testing {

std::vector<uint8_t> DeflatedZeroRecord(uint32_t data_length, size_t zeros) {
  std::vector<uint8_t> record(kRecordHeaderBytes + zeros, 0);
  WriteAt<uint32_t>(record.data() + offsetof(IRP_SAVE, DataLength), 0, data_length);
  // compressBound gives zlib's worst case, so the output has room; it is then cut to the length
  // written.
  std::vector<uint8_t> deflated(compressBound(record.size()));
  uLongf length = deflated.size();
  if (compress2(deflated.data(), &length, record.data(), record.size(), 9) != Z_OK) return {};
  deflated.resize(length);
  return deflated;
}

}  // namespace tarvo::USB::Testing

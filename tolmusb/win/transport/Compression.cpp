#include "tolmusb/win/transport/Compression.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>

#include "common/Core/Buffer.h"
#include "tolmusb/win/transport/PacketFormat.h"
#include "tolmusb/win/translators/PoolRecords.h"

namespace {

// Room for inflating: twice the input, or what the buffer already holds
// beyond the offset when that is more; never past the limit.
size_t FirstInflateRoom(size_t length, const CBuffer& output, size_t offset, size_t limit) {
  const size_t held = output.GetSize() > offset ? output.GetSize() - offset : 0;
  return std::min(std::max(length * 2, held), limit);
}

bool Reserve(CBuffer& output, size_t bytes) {
  return output.GetSize() >= bytes || output.Resize(bytes) == bytes;
}

// The bytes a record body says it holds: its header and its data.
size_t AnnouncedRecordBytes(const uint8_t* record) {
  return tarvo::USB::kRecordHeaderBytes +
         size_t{ReadAt<uint32_t>(record + offsetof(tarvo::USB::IRP_SAVE, DataLength), 0)};
}

// The next, three times larger room, or 0 when the limit was tried already.
size_t NextRoom(size_t room, size_t limit) {
  if (room >= limit) return 0;
  return std::min(room * 3, limit);
}

}  // namespace

const ICompression& GetCompression(int kind) {
  static const CCompressionNone none;
  static const CCompressionZlib zlib;
  static const CCompressionLz4 lz4;
  if (kind == tarvo::USB::Packet::kKindZlib) return zlib;
  if (kind == tarvo::USB::Packet::kKindLz4) return lz4;
  return none;
}

int CCompressionNone::GetType() const { return tarvo::USB::Packet::kKindNone; }
int CCompressionNone::Compress(const uint8_t*, size_t, CBuffer&, size_t) const { return kNotCompressed; }
bool CCompressionNone::Decompress(const uint8_t*, size_t, CBuffer&, size_t, size_t) const { return false; }

int CCompressionZlib::GetType() const { return tarvo::USB::Packet::kKindZlib; }

int CCompressionZlib::Compress(const uint8_t* data, size_t length, CBuffer& output, size_t offset) const {
  if (length < kMinimumBytes) return kNotCompressed;
  if (length > tarvo::USB::Packet::kMaxBodyBytes) return kError;
  const size_t room = length * 2 / 3;
  if (!Reserve(output, offset + room)) return kError;
  uLongf produced = room;
  const int result = compress2(output.GetData() + offset, &produced, data, length, Z_DEFAULT_COMPRESSION);
  if (result == Z_BUF_ERROR) return kNotCompressed;
  if (result != Z_OK) return kError;
  output.Resize(offset + produced);
  return kCompressed;
}

bool CCompressionZlib::Decompress(const uint8_t* data, size_t length, CBuffer& output, size_t offset,
                                  size_t limit) const {
  // One pass that stops at the limit: a stream that would inflate past it
  // costs no more than the limit's bytes, never a restart per growth.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(data);
  size_t produced = 0;
  // The header first: a record says how long it is, and it may inflate to
  // that and no further.
  size_t room = std::min<size_t>(tarvo::USB::kRecordHeaderBytes, limit);
  const size_t first_room = FirstInflateRoom(length, output, offset, limit);
  int result = Z_OK;
  while (result == Z_OK) {
    if (produced == room) {
      if (produced == tarvo::USB::kRecordHeaderBytes) {
        limit = std::min(limit, AnnouncedRecordBytes(output.GetData() + offset));
      }
      if (produced >= limit) break;
      room = std::min(std::max(first_room, room * 2), limit);
    }
    if (!Reserve(output, offset + room)) break;
    const size_t input_left = length - (stream.next_in - data);
    // zlib counts in 32-bit units; bodies are bounded well below that.
    stream.avail_in = static_cast<uInt>(input_left);
    stream.next_out = output.GetData() + offset + produced;
    stream.avail_out = static_cast<uInt>(room - produced);
    result = inflate(&stream, Z_NO_FLUSH);
    produced = room - stream.avail_out;
    // Output room was left, so this says the input ended early.
    if (result == Z_BUF_ERROR) break;
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return false;
  if (produced >= tarvo::USB::kRecordHeaderBytes &&
      produced > AnnouncedRecordBytes(output.GetData() + offset)) {
    return false;
  }
  output.Resize(offset + produced);
  return true;
}

int CCompressionLz4::GetType() const { return tarvo::USB::Packet::kKindLz4; }

int CCompressionLz4::Compress(const uint8_t* data, size_t length, CBuffer& output, size_t offset) const {
  if (length < kMinimumBytes) return kNotCompressed;
  if (length > tarvo::USB::Packet::kMaxBodyBytes) return kError;
  // A block counts only when it is smaller than the body, as zlib's counts
  // only within its room: the room is one byte short of the body, and LZ4
  // stops as soon as the block would not fit. Sent plain, a body that does
  // not shrink costs the peer no decoding and the link no growth.
  const size_t room = length - 1;
  if (!Reserve(output, offset + room)) return kError;
  const int produced = LZ4_compress_default(reinterpret_cast<const char*>(data),
                                            reinterpret_cast<char*>(output.GetData() + offset),
                                            static_cast<int>(length), static_cast<int>(room));
  if (produced <= 0) return kNotCompressed;
  output.Resize(offset + static_cast<size_t>(produced));
  return kCompressed;
}

bool CCompressionLz4::Decompress(const uint8_t* data, size_t length, CBuffer& output, size_t offset,
                                 size_t limit) const {
  if (length > tarvo::USB::Packet::kMaxBodyBytes) return false;
  size_t room = FirstInflateRoom(length, output, offset, limit);
  for (int attempt = 0; attempt < 16 && room != 0; ++attempt, room = NextRoom(room, limit)) {
    if (!Reserve(output, offset + room)) return false;
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(data),
                                             reinterpret_cast<char*>(output.GetData() + offset),
                                             static_cast<int>(length), static_cast<int>(room));
    if (produced >= 0) {
      output.Resize(offset + static_cast<size_t>(produced));
      return true;
    }
  }
  return false;
}

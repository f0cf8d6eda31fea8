#pragma once

#include <cstddef>
#include <cstdint>

class CBuffer;

// The codecs of packet bodies. They keep no state: one shared instance of
// each kind serves every connection and thread.
class ICompression {
 public:
  enum CompressResult : int {
    kNotCompressed = 0,  // send the body unchanged
    kCompressed = 1,
    kError = 2,
  };

  virtual ~ICompression() = default;
  // 0 "no", 1 "zlib", 2 "lz4".
  virtual int GetType() const = 0;
  // Writes from `offset` on and, when compressed, sets the output's size to
  // offset plus the bytes produced. Bodies under kMinimumBytes are never
  // compressed.
  virtual int Compress(const uint8_t* data, size_t length, CBuffer& output, size_t offset) const = 0;
  // As Compress; false for a damaged body and for one that would inflate
  // past `limit` bytes.
  virtual bool Decompress(const uint8_t* data, size_t length, CBuffer& output, size_t offset,
                          size_t limit) const = 0;

  static constexpr size_t kMinimumBytes = 128;
};

// The shared codec of `kind`; the "no" codec for any kind but 1 and 2.
const ICompression& GetCompression(int kind);

class CCompressionNone : public ICompression {
 public:
  int GetType() const override;
  int Compress(const uint8_t*, size_t, CBuffer&, size_t) const override;
  bool Decompress(const uint8_t*, size_t, CBuffer&, size_t, size_t) const override;
};

// The zlib stream format at the default level; used only when it saves at
// least a third. Decompress inflates at most the limit and, for a body that
// starts with a request record's header, the record's own size: past either
// the body is refused, in one pass that stops there.
class CCompressionZlib : public ICompression {
 public:
  int GetType() const override;
  int Compress(const uint8_t* data, size_t length, CBuffer& output, size_t offset) const override;
  bool Decompress(const uint8_t* data, size_t length, CBuffer& output, size_t offset, size_t limit) const override;
};

// The raw LZ4 block format (no frame, no size prefix); used only when the
// block is smaller than the body.
class CCompressionLz4 : public ICompression {
 public:
  int GetType() const override;
  int Compress(const uint8_t* data, size_t length, CBuffer& output, size_t offset) const override;
  bool Decompress(const uint8_t* data, size_t length, CBuffer& output, size_t offset, size_t limit) const override;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo {

// Reads one COM port control message (RFC 2217) of the telnet stream, the
// bytes after IAC SB 44 up to and including IAC SE. Our own nodes send the
// value bytes as they are; standard RFC 2217 peers send a value byte 255 as
// 255 255. The code says how long its value is, so both forms are read: a
// value of that length as it stands, or one that has it once its doubled
// 255s are undone. A code of no known length ends at the first IAC SE that
// is not a doubled 255 followed by 240. No I/O; one thread at a time.
class ComSubnegotiation {
 public:
  enum class Step {
    kMore,     // the message goes on
    kDone,     // complete: code(), value(), doubled()
    kDropped,  // too long without its end: the message is dropped
  };
  // The most bytes a message (code, value, IAC SE) may have; one more
  // without its end drops it.
  static constexpr size_t kMostBytes = 100;

  // The length of the value of `code` (either range), or -1 when it has
  // none known.
  static int ValueLength(uint8_t code);

  void Clear();
  Step Add(uint8_t byte);

  uint8_t code() const { return bytes_.empty() ? 0 : bytes_[0]; }
  // A value of another length than its code's is a malformed message.
  const std::vector<uint8_t>& value() const { return value_; }
  // The value came with its 255s doubled.
  bool doubled() const { return doubled_; }

 private:
  // Whether the IAC SE just added ends the message.
  bool Ends();

  std::vector<uint8_t> bytes_;  // code, then the value bytes as received
  std::vector<uint8_t> value_;
  bool doubled_ = false;
};

}  // namespace tarvo

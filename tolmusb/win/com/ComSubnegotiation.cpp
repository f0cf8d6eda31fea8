#include "tolmusb/win/com/ComSubnegotiation.h"

namespace tarvo {
namespace {

constexpr uint8_t kIac = 255, kSe = 240;

// The value bytes of `bytes` (after the code, up to and including a last
// 240) read with their 255s doubled. `ends` tells whether the last 255 240
// is an IAC SE there (not a doubled 255 followed by a value byte 240);
// false for `valid` when a 255 stands alone before another byte.
struct DoubledReading {
  std::vector<uint8_t> value;
  bool valid = true;
  bool ends = false;
};

DoubledReading ReadDoubled(const std::vector<uint8_t>& bytes) {
  DoubledReading reading;
  const size_t size = bytes.size();
  for (size_t at = 1; at < size;) {
    if (bytes[at] != kIac) {
      reading.value.push_back(bytes[at++]);
    } else if (at + 1 < size && bytes[at + 1] == kIac) {
      reading.value.push_back(kIac);
      at += 2;
    } else {
      reading.ends = at + 2 == size;  // the IAC of the final IAC SE
      reading.valid = reading.ends;
      break;
    }
  }
  return reading;
}

}  // namespace

int ComSubnegotiation::ValueLength(uint8_t code) {
  switch (code > 100 ? code - 100 : code) {
    case 1: return 4;  // SET-BAUDRATE
    case 2:            // SET-DATASIZE
    case 3:            // SET-PARITY
    case 4:            // SET-STOPSIZE
    case 5:            // SET-CONTROL
    case 6:            // NOTIFY-LINESTATE
    case 7:            // NOTIFY-MODEMSTATE
    case 10:           // SET-LINESTATE-MASK
    case 11:           // SET-MODEMSTATE-MASK
    case 12: return 1;  // PURGE-DATA
    case 8:             // FLOWCONTROL-SUSPEND
    case 9: return 0;   // FLOWCONTROL-RESUME
    default: return -1;
  }
}

void ComSubnegotiation::Clear() {
  bytes_.clear();
  value_.clear();
  doubled_ = false;
}

ComSubnegotiation::Step ComSubnegotiation::Add(uint8_t byte) {
  bytes_.push_back(byte);
  const size_t size = bytes_.size();
  if (size >= 3 && byte == kSe && bytes_[size - 2] == kIac && Ends()) return Step::kDone;
  return size > kMostBytes ? Step::kDropped : Step::kMore;
}

bool ComSubnegotiation::Ends() {
  const size_t as_it_stands = bytes_.size() - 3;  // without code and IAC SE
  const DoubledReading reading = ReadDoubled(bytes_);
  const int length = ValueLength(code());
  if (length < 0) {
    if (reading.valid && !reading.ends) return false;
    doubled_ = reading.valid;
    value_ = reading.valid ? reading.value : std::vector<uint8_t>(bytes_.begin() + 1, bytes_.end() - 2);
    return true;
  }
  const size_t wanted = static_cast<size_t>(length);
  if (as_it_stands == wanted) {
    value_.assign(bytes_.begin() + 1, bytes_.end() - 2);
    return true;
  }
  if (reading.ends && reading.value.size() == wanted) {
    value_ = reading.value;
    doubled_ = true;
    return true;
  }
  // The 255 240 may still be value bytes: as they stand, or a doubled 255
  // and a 240.
  const bool more_as_it_stands = as_it_stands + 2 <= wanted;
  const bool more_doubled = reading.valid && !reading.ends && reading.value.size() <= wanted;
  if (more_as_it_stands || more_doubled) return false;
  // A value of the wrong length: the message ends here.
  value_.assign(bytes_.begin() + 1, bytes_.end() - 2);
  return true;
}

}  // namespace tarvo

// Reading COM messages in both forms: our nodes' value bytes as they are,
// standard peers' with doubled 255s.

#include "tolmusb/win/com/ComSubnegotiation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Bytes = std::vector<uint8_t>;
using Step = ComSubnegotiation::Step;

// What the reader held when feeding stopped. `step` stays kMore if the bytes run out first, so a
// message whose end is missed shows up as a wrong step.
struct Result {
  Step step = Step::kMore;
  size_t used = 0;  // bytes taken up to the step
  uint8_t code = 0;
  Bytes value;
  bool doubled = false;
};

// Feeds `bytes` (after IAC SB 44) until the message ends or is dropped.
Result Read(const Bytes& bytes) {
  ComSubnegotiation reader;
  reader.Clear();
  Result result;
  for (const uint8_t byte : bytes) {
    // Counted before the step is looked at, so the byte that ends or drops the message is included
    // and later ones are not: the first row has 8 bytes and uses 7.
    ++result.used;
    result.step = reader.Add(byte);
    if (result.step != Step::kMore) break;
  }
  result.code = reader.code();
  result.value = reader.value();
  result.doubled = reader.doubled();
  return result;
}

// Code 1 takes a value of four bytes. In 1, 0, 255, 240, 0, 255, 240 the first 255 240 follows one
// value byte, and 1 + 2 still fits in 4, so reading goes on; before the second stand exactly four
// bytes, and the message is done.
TEST(ComSubnegotiationTest, ReadsEachFormByItsCodesLength) {
  const struct Case {
    const char* what;
    Bytes bytes;
    Step step;
    size_t used;
    Bytes value;
    bool doubled;
  } cases[] = {
      {"a baud rate as our nodes send it", {101, 0, 0, 0x25, 0x80, 255, 240, 7}, Step::kDone, 7, {0, 0, 0x25, 0x80}, false},
      {"255 240 inside our value is part of it", {1, 0, 255, 240, 0, 255, 240}, Step::kDone, 7, {0, 255, 240, 0}, false},
      {"our value ending in 255", {1, 0, 0, 0, 255, 255, 240}, Step::kDone, 7, {0, 0, 0, 255}, false},
      {"a standard peer's 65535", {1, 0, 0, 255, 255, 255, 255, 255, 240}, Step::kDone, 9, {0, 0, 255, 255}, true},
      {"a standard peer's doubled 255 before a 240", {1, 0, 255, 255, 240, 0, 255, 240}, Step::kDone, 8,
       {0, 255, 240, 0}, true},
      {"a one-byte 255 as we send it", {5, 255, 255, 240}, Step::kDone, 4, {255}, false},
      {"and doubled", {5, 255, 255, 255, 240}, Step::kDone, 5, {255}, true},
      {"a value too long ends at its IAC SE", {2, 7, 7, 255, 240, 9}, Step::kDone, 5, {7, 7}, false},
      {"an empty value too", {7, 255, 240}, Step::kDone, 3, {}, false},
      {"a code of no known length ends at its first IAC SE", {0, 0x41, 255, 255, 0x42, 255, 240}, Step::kDone, 7,
       {0x41, 255, 0x42}, true},
      {"over 100 bytes without an end is dropped", Bytes(101, 0x41), Step::kDropped, 101, Bytes(100, 0x41), false},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    const Result result = Read(one.bytes);
    EXPECT_EQ(result.step, one.step);
    EXPECT_EQ(result.used, one.used);
    // The reader fills value() and doubled() only when it accepts an end, so a dropped message is
    // checked by its step and byte count alone.
    if (one.step == Step::kDone) {
      EXPECT_EQ(result.code, one.bytes[0]);
      EXPECT_EQ(result.value, one.value);
      EXPECT_EQ(result.doubled, one.doubled);
    }
  }
}

}  // namespace
}  // namespace tarvo

#pragma once

// URBs of senders that use the 32-bit layout of the USB structures: the
// size an URB takes in the other layout, and the conversion member by
// member in either direction. A request from a 32-bit sender is widened
// before it goes down to the device; its answer is narrowed again. Pipe
// handles are cut to their low 32 bits on the way out, and found again by
// those bits on the way in.
//
// Every count an URB states (interfaces, pipes, isochronous packets) is
// taken only as far as the URB's own bytes reach.

#include <cstdint>

namespace kesmet {

// Where a widened URB finds the full handles a 32-bit sender only knows by
// their low halves.
class CHandleSource {
 public:
  virtual ~CHandleSource() = default;
  // The full pipe handle whose low 32 bits are `low`; `low` itself when
  // none is known.
  virtual uint64_t PipeHandle(uint32_t low) = 0;
  // The handle of the selected configuration (0 when none).
  virtual uint64_t ConfigurationHandle() = 0;
};

// Bytes the 64-bit layout adds to a 32-bit URB of `function` with
// `interfaces` interfaces of `pipes` pipes in all (the selections); false
// for a function without member rules (nothing is then added).
bool UrbGrowth(uint16_t function, uint32_t interfaces, uint32_t pipes, uint32_t* added);

// The size the 32-bit URB at `urb` (`length` bytes readable) takes in the
// 64-bit layout, and the reverse; 0 when the URB is shorter than its
// header.
uint32_t WidenedUrbSize(const uint8_t* urb, uint32_t length);
uint32_t NarrowedUrbSize(const uint8_t* urb, uint32_t length);

// Converts the URB at `in` (`length` bytes readable) into `out`, `size`
// bytes from the size functions above, zeroed by the caller; the result's
// Length is `size`. A function without member rules keeps only its header.
// `handles` may be null (handles are then zero-extended).
void WidenUrb(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t size,
              CHandleSource* handles);
void NarrowUrb(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t size);

}  // namespace kesmet

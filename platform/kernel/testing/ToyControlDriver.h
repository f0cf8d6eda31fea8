#pragma once

// A toy control driver for the kernel's tests: one named control device
// ("\Device\KsimToy", "\\.\KsimToy") whose control codes exercise the
// buffering methods, pending and cancel, clean-up, and (on purpose) the
// misuses the verifier must catch. It records what it sees in a journal.

#include <cstdint>

#include "platform/kernel/Irp.h"
#include "platform/kernel/Types.h"

namespace ksim {
namespace toy {

constexpr uint32_t kDeviceType = 0x8000;

constexpr uint32_t Code(uint32_t function, uint32_t method) {
  return CtlCode(kDeviceType, function, method, 0);
}

// Each input byte XOR 0x5A into the output; information = input length.
inline constexpr uint32_t kIoctlTransform = Code(0x800, IoctlMethod::kBuffered);
// Input: u32 count, then bytes. Sums `count` bytes after the count (probed
// for the input length only, so a count past the end over-reads) and writes
// the u32 sum to the output.
inline constexpr uint32_t kIoctlSumNeither = Code(0x801, IoctlMethod::kNeither);
// Pends with a cancel routine until cancelled or cleaned up.
inline constexpr uint32_t kIoctlPend = Code(0x802, IoctlMethod::kBuffered);
// Pends without a cancel routine: only CLEANUP of its file finishes it.
inline constexpr uint32_t kIoctlPendUntilCleanup = Code(0x803, IoctlMethod::kBuffered);
// Fills the output (direct method) with 0xA5 up to the input's u32 count.
inline constexpr uint32_t kIoctlFillDirect = Code(0x804, IoctlMethod::kOutDirect);
// Marks itself pending, completes and returns pending, as a request
// answered before its dispatch returns.
inline constexpr uint32_t kIoctlCompleteThenPend = Code(0x805, IoctlMethod::kBuffered);
// Misuses, one per code.
inline constexpr uint32_t kIoctlCompleteTwice = Code(0x810, IoctlMethod::kBuffered);
inline constexpr uint32_t kIoctlWaitAtDispatch = Code(0x811, IoctlMethod::kBuffered);
inline constexpr uint32_t kIoctlKeepSpinLock = Code(0x812, IoctlMethod::kBuffered);
inline constexpr uint32_t kIoctlFreeLiveTimer = Code(0x813, IoctlMethod::kBuffered);
inline constexpr uint32_t kIoctlPendUnmarked = Code(0x814, IoctlMethod::kBuffered);
// Allocates 48 bytes of tag "Leak" and never frees them.
inline constexpr uint32_t kIoctlLeakPool = Code(0x815, IoctlMethod::kBuffered);

struct JournalEntry {
  uint8_t major;
  uint8_t irql;       // the IRQL the routine ran at
  uint16_t count;     // CLEANUP: requests it finished
  uint32_t code;      // DEVICE_CONTROL: the control code; cancel: 0xCA
};

inline constexpr uint8_t kJournalCancel = 0xCA;

// Clears the journal (tests call it before a case).
void ClearJournal();
int JournalSize();
JournalEntry JournalAt(int index);

NtStatus DriverEntry(DriverObject* driver, const UnicodeString* registry_path);

}  // namespace toy
}  // namespace ksim

#pragma once

// Verifier reports: every misuse of the kernel interface that Windows would
// bug-check on (or silently corrupt memory for) becomes a report. The kernel
// keeps going after a report wherever it safely can, so a test can expect
// one; unexpected reports fail the test (see testing/KernelFixture.h).

#include <functional>
#include <string>

namespace ksim {

enum class Check {
  kIrql,               // IRQL raised/lowered the wrong way, or not restored
  kBlockingWait,       // a wait with a time-out above APC_LEVEL
  kSpinLock,           // recursion, release by another thread, not released
  kDoubleCompletion,   // a request completed twice (or a retired one reused)
  kDriverIrpAtTop,     // a driver-allocated request finished by the I/O manager
  kStackExhausted,     // no stack location left for the next driver
  kDispatchResult,     // PENDING without the mark, the mark without PENDING, neither
  kCancelRoutineSet,   // completing a request whose cancel routine is still set
  kPoolFreeLive,       // freeing pool that holds a timer, a queued DPC, locked pages
  kPoolBadTag,         // freeing with another tag than the allocation's
  kPoolCorruption,     // tail canary damaged, or freeing memory never allocated
  kPoolType,           // an unknown pool type, or paged pool above APC_LEVEL
  kUserMapping,        // unmapping a user mapping outside its process
  kObject,             // misuse of a driver, device or file object or a handle
  kUnhandledException, // a raise with no KSIM_TRY around it
  kPnp,                // duplicate instance path, device left initializing
  kLeak,               // an image unloaded with something left in its ledger
};

const char* CheckName(Check check);

struct Report {
  Check check;
  std::string text;
};

// Where reports go. Called on the thread that made the misuse, possibly at
// raised IRQL and with kernel locks held: it must not call into the kernel.
using ReportHandler = std::function<void(const Report&)>;

namespace verifier {

// Files a report. With no handler installed the report is fatal (the
// process aborts after printing it).
void Report(Check check, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs the handler for the running process; an empty one restores the
// fatal default. Returns the previous handler.
ReportHandler SetHandler(ReportHandler handler);

}  // namespace verifier
}  // namespace ksim

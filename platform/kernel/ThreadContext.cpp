/*
 * Holds the running thread's kernel state in thread-locals and brackets driver calls with it.
 * DriverCall saves the caller's state, installs the driver's, and on destruction compares IRQL and
 * spin-lock count with their entry values before restoring. Calls can nest, since each object
 * keeps its own saved copy.
 */
#include "platform/kernel/ThreadContext.h"

#include <atomic>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/Verifier.h"

namespace ksim {
namespace thread {
namespace {

thread_local Irql t_irql = kPassiveLevel;
thread_local Image* t_image = nullptr;
thread_local Process* t_process = nullptr;
thread_local int t_spin_locks = 0;
thread_local uint64_t t_token = 0;
std::atomic<uint64_t> g_next_token{1};

}  // namespace

Irql CurrentIrql() { return t_irql; }
void SetIrql(Irql irql) { t_irql = irql; }
Image* CurrentImage() { return t_image; }
void SetImage(Image* image) { t_image = image; }

// Null only when no process is set and there is either no current kernel or no system process from
// it.
Process* CurrentProcess() {
  if (t_process) return t_process;
  Kernel* kernel = Kernel::Current();
  return kernel ? kernel->SystemProcess() : nullptr;
}

void SetProcess(Process* process) { t_process = process; }
int HeldSpinLocks() { return t_spin_locks; }
void AdjustHeldSpinLocks(int delta) { t_spin_locks += delta; }

// Numbered on first use from a counter that starts at 1, so 0 can mean "no token yet" here and
// "free" in a spin lock.
uint64_t Token() {
  if (t_token == 0) t_token = g_next_token.fetch_add(1);
  return t_token;
}

}  // namespace thread

// Saves the raw t_process, as CurrentProcess() would turn an unset process into the system process
// and the destructor would then pin it.
DriverCall::DriverCall(Image* image, Irql irql, Process* process, const char* what)
    : what_(what),
      entry_irql_(irql),
      entry_spin_locks_(thread::HeldSpinLocks()),
      saved_irql_(thread::CurrentIrql()),
      saved_image_(thread::CurrentImage()),
      saved_process_(thread::t_process) {
  thread::SetIrql(irql);
  thread::SetImage(image);
  // A null process keeps the caller's.
  if (process) thread::SetProcess(process);
}

DriverCall::~DriverCall() {
  // A spin lock left held also leaves the IRQL raised: one report says both.
  if (thread::HeldSpinLocks() != entry_spin_locks_) {
    verifier::Report(Check::kSpinLock,
                     "%s returned holding %d spin lock(s) more than on entry (IRQL %d, entered "
                     "at %d)",
                     what_, thread::HeldSpinLocks() - entry_spin_locks_, thread::CurrentIrql(),
                     entry_irql_);
    // Entered with 1 and returned with 3, the count is adjusted by -2, so the caller is not
    // reported too.
    thread::AdjustHeldSpinLocks(entry_spin_locks_ - thread::HeldSpinLocks());
  } else if (thread::CurrentIrql() != entry_irql_) {
    verifier::Report(Check::kIrql, "%s returned at IRQL %d, entered at %d", what_,
                     thread::CurrentIrql(), entry_irql_);
  }
  thread::SetIrql(saved_irql_);
  thread::SetImage(saved_image_);
  thread::SetProcess(saved_process_);
}

}  // namespace ksim

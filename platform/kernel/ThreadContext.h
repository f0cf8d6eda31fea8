#pragma once

// What the kernel knows about the running thread: its IRQL, the driver image
// it is running for (so that pool, IRPs and threads are charged to that
// image's ledger), the process it acts for, and how many spin locks it holds.

#include "platform/kernel/Types.h"

namespace ksim {

class Image;
class Process;

namespace thread {

Irql CurrentIrql();
void SetIrql(Irql irql);
Image* CurrentImage();
void SetImage(Image* image);
// The system process when the thread acts for no user process.
Process* CurrentProcess();
void SetProcess(Process* process);
int HeldSpinLocks();
void AdjustHeldSpinLocks(int delta);
// A small non-zero number that tells threads apart (spin-lock owners).
uint64_t Token();

}  // namespace thread

// Brackets one call from the kernel into a driver (dispatch, completion,
// cancel, DPC, work item, thread start, entry and unload): sets the three
// thread-locals, and on return reports an IRQL or spin-lock count that the
// driver did not restore, then restores the caller's.
class DriverCall {
 public:
  DriverCall(Image* image, Irql irql, Process* process, const char* what);
  ~DriverCall();
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;

 private:
  const char* what_;
  Irql entry_irql_;
  int entry_spin_locks_;
  Irql saved_irql_;
  Image* saved_image_;
  Process* saved_process_;
};

}  // namespace ksim

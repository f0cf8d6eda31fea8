/*
 * Reads and switches the process the running thread acts for. Attaching saves the current process
 * in the caller's ApcState and detaching restores it, so nested attaches need one state each,
 * undone in reverse order.
 */
#include "platform/kernel/ProcessContext.h"

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ThreadContext.h"

namespace ksim {
namespace ps {

Process* GetCurrentProcess() { return thread::CurrentProcess(); }

void ReferenceProcess(Process* process) { Kernel::Current()->HoldProcess(process); }

void DereferenceProcess(Process* process) { Kernel::Current()->ReleaseProcess(process); }

}  // namespace ps

namespace ke {

void StackAttachProcess(Process* process, ApcState* state) {
  *state = ApcState{};
  state->saved_process = thread::CurrentProcess();
  thread::SetProcess(process);
}

void UnstackDetachProcess(ApcState* state) { thread::SetProcess(state->saved_process); }

}  // namespace ke
}  // namespace ksim

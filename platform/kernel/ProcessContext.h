#pragma once

// Processes as drivers see them: the current one, references that keep one
// alive, and attaching the running thread to another process's context (so
// that, say, a user mapping is unmapped in the process it was made in).

#include <cstdint>

namespace ksim {

class Process;

// KAPC_STATE: what attaching saved.
struct ApcState {
  Process* saved_process;
  uint64_t reserved[5];
};

namespace ps {

// The process the running thread acts for (the system process by default).
Process* GetCurrentProcess();
// ObReferenceObject / ObDereferenceObject on a process.
void ReferenceProcess(Process* process);
void DereferenceProcess(Process* process);

}  // namespace ps

namespace ke {

void StackAttachProcess(Process* process, ApcState* state);
void UnstackDetachProcess(ApcState* state);

}  // namespace ke
}  // namespace ksim

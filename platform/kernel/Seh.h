#pragma once

// The replacement for structured exception handling:
//
//   KSIM_TRY {
//     ProbeForRead(buffer, length, 1);
//     copy = *static_cast<const uint32_t*>(buffer);
//   } KSIM_EXCEPT(code) {
//     return code;  // kAccessViolation, kDatatypeMisalignment, ...
//   } KSIM_END_TRY
//
// A raise (seh::Raise, a failed probe or mapping) or a SIGSEGV inside the
// body jumps to the handler with the exception code. The jump skips
// destructors: no object with a destructor may live inside the body.
// `return` and `break` inside the body are safe.

#include <csetjmp>

#include "platform/kernel/Status.h"

namespace ksim {
namespace seh {

struct Frame {
  sigjmp_buf jump;
  NtStatus code;
  Frame* outer;
  bool active;
  Frame();
  ~Frame();
};

void Enter(Frame* frame);
// Jumps to the innermost handler of this thread; with none, a verifier
// report (fatal) follows.
[[noreturn]] void Raise(NtStatus code);
// Installs the guarded SIGSEGV handler (once per process). Faults outside
// a KSIM_TRY body go on to the previous handler.
void InstallFaultHandler();

}  // namespace seh
}  // namespace ksim

#define KSIM_TRY                                    \
  {                                                 \
    ::ksim::seh::Frame ksim_seh_frame_;             \
    if (sigsetjmp(ksim_seh_frame_.jump, 1) == 0) {  \
      ::ksim::seh::Enter(&ksim_seh_frame_);

#define KSIM_EXCEPT(code)                                \
    }                                                    \
    else {                                               \
      const ::ksim::NtStatus code = ksim_seh_frame_.code; \
      (void)code;

#define KSIM_END_TRY \
    }                \
  }

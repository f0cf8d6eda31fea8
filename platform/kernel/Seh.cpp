/*
 * Keeps a per-thread stack of handler frames linked through `outer` and leaves a guarded body by
 * jumping to the innermost one. Enter pushes a frame once sigsetjmp has filled its jump buffer.
 * Raise and the SIGSEGV handler pop that frame before jumping, so a raise from inside a handler
 * reaches the next frame out. On a normal exit the frame's destructor does the popping.
 */
#include "platform/kernel/Seh.h"

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "platform/kernel/Verifier.h"

namespace ksim {
namespace seh {
namespace {

thread_local Frame* t_top = nullptr;
struct sigaction g_previous;

void Pop(Frame* frame) {
  // Popping twice has to be harmless: a frame popped by a raise still runs its destructor, which
  // must not touch `t_top` again.
  if (frame->active) {
    t_top = frame->outer;
    frame->active = false;
  }
}

void OnFault(int signal, siginfo_t* info, void* context) {
  if (Frame* frame = t_top) {
    Pop(frame);
    frame->code = status::kAccessViolation;
    siglongjmp(frame->jump, 1);
  }
  // Not ours: hand over to whoever was there before, or die as usual.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) {
      g_previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // Returning re-runs the faulting access, which now takes the default action.
  ::signal(signal, SIG_DFL);
}

}  // namespace

Frame::Frame() : code(status::kSuccess), outer(nullptr), active(false) {}
Frame::~Frame() { Pop(this); }

void Enter(Frame* frame) {
  InstallFaultHandler();
  frame->outer = t_top;
  frame->active = true;
  t_top = frame;
}

void Raise(NtStatus code) {
  Frame* frame = t_top;
  if (!frame) {
    verifier::Report(Check::kUnhandledException, "exception 0x%08x raised outside KSIM_TRY",
                     ToU32(code));
    abort();
  }
  Pop(frame);
  frame->code = code;
  siglongjmp(frame->jump, 1);
}

void InstallFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_sigaction = &OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous);
  });
}

}  // namespace seh
}  // namespace ksim

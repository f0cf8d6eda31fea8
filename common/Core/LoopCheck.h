#pragma once

#include "common/Core/WorkLoop.h"

namespace tarvo::Core {

// Ends the process with a log line naming `function` and `loop` when the
// calling thread is not one of the loop's workers. A method bound to a loop
// calls it through TARVO_CHECK_ON_LOOP as its first statement, so that a
// call from the wrong thread fails loudly in tests instead of racing.
[[noreturn]] void FailLoopCheck(const WorkLoop& loop, const char* function);

inline void CheckOnLoop(const WorkLoop& loop, const char* function) {
  if (!loop.IsCurrentThread()) FailLoopCheck(loop, function);
}

}  // namespace tarvo::Core

// Debug builds only (the test build): release builds pay nothing for it.
#ifndef NDEBUG
#define TARVO_CHECK_ON_LOOP(loop) ::tarvo::Core::CheckOnLoop(*(loop), __PRETTY_FUNCTION__)
#else
#define TARVO_CHECK_ON_LOOP(loop) static_cast<void>(0)
#endif

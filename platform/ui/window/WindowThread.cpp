/*
 * Keeps the id of the one marked thread in an atomic, so that any thread can compare itself with
 * it, and ends the process with a message when a check fails.
 */
#include "platform/ui/window/WindowThread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform::ui {

namespace {
// Starts as the id of no thread, so before the mark IsWindowThread is false and both checks pass.
std::atomic<std::thread::id> window_thread;
}  // namespace

void MarkWindowThread() { window_thread.store(std::this_thread::get_id()); }

bool IsWindowThread() { return window_thread.load() == std::this_thread::get_id(); }

void FailWindowThreadCheck(const char* function) {
  std::fprintf(stderr, "%s runs outside the window thread\n", function);
  std::fflush(stderr);
  std::abort();
}

void CheckOnWindowThread(const char* function) {
  const std::thread::id marked = window_thread.load();
  if (marked != std::thread::id() && marked != std::this_thread::get_id()) FailWindowThreadCheck(function);
}

void FailOffWindowThreadCheck(const char* function) {
  std::fprintf(stderr, "%s runs on the window thread\n", function);
  std::fflush(stderr);
  std::abort();
}

void CheckOffWindowThread(const char* function) {
  if (IsWindowThread()) FailOffWindowThreadCheck(function);
}

}  // namespace platform::ui

#include "platform/ui/window/WindowThread.h"

#include <atomic>
#include <thread>

namespace platform::ui {

namespace {
std::atomic<std::thread::id> window_thread;
}  // namespace

void MarkWindowThread() { window_thread.store(std::this_thread::get_id()); }

bool IsWindowThread() { return window_thread.load() == std::this_thread::get_id(); }

}  // namespace platform::ui

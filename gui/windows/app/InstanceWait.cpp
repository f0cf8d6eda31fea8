/*
 * Repeats the caller's wait until it gives something other than a time-out or the tries allowed
 * for this start run out.
 */
#include "gui/windows/app/InstanceWait.h"

namespace tarvo::gui {

namespace {
constexpr int kRestartWaits = 21;
}  // namespace

bool WaitForInstanceMutex(bool restart, const std::function<platform::sync::NamedMutex::WaitResult()>& wait_once) {
  for (int count = kRestartWaits - 1; count >= 0; --count) {
    if (wait_once() != platform::sync::NamedMutex::WaitResult::kTimeout) return true;
    if (!restart) break;
  }
  return false;
}

}  // namespace tarvo::gui

#include "common/Core/MachineId/HardwareIdCache.h"

#include <mutex>

#include "common/Core/MachineId/HardwareId.h"

namespace tarvo::Core::Tools {

std::string GetHardwareId() {
  // Held across the computation so that callers arriving meanwhile take the
  // one result instead of reading the machine again.
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard<std::mutex> lock(mutex);
  if (cached.empty()) {
    cached = hardware::BuildHardwareId(hardware::kAllHardwareIdComponents);
  }
  return cached;
}

}  // namespace tarvo::Core::Tools

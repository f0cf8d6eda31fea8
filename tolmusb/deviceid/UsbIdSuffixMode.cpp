#include <atomic>

#include "common/Core/Config/Config.h"
#include "tolmusb/deviceid/UsbDeviceId.h"

namespace tarvo::USB {
namespace {

constexpr int kNotRead = -1;
constexpr char kSuffixSetting[] = "id_usb_suffix";

// Read without a lock: two first uses at once read the same setting and
// store the same mode.
std::atomic<int> suffix_mode{kNotRead};

}  // namespace

void LoadIdSuffixMode() {
  if (suffix_mode.load() != kNotRead) return;
  const auto setting = Core::Config::GetDword(kSuffixSetting, 0);
  const IdSuffixMode mode = setting == 1   ? IdSuffixMode::kSerialElseLocation
                            : setting == 2 ? IdSuffixMode::kSerialAndLocation
                                           : IdSuffixMode::kSerial;
  int expected = kNotRead;
  suffix_mode.compare_exchange_strong(expected, static_cast<int>(mode));
}

IdSuffixMode CurrentIdSuffixMode() {
  LoadIdSuffixMode();
  return static_cast<IdSuffixMode>(suffix_mode.load());
}

}  // namespace tarvo::USB

#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/hardware/HardwareSource.h"

namespace platform::hardware {

// A registry key made up from what Linux reports, with its values and the
// names of its subkeys.
class StaticHardwareKey : public HardwareKey {
 public:
  void SetString(const std::u16string& name, const std::u16string& text);
  // REG_MULTI_SZ of one string.
  void SetMultiString(const std::u16string& name, const std::u16string& text);
  void SetDword(const std::u16string& name, uint32_t value);
  void AddSubkey(const std::u16string& name) { subkeys_.push_back(name); }

  std::optional<RegistryValue> QueryValue(const std::u16string& name) override;
  std::optional<std::u16string> EnumerateSubkey(uint32_t index) override;

 private:
  std::map<std::u16string, RegistryValue> values_;  // by lower-case name
  std::vector<std::u16string> subkeys_;
};

// Registry names compare without regard to (ASCII) case.
std::u16string LowerCase(std::u16string text);

}  // namespace platform::hardware

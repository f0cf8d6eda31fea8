#pragma once

// The service control manager as the setup programs use it: one connection
// for the object's life, operations that return success flags and keep the
// system's error as the last error (platform::win32::GetLastError).

#include <cstdint>
#include <string>

namespace setup {

class ServiceManager {
 public:
  bool Exists(const std::u16string& name);
  // Load-order group, dependencies, account and password are none; an
  // empty binary path names the running program.
  bool Create(const std::u16string& name, const std::u16string& display_name, uint32_t service_type,
              uint32_t start_type, const std::u16string& binary_path, uint32_t error_control);
  bool Start(const std::u16string& name);
  // A service that does not run counts as stopped.
  bool Stop(const std::u16string& name);
  // Stops the service first.
  bool Delete(const std::u16string& name);
};

// "BootFlags" of the service's registry entry.
bool SetServiceBootFlags(const std::u16string& name, uint32_t flags);

}  // namespace setup

/*
 * Declares a registry backend that adds no fields of its own: each call names its full path, and
 * Create hands the object out as the RegistryBackend interface.
 */
#pragma once

// The kernel's registry calls on the machine's registry (HKLM, 64-bit view).

#include <memory>

#include "platform/kernel/Registry.h"

namespace ksim {

class MachineRegistry : public RegistryBackend {
 public:
  static std::shared_ptr<RegistryBackend> Create();

  bool KeyExists(const std::u16string& path) override;
  bool CreateKey(const std::u16string& path) override;
  bool QueryValue(const std::u16string& path, const std::u16string& name, Value* value) override;
  bool SetValue(const std::u16string& path, const std::u16string& name,
                const Value& value) override;
  bool DeleteValue(const std::u16string& path, const std::u16string& name) override;
  // Callers raise the index themselves, as no position is remembered between calls.
  bool EnumerateKey(const std::u16string& path, uint32_t index, std::u16string* name) override;
};

}  // namespace ksim

/*
 * Carries out registry calls under HKLM by opening the key at the given path anew in each
 * operation and then working on that key. No open key is kept between calls, so the methods can be
 * called in any order. Failures are folded into false, without the error code that caused them.
 */
#include "platform/kernel/MachineRegistry.h"

#include "platform/registry/Registry.h"

namespace ksim {
namespace {

namespace reg = platform::registry;

// Joined to each access mask below, so that a 32-bit process also reaches the 64-bit keys and not
// the redirected ones.
constexpr reg::Access kView = reg::KEY_WOW64_64KEY;

}  // namespace

std::shared_ptr<RegistryBackend> MachineRegistry::Create() {
  return std::make_shared<MachineRegistry>();
}

// True only if the key opens for reading, so a key that denies this access counts as missing.
bool MachineRegistry::KeyExists(const std::u16string& path) {
  reg::Key key;
  return reg::Key::Open(reg::Hive::kLocalMachine, path, reg::KEY_READ | kView, key) ==
         reg::ERROR_SUCCESS;
}

bool MachineRegistry::CreateKey(const std::u16string& path) {
  reg::Key key;
  return reg::Key::Create(reg::Hive::kLocalMachine, path, reg::KEY_ALL_ACCESS | kView, key) ==
         reg::ERROR_SUCCESS;
}

bool MachineRegistry::QueryValue(const std::u16string& path, const std::u16string& name,
                                 Value* value) {
  reg::Key key;
  if (reg::Key::Open(reg::Hive::kLocalMachine, path, reg::KEY_QUERY_VALUE | kView, key) !=
      reg::ERROR_SUCCESS) {
    return false;
  }
  reg::ValueInfo info;
  if (key.GetValue(name, info) != reg::ERROR_SUCCESS) return false;
  // The result is written only after both the open and the read succeeded; on failure the caller's
  // value stays as it was.
  value->type = info.type;
  value->data = std::move(info.data);
  return true;
}

bool MachineRegistry::SetValue(const std::u16string& path, const std::u16string& name,
                               const Value& value) {
  reg::Key key;
  if (reg::Key::Open(reg::Hive::kLocalMachine, path, reg::KEY_SET_VALUE | kView, key) !=
      reg::ERROR_SUCCESS) {
    return false;
  }
  return key.SetValue(name, value.type, value.data.data(),
                      static_cast<uint32_t>(value.data.size())) == reg::ERROR_SUCCESS;
}

bool MachineRegistry::DeleteValue(const std::u16string& path, const std::u16string& name) {
  reg::Key key;
  if (reg::Key::Open(reg::Hive::kLocalMachine, path, reg::KEY_SET_VALUE | kView, key) !=
      reg::ERROR_SUCCESS) {
    return false;
  }
  return key.DeleteValue(name) == reg::ERROR_SUCCESS;
}

bool MachineRegistry::EnumerateKey(const std::u16string& path, uint32_t index,
                                   std::u16string* name) {
  reg::Key key;
  if (reg::Key::Open(reg::Hive::kLocalMachine, path, reg::KEY_READ | kView, key) !=
      reg::ERROR_SUCCESS) {
    return false;
  }
  // The position is held by the caller's index alone. False stands both for a path that does not
  // open and for an index that yields no name.
  return key.EnumKey(index, *name) == reg::ERROR_SUCCESS;
}

}  // namespace ksim

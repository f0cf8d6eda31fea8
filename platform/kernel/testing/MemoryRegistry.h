#pragma once

// The registry as the kernel sees it, kept in memory: for tests that need
// a few keys and values without the machine's registry.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/Registry.h"

namespace ksim {
namespace testing {

class MemoryRegistry : public RegistryBackend {
 public:
  // Made here, so that code built without type information (drivers and
  // their tests) never instantiates the shared pointer's control block.
  static std::shared_ptr<MemoryRegistry> Create();

  bool KeyExists(const std::u16string& path) override;
  bool CreateKey(const std::u16string& path) override;
  bool QueryValue(const std::u16string& path, const std::u16string& name, Value* value) override;
  bool SetValue(const std::u16string& path, const std::u16string& name,
                const Value& value) override;

 private:
  std::mutex mutex_;
  std::map<std::u16string, std::map<std::u16string, Value>> keys_;
};

}  // namespace testing
}  // namespace ksim

#pragma once

// A process as the kernel sees it: the system process, or an in-process
// stand-in for a user process with its own handle table and user ranges
// (the only addresses a probe accepts for it).

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/ObjectManager.h"

namespace ksim {

class Process : public std::enable_shared_from_this<Process> {
 public:
  Process(std::string name, bool user) : name_(std::move(name)), user_(user), handles_(false) {}

  const std::string& name() const { return name_; }
  bool is_user() const { return user_; }
  HandleTable& handles() { return handles_; }

  void AddUserRange(const void* begin, size_t length);
  void RemoveUserRange(const void* begin);
  bool ContainsUserRange(const void* begin, size_t length);

 private:
  std::string name_;
  bool user_;
  HandleTable handles_;
  std::mutex ranges_mutex_;
  std::map<uintptr_t, size_t> ranges_;
};

}  // namespace ksim

#pragma once

// A process as the kernel sees it: the system process, or an in-process
// stand-in for a user process with its own handle table and user ranges
// (the only addresses a probe accepts for it).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/ObjectManager.h"

namespace ksim {

// Maps pool pages into a process whose memory is not the kernel's (a client
// of the kernel host): a view of the pool arena at a page offset.
class ViewMapper {
 public:
  virtual ~ViewMapper() = default;
  // The address of the view in that process, or null.
  virtual void* MapView(int arena_fd, uint64_t offset, size_t length) = 0;
  virtual void UnmapView(void* address, size_t length) = 0;
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  Process(std::string name, bool user) : name_(std::move(name)), user_(user), handles_(false) {}

  const std::string& name() const { return name_; }
  bool is_user() const { return user_; }
  HandleTable& handles() { return handles_; }

  void AddUserRange(const void* begin, size_t length);
  void RemoveUserRange(const void* begin);
  bool ContainsUserRange(const void* begin, size_t length);

  // The SIDs of the process's token, each as its bytes. Empty: the token of
  // LocalSystem, which every access list of this system admits. Set once,
  // before the process makes requests.
  void set_token_sids(std::vector<std::vector<uint8_t>> sids) { token_sids_ = std::move(sids); }
  const std::vector<std::vector<uint8_t>>& token_sids() const { return token_sids_; }

  // Set once, before the process makes requests.
  void set_view_mapper(std::shared_ptr<ViewMapper> mapper) { view_mapper_ = std::move(mapper); }
  const std::shared_ptr<ViewMapper>& view_mapper() const { return view_mapper_; }

 private:
  std::string name_;
  bool user_;
  HandleTable handles_;
  std::mutex ranges_mutex_;
  std::map<uintptr_t, size_t> ranges_;
  std::shared_ptr<ViewMapper> view_mapper_;
  std::vector<std::vector<uint8_t>> token_sids_;
};

}  // namespace ksim

#pragma once

#include <memory>
#include <string>

// Named kernel events ("Global\velmora-service.working") as far as a program
// uses one to mark that it runs: an event exists while a process holds it,
// and dies with that process. On the simulated machine the event is a lock
// file under "<machine root>/objects/"; the lock, not the file, is the event,
// so a crashed holder never leaves a stale one behind.
namespace platform::sync {

class NamedEvent {
 public:
  // True when some process (this one included) holds an event of that name,
  // as OpenEvent succeeding does.
  static bool Exists(const std::string& name);
  // Creates and holds the event. Empty when it exists already (another
  // holder won) or the machine root cannot hold it.
  static std::unique_ptr<NamedEvent> Create(const std::string& name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

 private:
  explicit NamedEvent(int lock_fd) : lock_fd_(lock_fd) {}
  int lock_fd_;
};

}  // namespace platform::sync

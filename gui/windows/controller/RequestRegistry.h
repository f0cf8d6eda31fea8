#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gui/windows/utils/VariantsMap.h"

// What the controller remembers of each accepted request until its result
// comes: a device's full id (or a node id), or a callback. The window
// thread stores after the facade has returned the id; the link's thread
// takes when the result arrives, which may be first. A result that finds
// nothing is parked under its id, and the store of that id replays it.
namespace tarvo::gui {

class RequestRegistry {
 public:
  using ResultCallback = std::function<void(const CVariantsMap&)>;
  using Replay = std::function<void()>;
  struct Pending {
    std::string id;
    ResultCallback callback;
  };
  // Results parked for ids never stored are dropped oldest first beyond this.
  static constexpr size_t kParkedLimit = 64;

  // Stores what the request's result needs; replays a result that arrived
  // before (after storing, on the calling thread).
  void Store(int request_id, Pending pending);
  // The stored entry, removed; none: `replay` is parked for a later Store.
  std::optional<Pending> Take(int request_id, Replay replay);
  size_t ParkedCount() const;

 private:
  mutable std::mutex lock_;
  std::map<int, Pending> pending_;
  std::deque<std::pair<int, Replay>> parked_;
};

}  // namespace tarvo::gui

#include "common/JSON/KeptNames.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tarvo::JSON::KeptNames {
namespace {

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

// Every name kept so far. Never destroyed: decoded values may be freed by
// threads that outlive static destruction, and their members point in here.
class Table {
 public:
  const char* Keep(std::string_view name) {
    std::lock_guard lock(lock_);
    if (auto found = names_.find(name); found != names_.end()) return found->c_str();
    if (names_.size() >= kMaxNames) return nullptr;
    // Set nodes do not move, so neither do the names (short ones included).
    return names_.emplace(name).first->c_str();
  }

 private:
  std::mutex lock_;  // guards names_
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

}  // namespace

const char* Keep(std::string_view name) {
  if (name.size() > kMaxLength || name.find('\0') != std::string_view::npos) return nullptr;
  // Each thread remembers the names it found, so that decoding threads do
  // not meet at the table's lock once per member. The views point at the
  // table's names, which outlive every thread.
  thread_local std::unordered_map<std::string_view, const char*> found;
  if (auto known = found.find(name); known != found.end()) return known->second;
  const char* kept = TheTable().Keep(name);
  if (kept) found.emplace(std::string_view(kept, name.size()), kept);
  return kept;
}

}  // namespace tarvo::JSON::KeptNames

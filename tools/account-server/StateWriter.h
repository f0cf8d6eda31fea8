#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Core/WorkLoop.h"

namespace tarvo::AccountServer {

// Writes the state file on a loop of its own ("account-state"), so that the
// server's loop only takes a snapshot of the model. Each write replaces the
// file atomically, and writes happen in the order the snapshots came; while
// one runs, newer snapshots replace each other and only the newest is
// written after it. Any thread.
class StateWriter : public std::enable_shared_from_this<StateWriter> {
 public:
  static std::shared_ptr<StateWriter> Create(std::string path);
  explicit StateWriter(std::string path);
  ~StateWriter();

  void Write(Json::Value snapshot);
  // Returns once every snapshot given so far is on disk (or failed, logged).
  void Flush();

 private:
  void WriteNewest();

  const std::string path_;
  std::shared_ptr<Core::WorkLoop> loop_;
  std::mutex lock_;  // guards newest_
  std::optional<Json::Value> newest_;  // the snapshot not yet written; a write is queued while set
};

}  // namespace tarvo::AccountServer

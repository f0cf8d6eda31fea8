#pragma once

#include <json/value.h>

#include <mutex>

namespace tarvo::SessionParts {

// How a part of the session reports a change of this node's record to the
// account server. Implemented by the session; any thread.
class NodeReports {
 public:
  virtual ~NodeReports() = default;
  // Signed in: a change is reported at once.
  virtual bool NodeReportNow() = 0;
  // A link exists while sign-in is under way: a change that cannot be
  // reported yet is sent in full after sign-in.
  virtual bool NodeReportLater() = 0;
  // "inf_nod" with `node` as a difference.
  virtual void NodeReportDifference(const Json::Value& node) = 0;
};

// One list of the node record that changed while sign-in was under way, to
// be sent in full once it completes. Any thread.
class PendingReport {
 public:
  // True when the change is to be sent now; else the list is remembered
  // when `reports` can take it later.
  bool SendNowOrRemember(NodeReports& reports) {
    if (reports.NodeReportNow()) return true;
    if (reports.NodeReportLater()) Remember();
    return false;
  }
  void Remember() {
    std::lock_guard<std::mutex> hold(lock_);
    due_ = true;
  }
  // True, once, when the list was remembered.
  bool Take() {
    std::lock_guard<std::mutex> hold(lock_);
    const bool due = due_;
    due_ = false;
    return due;
  }
  void Clear() { Take(); }

 private:
  std::mutex lock_;  // guards due_; taken under no other lock
  bool due_ = false;
};

}  // namespace tarvo::SessionParts

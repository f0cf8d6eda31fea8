#pragma once

#include <memory>
#include <string>

#include "common/Session/SessionInfo.h"

namespace tarvo::SessionParts {

// The session's getters (Session::Info, the base of every delegate a part
// of the session calls) for a part of the session that stands in as the
// delegate of other parts: each getter is answered by the session itself.
// Any thread.
template <typename... Delegates>
class ForwardsInfo : public Delegates... {
 public:
  // `session` outlives the object.
  explicit ForwardsInfo(Session::Info& session) : info_(session) {}

  SessionSnapshot GetSessionSnapshot() override { return info_.GetSessionSnapshot(); }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return info_.GetWorkLoop(); }
  SSL::ContextPtr GetSSLContext() override { return info_.GetSSLContext(); }
  std::string GetNodeId() override { return info_.GetNodeId(); }
  std::string GetSessionName() override { return info_.GetSessionName(); }
  std::shared_ptr<Settings::User> GetUser() override { return info_.GetUser(); }

 private:
  Session::Info& info_;
};

}  // namespace tarvo::SessionParts

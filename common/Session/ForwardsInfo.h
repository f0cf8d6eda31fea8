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
  explicit ForwardsInfo(Session::Info& session) : session_(session) {}

  SessionSnapshot GetSessionSnapshot() override { return session_.GetSessionSnapshot(); }
  std::shared_ptr<Core::WorkLoop> GetWorkLoop() override { return session_.GetWorkLoop(); }
  SSL::ContextPtr GetSSLContext() override { return session_.GetSSLContext(); }
  std::string GetNodeId() override { return session_.GetNodeId(); }
  std::string GetSessionName() override { return session_.GetSessionName(); }
  std::shared_ptr<Settings::User> GetUser() override { return session_.GetUser(); }

 private:
  Session::Info& session_;
};

}  // namespace tarvo::SessionParts

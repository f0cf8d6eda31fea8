#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/Net/SSLContext.h"
#include "common/Session/Session.h"

namespace tarvo {
namespace Core {
struct WorkLoop;
}

// The session's account state at one moment, copied out by value.
struct SessionSnapshot {
  std::string node_id;    // "0" before the first sign-in
  std::string node_name;  // the stored node name, else the computer's name
  std::string server;     // the "server" of the last login answer
  std::string email;
  // The account's own nodes and the other accounts' nodes that invited it.
  std::vector<std::string> node_ids;
};

// The session's getters, the base of every delegate the session implements,
// so each part reaches them through its delegate. Any thread; shared results
// stay valid in the holder's hands after the session drops them.
class Session::Info {
 public:
  virtual SessionSnapshot GetSessionSnapshot() = 0;
  virtual std::shared_ptr<Core::WorkLoop> GetWorkLoop() = 0;
  // Empty before the identity has been set up.
  virtual SSL::ContextPtr GetSSLContext() = 0;
  virtual std::string GetNodeId() = 0;
  // The name under which the user record is saved.
  virtual std::string GetSessionName() = 0;
  virtual std::shared_ptr<Settings::User> GetUser() = 0;

 protected:
  virtual ~Info() = default;
};

}  // namespace tarvo

#pragma once

#include "common/Session/SessionInfo.h"

namespace tarvo {

// Chat between the nodes of a session. Launched at construction and again at
// every sign-in, when it announces every known chat anew.
class Session::ChatManager {
 public:
  // Implemented by the session.
  class Delegate : public Session::Info {};

  virtual ~ChatManager() = default;

  virtual bool Launch(Delegate* delegate) = 0;
  virtual void Terminate() = 0;
};

}  // namespace tarvo

#pragma once

#include <memory>

#include "common/JSON/Connection.h"

namespace tarvo::SessionParts {

// How a part of the session reaches the account server. Implemented by the
// session; any thread.
class MasterLink {
 public:
  virtual ~MasterLink() = default;
  // The account-server link the session holds now; empty when none.
  virtual std::shared_ptr<JSON::Connection> MasterConnection() = 0;
};

}  // namespace tarvo::SessionParts

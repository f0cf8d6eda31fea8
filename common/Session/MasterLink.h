#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "common/JSON/Connection.h"

namespace tarvo::SessionParts {

// How a part of the session reaches the account server through the link
// the session holds. Implemented by the session; any thread unless said.
class MasterLink {
 public:
  virtual ~MasterLink() = default;
  // The account-server link the session holds now; empty when none.
  virtual std::shared_ptr<JSON::Connection> MasterConnection() = 0;
  // Signed in to the account server.
  virtual bool IsActivated() = 0;
  // Sends `request` to the account server under a tag of the link's own, so
  // requests of several clients (and the session's) never collide; the
  // handlers get the answer with the request's own "cmd" and "tag" back.
  // False without a link or while not signed in.
  virtual bool RequestMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                             JSON::Connection::PacketHandler on_response,
                             JSON::Connection::ErrorHandler on_failure) = 0;
  // Answers the server's `command` with `code`, copying its "cid", else
  // "chid"; nothing without a link.
  virtual void RespondToMaster(const Json::Value& command, const std::string& code) = 0;
};

}  // namespace tarvo::SessionParts

#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "common/Session/Control.h"

namespace tarvo::JSON {
class Connection;
}

// The commands a desktop client sends on a session's control link, after
// enrolment. Each is matched by its exact "cmd", its fields are read and
// checked, the session does the work through its Control::Delegate, and the
// answer echoes the request's "cmd" and "tag" (as text) with "err". A command
// that matches no name is dropped without an answer. The commands only the
// account server can carry out are forwarded to it and its answer is relayed
// to the client that asked.
namespace tarvo::Control {

// One command of `client`, on the session loop. Nothing a client sends
// throws: a field of the wrong kind is refused with "bad_parameter".
void OnCommand(Session::Control::Delegate& session, const std::shared_ptr<JSON::Connection>& client,
               const std::string& cmd, const Json::Value& request);

}  // namespace tarvo::Control

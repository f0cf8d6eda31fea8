#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "common/JSON/Connection.h"

// Helpers shared by the owners of framed connections: requests and answers
// over a connection that may be missing, default handlers that log the
// outcome, JSON text and typed members with defaults. None of them throws.
namespace tarvo::JSON {

// Sends `request` (which must hold "cmd") without acknowledgement handler.
// Empty handlers become LogOkResponse / LogErrorResponse. False, with an
// error line, only when `connection` is empty; the request's own outcome
// reaches the handlers. `name` is the owner's word for the link ("Master").
bool SendRequest(const std::string& name, const std::shared_ptr<Connection>& connection, const Json::Value& request,
                 Connection::PacketHandler response_handler, Connection::ErrorHandler failure_handler);

// Sends a copy of `payload` with the request's "cmd" and "tag" and "err" set
// to `error` as one frame (not logged). False only when `connection` is
// empty.
bool SendResponse(const std::string& name, const std::shared_ptr<Connection>& connection, const Json::Value& request,
                  const std::string& error, const Json::Value& payload);

// The default handlers: a Debug line with the styled answer, an Error line
// with the error text.
void LogOkResponse(const std::string& name, const std::string& command, const Json::Value& answer);
void LogErrorResponse(const std::string& name, const std::string& command, const std::string& error);

// Compact JSON on one line, ending with one "\n".
std::string ToString(const Json::Value& value);
// Several indented lines, as written to the logs.
std::string ToStyledString(const Json::Value& value);
// True when `text` is one JSON text; comments are allowed.
bool Parse(const std::string& text, Json::Value& value);

// The member when it is a boolean (a string) of `object`, else `fallback`.
bool GetBool(const Json::Value& object, const char* name, bool fallback);
std::string GetString(const Json::Value& object, const char* name, const std::string& fallback);

// How a member such as "tag", "cmd" or "err" reads as text: "" for null,
// strings as they are, numbers and booleans as JSON text, arrays and objects
// as compact JSON text.
std::string StringForm(const Json::Value& value);
// StringForm of a member of `packet`; "" when `packet` is not an object.
std::string MemberText(const Json::Value& packet, const char* name);

// The memory a value takes, estimated from its members, texts and the
// fixed cost of each value.
size_t ApproximateBytes(const Json::Value& value);

}  // namespace tarvo::JSON

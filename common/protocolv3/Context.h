#pragma once

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

namespace tarvo::protocolv3::validate {

// The state of one validation run: the texts found so far and the path of
// the place being tested. One per ValidateMessage call, never shared.
struct Context {
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Records the current path, ": " and `text`.
  void AddError(const std::string& text);
  // True while nothing has been recorded anywhere in the message; the
  // validators use it to stop descending once the message is known bad.
  bool Ok() const;
  // Runs `step` with "/" + `name` appended to the path, restores the path
  // and returns Ok().
  bool Nest(const std::string& name, const std::function<void()>& step);

  std::vector<std::string> errors;
  std::string path;
};

// Reads the required non-empty text member `key` of a message ("cmd", "tag",
// "err") into `out`. False (with a text recorded) when it is missing, not a
// string or empty; `message` must be an object.
bool ReadMeta(const Json::Value& message, Context& context, const char* key, std::string& out);

// Record "<name> has wrong type: <code>" / "<name> is empty"; return Ok().
bool ReportWrongType(const std::string& name, const Json::Value& value, Context& context);
bool ReportEmpty(const std::string& name, Context& context);

}  // namespace tarvo::protocolv3::validate

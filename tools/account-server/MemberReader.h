#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace tarvo::AccountServer {

// Reads the members of one JSON object by their types, for input the server
// does not trust (node frames, control requests, the state file): a member
// present with another type never reaches a conversion that throws, it
// reads as the fallback and the first such member is kept as the error,
// naming it. A value that is no object reads as one without members (and
// is an error too when `required`).
class MemberReader {
 public:
  // `where` starts the error text ("accounts[2]"); may be empty.
  explicit MemberReader(const Json::Value& object, std::string where = {}, bool required = false);

  bool Has(const char* name) const;
  // The member, or null when missing.
  const Json::Value& Any(const char* name) const;
  std::string Text(const char* name, const std::string& fallback = {});
  bool Bool(const char* name, bool fallback);
  // An integral number in [lowest, highest]; any other number is an error.
  int64_t Integer(const char* name, int64_t fallback, int64_t lowest, int64_t highest);
  uint64_t Unsigned(const char* name, uint64_t fallback);
  // The member when it is an object (or array); an empty one when missing.
  const Json::Value& Object(const char* name);
  const Json::Value& Array(const char* name);
  // An error of the caller's own about member `name`.
  void Fail(const char* name, const char* what);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json::Value& object_;
  std::string where_;
  std::string error_;
};

}  // namespace tarvo::AccountServer

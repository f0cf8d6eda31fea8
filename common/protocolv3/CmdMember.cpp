/*
 * Holds the rules for a message's "cmd", "tag" and "err". Each reads its string through ReadMeta,
 * which records a missing, mistyped or empty one, and compares it only when that succeeded.
 */
#include "common/protocolv3/CmdMember.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "common/protocolv3/Texts.h"

namespace tarvo::protocolv3::validate {

Command::Command(std::string name) : name_(std::move(name)) {}

bool Command::Validate(const Json::Value& message, Context& context) const {
  std::string command;
  if (!ReadMeta(message, context, "cmd", command)) {
    return false;
  }
  if (command != name_) {
    texts::Record(context, texts::kWrongCommand, command);
  }
  return context.Ok();
}

// Unlike the other two rules, returns true for a good tag even when the context holds earlier
// faults.
bool Tag::Validate(const Json::Value& message, Context& context) const {
  std::string tag;
  return ReadMeta(message, context, "tag", tag);
}

Error::Error(std::set<std::string> valid, std::set<std::string> invalid)
    : valid_(std::move(valid)), invalid_(std::move(invalid)) {
  std::set<std::string> common;
  // Relies on both sets being sorted, as std::set is; {"A", "B"} and {"B"} share "B" and throw.
  std::set_intersection(valid_.begin(), valid_.end(), invalid_.begin(), invalid_.end(),
                        std::inserter(common, common.end()));
  if (!common.empty()) {
    throw std::invalid_argument("valid and invalid sets overlap");
  }
}

bool Error::Validate(const Json::Value& message, Context& context) const {
  std::string code;
  if (!ReadMeta(message, context, "err", code)) {
    return false;
  }
  if (!valid_.empty() && valid_.count(code) == 0) {
    texts::Record(context, texts::kNotInValidSet, code);
    // Returns here so that a code outside the valid set is recorded once, without the second test.
    return context.Ok();
  }
  if (invalid_.count(code) != 0) {
    texts::Record(context, texts::kInInvalidSet, code);
  }
  return context.Ok();
}

}  // namespace tarvo::protocolv3::validate

#pragma once

#include <string>

#include <json/value.h>

#include "common/protocolv3/Context.h"

namespace tarvo::protocolv3::validate {

// Values of the allowEmpty flag of strings, arrays and maps.
inline constexpr int kEmptyRefused = 0;
inline constexpr int kEmptyAllowed = 1;

// A rule for one JSON value. Validators are small immutable values, copied
// into the members, arrays and maps that use them.
class Type {
 public:
  virtual ~Type() = default;
  // Records a text in `context` for every fault of `value`, naming it
  // `name`, and returns context.Ok(): the state of the whole message, not
  // just of this value.
  virtual bool Validate(const std::string& name, const Json::Value& value, Context& context) const = 0;
};

}  // namespace tarvo::protocolv3::validate

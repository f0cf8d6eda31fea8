/*
 * Checks that a value is a JSON object and, unless allow_empty_ is nonzero, not an empty one; Map
 * runs this before visiting entries.
 */
#include "common/protocolv3/Map.h"

namespace tarvo::protocolv3::validate {

AnyMap::AnyMap(int allow_empty) : allow_empty_(allow_empty) {}

bool AnyMap::Validate(const std::string& name, const Json::Value& value, Context& context) const {
  if (!value.isObject()) {
    return ReportWrongType(name, value, context);
  }
  if (value.empty() && allow_empty_ == 0) {
    return ReportEmpty(name, context);
  }
  return context.Ok();
}

}  // namespace tarvo::protocolv3::validate

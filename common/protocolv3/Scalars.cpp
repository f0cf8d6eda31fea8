#include "common/protocolv3/Scalars.h"

#include <algorithm>

#include "common/protocolv3/Texts.h"

namespace tarvo::protocolv3::validate {
namespace {

// The full decimal text of an integral number, which may be as large as a
// 64-bit signed or unsigned integer.
std::string IntegralText(const Json::Value& value) {
  return value.isInt64() ? std::to_string(value.asInt64()) : std::to_string(value.asUInt64());
}

}  // namespace

Int::Int(boost::optional<int> minimum, boost::optional<int> maximum)
    : minimum_(minimum), maximum_(maximum) {}

bool Int::Validate(const std::string& name, const Json::Value& value, Context& context) const {
  if (!value.isIntegral()) {
    return ReportWrongType(name, value, context);
  }
  // jsoncpp throws when asked for an int it cannot hold; the message is
  // outside input, so that becomes a text like every other fault.
  if (!value.isInt()) {
    texts::Record(context, texts::kOutOfRange, name, IntegralText(value));
    return context.Ok();
  }
  const int number = value.asInt();
  if (minimum_ && number < *minimum_) {
    texts::Record(context, texts::kMinValue, name, number, *minimum_);
    return context.Ok();
  }
  if (maximum_ && number > *maximum_) {
    texts::Record(context, texts::kMaxValue, name, number, *maximum_);
  }
  return context.Ok();
}

String::String(int allow_empty) : allow_empty_(allow_empty) {}

bool String::Validate(const std::string& name, const Json::Value& value, Context& context) const {
  if (!value.isString()) {
    return ReportWrongType(name, value, context);
  }
  if (allow_empty_ == 0 && value.asString().empty()) {
    return ReportEmpty(name, context);
  }
  return context.Ok();
}

StringEnum::StringEnum(std::vector<std::string> values) : values_(std::move(values)) {}

bool StringEnum::Validate(const std::string& name, const Json::Value& value, Context& context) const {
  if (!value.isString()) {
    return ReportWrongType(name, value, context);
  }
  const std::string text = value.asString();
  if (std::find(values_.begin(), values_.end(), text) == values_.end()) {
    texts::Record(context, texts::kInvalidString, name, text);
  }
  return context.Ok();
}

IntEnum::IntEnum(std::vector<int> values) : values_(std::move(values)) {}

bool IntEnum::Validate(const std::string& name, const Json::Value& value, Context& context) const {
  if (!value.isIntegral()) {
    return ReportWrongType(name, value, context);
  }
  // A number beyond 32 bits equals none of the values; it is reported in
  // full instead of being converted, which jsoncpp refuses with a throw.
  if (!value.isInt()) {
    texts::Record(context, texts::kInvalidString, name, IntegralText(value));
    return context.Ok();
  }
  const int number = value.asInt();
  if (std::find(values_.begin(), values_.end(), number) == values_.end()) {
    texts::Record(context, texts::kInvalidInt, name, number);
  }
  return context.Ok();
}

bool Bool::Validate(const std::string& name, const Json::Value& value, Context& context) const {
  if (!value.isBool()) {
    return ReportWrongType(name, value, context);
  }
  return context.Ok();
}

}  // namespace tarvo::protocolv3::validate

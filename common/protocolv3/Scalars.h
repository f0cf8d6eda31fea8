#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "common/protocolv3/Type.h"

namespace tarvo::protocolv3::validate {

// An integral JSON number (3.0 counts, 3.5 does not) that fits a 32-bit
// signed integer and lies inside the inclusive bounds that are set.
class Int : public Type {
 public:
  explicit Int(boost::optional<int> minimum = boost::none, boost::optional<int> maximum = boost::none);
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override;

 private:
  boost::optional<int> minimum_;
  boost::optional<int> maximum_;
};

// A JSON string; the empty one only with kEmptyAllowed.
class String : public Type {
 public:
  explicit String(int allow_empty);
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override;

 private:
  int allow_empty_;
};

// A JSON string equal (case-sensitively) to one of `values`.
class StringEnum : public Type {
 public:
  explicit StringEnum(std::vector<std::string> values);
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override;

 private:
  std::vector<std::string> values_;
};

// An integral JSON number equal to one of `values`.
class IntEnum : public Type {
 public:
  explicit IntEnum(std::vector<int> values);
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override;

 private:
  std::vector<int> values_;
};

// true or false; numbers and strings are not booleans.
class Bool : public Type {
 public:
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override;
};

}  // namespace tarvo::protocolv3::validate

#pragma once

#include <string>
#include <utility>

#include "common/protocolv3/Type.h"

namespace tarvo::protocolv3::validate {

// A JSON object used as a dictionary, tested as a whole: its keys are free.
class AnyMap : public Type {
 public:
  explicit AnyMap(int allow_empty);
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override;

 private:
  int allow_empty_;
};

// A dictionary whose every value passes `element`. The entries are reported
// under the path component of the map's name, each named "key: " and its
// key, in ascending key order.
template <typename T>
class Map : public AnyMap {
 public:
  Map(T element, int allow_empty) : AnyMap(allow_empty), element_(std::move(element)) {}

  // The entries are visited only while the message has no fault yet.
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override {
    if (!AnyMap::Validate(name, value, context)) {
      return false;
    }
    return context.Nest(name, [&] {
      for (auto entry = value.begin(); entry != value.end(); ++entry) {
        element_.Validate("key: " + entry.name(), *entry, context);
      }
    });
  }

 private:
  T element_;
};

}  // namespace tarvo::protocolv3::validate

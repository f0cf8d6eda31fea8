#pragma once

#include <string>
#include <utility>

#include "common/protocolv3/Type.h"

namespace tarvo::protocolv3::validate {

// The size of an array that may hold any number of elements.
inline constexpr int kAnySize = -1;

// A JSON array, tested as a whole: emptiness and, unless kAnySize, its exact
// number of elements.
class AnyArray : public Type {
 public:
  AnyArray(int allow_empty, int size);
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override;

 private:
  int allow_empty_;
  int size_;
};

// A JSON array whose every element passes `element`. The elements are
// reported under the path component of the array's name, each named "#"
// and its index.
template <typename T>
class Array : public AnyArray {
 public:
  // Any number of elements; empty only with kEmptyAllowed.
  Array(T element, int allow_empty) : AnyArray(allow_empty, kAnySize), element_(std::move(element)) {}
  // Exactly `size` elements.
  Array(int size, T element) : AnyArray(size == 0 ? kEmptyAllowed : kEmptyRefused, size), element_(std::move(element)) {}

  // The elements are visited only while the message has no fault yet; then
  // every one is, whatever the earlier ones gave.
  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override {
    if (!AnyArray::Validate(name, value, context)) {
      return false;
    }
    return context.Nest(name, [&] {
      for (Json::ArrayIndex index = 0; index < value.size(); ++index) {
        element_.Validate("#" + std::to_string(index), value[index], context);
      }
    });
  }

 private:
  T element_;
};

}  // namespace tarvo::protocolv3::validate

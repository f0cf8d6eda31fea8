#pragma once

#include <utility>

#include <json/value.h>

#include "common/protocolv3/Context.h"

namespace tarvo::protocolv3::validate {

// Values of a member's flags.
inline constexpr int kRequired = 0;
inline constexpr int kOptional = 1;

// One member of a JSON object: its presence alone. `name` (used in texts)
// and `key` (looked up in the object) point at texts that outlive the
// member, in practice literals; they are neither copied nor freed.
class AnyMember {
 public:
  AnyMember(const char* name, const char* key, int flags);
  virtual ~AnyMember() = default;
  // Records "<name> is missing" when a required member is absent (a null
  // value counts as present); returns context.Ok(). `object` must be a JSON
  // object.
  virtual bool Validate(const Json::Value& object, Context& context) const;

 protected:
  // The member's value in `object`, null when absent.
  const Json::Value* Find(const Json::Value& object) const;

  const char* name_;
  const char* key_;
  int flags_;
};

// A member whose value, when present, must satisfy a validator of type T.
template <typename T>
class Member : public AnyMember {
 public:
  Member(const char* name, const char* key, T type, int flags)
      : AnyMember(name, key, flags), type_(std::move(type)) {}

  // Presence is always tested; the value only while the message has no
  // fault yet.
  bool Validate(const Json::Value& object, Context& context) const override {
    if (!AnyMember::Validate(object, context)) {
      return false;
    }
    const Json::Value* value = Find(object);
    if (value == nullptr) {
      return true;
    }
    return type_.Validate(name_, *value, context);
  }

 private:
  T type_;
};

}  // namespace tarvo::protocolv3::validate

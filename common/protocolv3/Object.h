#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/protocolv3/Member.h"
#include "common/protocolv3/Type.h"

namespace tarvo::protocolv3::validate {

// A non-empty JSON object whose declared members pass. Undeclared members
// are not looked at. Faults of the members are reported under the path
// component `name`, the object's own name, whatever holds the object.
// Copies share the member declarations, which never change once built.
class Object : public Type {
 public:
  explicit Object(std::string name);

  // Declares the next member: `type` validates its value, `flags` is
  // kRequired or kOptional. Returns *this so declarations chain.
  template <typename T>
  Object& Add(const char* name, const char* key, T type, int flags) {
    members_.push_back(boost::make_shared<Member<T>>(name, key, std::move(type), flags));
    return *this;
  }

  bool Validate(const std::string& name, const Json::Value& value, Context& context) const override;

 private:
  std::string name_;
  std::vector<boost::shared_ptr<const AnyMember>> members_;
};

}  // namespace tarvo::protocolv3::validate

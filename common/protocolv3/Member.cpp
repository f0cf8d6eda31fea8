/*
 * Looks up one member by its key in a JSON object and records a fault when a required one is
 * absent.
 */
#include "common/protocolv3/Member.h"

#include <string>

#include "common/protocolv3/Texts.h"

namespace tarvo::protocolv3::validate {

AnyMember::AnyMember(const char* name, const char* key, int flags)
    : name_(name), key_(key), flags_(flags) {}

bool AnyMember::Validate(const Json::Value& object, Context& context) const {
  if (Find(object) == nullptr && (flags_ & kOptional) == 0) {
    texts::Record(context, texts::kMissingMember, name_, key_);
  }
  // False may stem from an earlier member, since Ok() covers the whole message.
  return context.Ok();
}

const Json::Value* AnyMember::Find(const Json::Value& object) const {
  return object.find(key_, key_ + std::char_traits<char>::length(key_));
}

}  // namespace tarvo::protocolv3::validate

/*
 * Tests an array as a whole; the result is false as well when the context already held a fault.
 */
#include "common/protocolv3/Array.h"

#include "common/protocolv3/Texts.h"

namespace tarvo::protocolv3::validate {

AnyArray::AnyArray(int allow_empty, int size) : allow_empty_(allow_empty), size_(size) {}

bool AnyArray::Validate(const std::string& name, const Json::Value& value, Context& context) const {
  if (!value.isArray()) {
    return ReportWrongType(name, value, context);
  }
  if (value.empty() && allow_empty_ == 0) {
    return ReportEmpty(name, context);
  }
  // Permission to be empty does not waive the size: no elements against size 2 is a fault.
  if (size_ != kAnySize && static_cast<Json::ArrayIndex>(size_) != value.size()) {
    texts::Record(context, texts::kWrongSize, name, size_);
  }
  return context.Ok();
}

}  // namespace tarvo::protocolv3::validate

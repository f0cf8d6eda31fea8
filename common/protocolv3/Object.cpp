#include "common/protocolv3/Object.h"

#include "common/protocolv3/Texts.h"

namespace tarvo::protocolv3::validate {

Object::Object(std::string name) : name_(std::move(name)) {}

bool Object::Validate(const std::string& name, const Json::Value& value, Context& context) const {
  if (!value.isObject()) {
    return ReportWrongType(name, value, context);
  }
  // Even an object whose members are all optional must say something.
  if (value.empty()) {
    texts::Record(context, texts::kEmptyObject, name, name_);
    return context.Ok();
  }
  return context.Nest(name_, [&] {
    for (const auto& member : members_) {
      member->Validate(value, context);
    }
  });
}

}  // namespace tarvo::protocolv3::validate

/*
 * Keeps the faults of one validation together with the path at which each arose. Validators share
 * one context, so Ok speaks for everything checked so far, not just the last step.
 */
#include "common/protocolv3/Context.h"

#include "common/protocolv3/Texts.h"

namespace tarvo::protocolv3::validate {

void Context::AddError(const std::string& text) {
  errors.push_back(path + ": " + text);
}

bool Context::Ok() const {
  return errors.empty();
}

bool Context::Nest(const std::string& name, const std::function<void()>& step) {
  const std::string outer = path;
  // Inside the step, path "m" and name "list" give "m/list"; the saved path returns afterwards, so
  // siblings do not pile up.
  path += "/" + name;
  step();
  path = outer;
  return Ok();
}

bool ReadMeta(const Json::Value& message, Context& context, const char* key, std::string& out) {
  // Looks the key up without inserting it, as the message is const.
  const Json::Value* value = message.find(key, key + std::char_traits<char>::length(key));
  if (value == nullptr) {
    texts::Record(context, texts::kMissingMeta, key);
    return context.Ok();
  }
  if (!value->isString()) {
    return ReportWrongType(key, *value, context);
  }
  out = value->asString();
  if (out.empty()) {
    return ReportEmpty(key, context);
  }
  // Means that `out` is usable, whatever faults were recorded earlier.
  return true;
}

bool ReportWrongType(const std::string& name, const Json::Value& value, Context& context) {
  texts::Record(context, texts::kWrongType, name, static_cast<int>(value.type()));
  return context.Ok();
}

bool ReportEmpty(const std::string& name, Context& context) {
  texts::Record(context, texts::kEmpty, name);
  return context.Ok();
}

}  // namespace tarvo::protocolv3::validate

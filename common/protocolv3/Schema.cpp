#include "common/protocolv3/Schema.h"

#include "common/protocolv3/Texts.h"

namespace tarvo::protocolv3::validate {

Schema::Schema(std::string name, const char* command) : name(std::move(name)) {
  members.push_back(boost::make_shared<Command>(command));
  members.push_back(boost::make_shared<Tag>());
}

Schema& Schema::AddError(const std::set<std::string>& valid, const std::set<std::string>& invalid) {
  members.push_back(boost::make_shared<Error>(valid, invalid));
  return *this;
}

std::vector<std::string> ValidateMessage(const Schema& schema, const Json::Value& message) {
  Context context;
  context.Nest(schema.name, [&] {
    if (message.empty()) {
      context.AddError(texts::kEmptyMessage);
      return;
    }
    // Looking members up in a scalar or an array makes jsoncpp throw; a
    // peer can send one, so it is reported like any other fault.
    if (!message.isObject()) {
      ReportWrongType(texts::kMessage, message, context);
      return;
    }
    for (const auto& member : schema.members) {
      member->Validate(message, context);
    }
  });
  return context.errors;
}

}  // namespace tarvo::protocolv3::validate

/*
 * Wraps sending over a framed connection so that a missing one ends in an error line and false.
 * Both senders take the command's name through MemberText, which relies on StringForm, so a packet
 * without "cmd" still gives a log line. Requests without handlers of their own end in
 * LogOkResponse or LogErrorResponse. No state is kept between calls.
 */
#include "common/JSON/Helpers.h"

#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Codec.h"
#include "common/Core/Logging.h"

namespace tarvo::JSON {
namespace {

// Lets one format string serve named and unnamed links: "Master" gives "No Master connection", an
// empty name "No connection" with a single space.
const char* Spacer(const std::string& name, const char* separator) { return name.empty() ? "" : separator; }

}  // namespace

bool SendRequest(const std::string& name, const std::shared_ptr<Connection>& connection, const Json::Value& request,
                 Connection::PacketHandler response_handler, Connection::ErrorHandler failure_handler) {
  TARVO_LOGGER(logger);
  // Taken out of the request here because the default handlers may run after this function has
  // returned; they capture name and command by copy.
  const std::string command = MemberText(request, "cmd");
  if (!response_handler) {
    response_handler = [name, command](const Json::Value& answer) { LogOkResponse(name, command, answer); };
  }
  if (!failure_handler) {
    failure_handler = [name, command](const std::string& error, const Json::Value&) {
      LogErrorResponse(name, command, error);
    };
  }
  // Neither handler is called in this case, so false is the caller's only notice.
  if (!connection) {
    logger.Error("No %s%sconnection to send the command '%s' to.", name.c_str(), Spacer(name, " "), command.c_str());
    return false;
  }
  connection->SendRequest(request, std::move(response_handler), std::move(failure_handler));
  return true;
}

bool SendResponse(const std::string& name, const std::shared_ptr<Connection>& connection, const Json::Value& request,
                  const std::string& error, const Json::Value& payload) {
  TARVO_LOGGER(logger);
  // An array or scalar cannot take members by name, so such a payload is replaced by an empty
  // object. The assignments below follow the copy so that they win over payload members of the
  // same name.
  Json::Value answer = payload.isObject() ? payload : Json::Value(Json::objectValue);
  const bool request_is_object = request.isObject();
  // The const lookup gives null for a missing member, but fails on an array or scalar, hence the
  // object test.
  answer["cmd"] = request_is_object ? request["cmd"] : Json::Value();
  answer["tag"] = request_is_object ? request["tag"] : Json::Value();
  answer["err"] = error;
  if (!connection) {
    logger.Error("No %s%sconnection to send the answer to command '%s' to.", name.c_str(), Spacer(name, " "),
                 MemberText(request, "cmd").c_str());
    return false;
  }
  // Send's result is not passed on: true means there was a connection, not that the packet went
  // out.
  connection->Send(answer);
  return true;
}

void LogOkResponse(const std::string& name, const std::string& command, const Json::Value& answer) {
  TARVO_LOGGER(logger);
  logger.Debug("%s%s'%s' request completed successfuly. response: %s", name.c_str(), Spacer(name, "'s "),
               command.c_str(), ToStyledString(answer).c_str());
}

void LogErrorResponse(const std::string& name, const std::string& command, const std::string& error) {
  TARVO_LOGGER(logger);
  logger.Error("%s%s'%s' request failed with error: %s", name.c_str(), Spacer(name, "'s "), command.c_str(),
               error.c_str());
}

std::string ToString(const Json::Value& value) { return Core::JsonText::WriteCompact(value) + "\n"; }

std::string ToStyledString(const Json::Value& value) { return Core::JsonText::WriteStyled(value); }

bool Parse(const std::string& text, Json::Value& value) {
  return Core::JsonText::Read(text, value) == Core::JsonText::ReadResult::kRead;
}

bool GetBool(const Json::Value& object, const char* name, bool fallback) {
  if (!object.isObject()) return fallback;
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  return member && member->isBool() ? member->asBool() : fallback;
}

std::string GetString(const Json::Value& object, const char* name, const std::string& fallback) {
  if (!object.isObject()) return fallback;
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  return member && member->isString() ? member->asString() : fallback;
}

std::string StringForm(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "";
    case Json::arrayValue:
    case Json::objectValue:
      return Core::JsonText::WriteCompact(value);
    // asString converts numbers and booleans but throws for arrays and objects, which are
    // therefore written out above.
    default:
      return value.asString();
  }
}

std::string MemberText(const Json::Value& packet, const char* name) {
  if (!packet.isObject()) return "";
  const Json::Value* member = packet.find(name, name + std::char_traits<char>::length(name));
  return member ? StringForm(*member) : "";
}

// Recurses through the value, adding the fixed cost once per value. For {"ab":"xyz"} the sum is
// kDecodedValueBytes for the object, 2 for the name, then kDecodedValueBytes + 3 for the string.
size_t ApproximateBytes(const Json::Value& value) {
  size_t bytes = kDecodedValueBytes;
  const char* begin = nullptr;
  const char* end = nullptr;
  switch (value.type()) {
    case Json::stringValue:
      if (value.getString(&begin, &end)) bytes += static_cast<size_t>(end - begin);
      break;
    case Json::objectValue:
      // Names are measured where they lie, and the end is asked for once: a
      // name copied out and an end walked to anew for every member took
      // longer than the sum itself, on every large body received.
      for (auto member = value.begin(), last = value.end(); member != last; ++member) {
        begin = member.memberName(&end);
        bytes += static_cast<size_t>(end - begin) + ApproximateBytes(*member);
      }
      break;
    case Json::arrayValue:
      for (auto element = value.begin(), last = value.end(); element != last; ++element) {
        bytes += ApproximateBytes(*element);
      }
      break;
    default:
      break;
  }
  return bytes;
}

}  // namespace tarvo::JSON

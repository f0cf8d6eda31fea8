/*
 * Turns chat messages into length-prefixed frames and writes them to a transport. A helper for
 * each command builds a JSON object and passes it to Channel_SendJson, which has ChatFrame::Make
 * lay out the bytes and hands them over in one Send call. Nothing is kept between calls: tags,
 * message ids and the transport come from the caller, and a false result is the only sign that a
 * message did not go out whole.
 */
#include "common/Session/Chat/ChatFrames.h"

#include <new>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Net/Transport.h"

namespace tarvo {
namespace ChatFrame {
namespace {

// Shifting keeps the byte order the same on any host: 43 is written as 2b 00 00 00.
void PutU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

Header ReadHeader(const uint8_t* data) { return Header{GetU32(data), GetU32(data + 4)}; }

std::vector<uint8_t> Make(const Json::Value& message) {
  const std::string text = Core::JsonText::WriteCompact(message) + "\n";
  // The data-type byte in front and the zero byte behind count as body too, so the text with its
  // line feed may hold at most 1,048,574 bytes.
  if (text.size() + 2 > kMaxBodySize) return {};
  std::vector<uint8_t> frame(text.size() + kHeaderSize + 2);
  PutU32(frame.data(), kChatType);
  // The size leaves out the 8 header bytes: a text of 41 bytes gives a body of 43 in a frame of
  // 51.
  PutU32(frame.data() + 4, static_cast<uint32_t>(text.size() + 2));
  frame[kHeaderSize] = kJsonData;
  text.copy(reinterpret_cast<char*>(frame.data() + kHeaderSize + 1), text.size());
  frame.back() = 0;
  return frame;
}

}  // namespace ChatFrame

bool Channel_SendJson(const std::shared_ptr<IO::Transport>& transport, const Json::Value& message) {
  TARVO_LOGGER(logger);
  std::vector<uint8_t> frame;
  try {
    frame = ChatFrame::Make(message);
  } catch (const std::bad_alloc&) {
    logger.Warning("Failed to send JSON packet: malloc error");
    return false;
  }
  if (frame.empty()) {
    logger.Warning("Failed to send JSON packet: it is over %u bytes", ChatFrame::kMaxBodySize);
    return false;
  }
  // The message may hold chat text: never above Debug.
  logger.Debug("Sending packet over chat channel: %s", Core::JsonText::WriteStyled(message).c_str());
  const int sent = transport ? transport->Send(frame.data(), frame.size()) : -1;
  // A missing transport counts as -1. The sign is tested first because the cast would turn it into
  // a huge size. A short write is a failure as well, and the rest is not sent here.
  if (sent < 0 || static_cast<size_t>(sent) != frame.size()) {
    logger.Warning("Failed to properly send JSON packet: %d bytes sent (of %d).", sent, static_cast<int>(frame.size()));
    return false;
  }
  return true;
}

bool Channel_SendHelloRequest(const std::shared_ptr<IO::Transport>& transport, const std::string& tag) {
  Json::Value hello(Json::objectValue);
  hello["cmd"] = "chat_hello";
  if (!tag.empty()) hello["tag"] = tag;
  hello["proto"] = 1;
  hello["supported"] = Json::Value(Json::arrayValue);
  return Channel_SendJson(transport, hello);
}

bool Channel_SendHelloResponse(const std::shared_ptr<IO::Transport>& transport, const Json::Value& request,
                               const std::string& err) {
  Json::Value answer(Json::objectValue);
  answer["cmd"] = "chat_hello";
  // The object test has to come first, since JsonCpp rejects a member lookup on a value such as a
  // string or an array.
  if (request.isObject() && request.isMember("tag")) answer["tag"] = request["tag"];
  answer["err"] = err;
  return Channel_SendJson(transport, answer);
}

Json::Value MakeChatMsg(const std::string& tag, const std::string& from_node_id, const std::string& to_node_id,
                        const std::string& message_id, const std::string& text) {
  Json::Value message(Json::objectValue);
  message["cmd"] = "chat_msg";
  message["tag"] = tag;
  message["from"]["nid"] = from_node_id;
  message["to"]["nid"] = to_node_id;
  message["mid"] = message_id;
  message["body"]["text"] = text;
  return message;
}

bool Channel_SendChatMsg(const std::shared_ptr<IO::Transport>& transport, const std::string& tag,
                         const std::string& from_node_id, const std::string& to_node_id,
                         const std::string& message_id, const std::string& text) {
  return Channel_SendJson(transport, MakeChatMsg(tag, from_node_id, to_node_id, message_id, text));
}

bool Channel_SendAck(const std::shared_ptr<IO::Transport>& transport, const std::string& tag,
                     const std::string& message_id, const std::string& status) {
  Json::Value ack(Json::objectValue);
  ack["cmd"] = "chat_ack";
  if (!tag.empty()) ack["tag"] = tag;
  ack["mid"] = message_id;
  ack["st"] = status;
  return Channel_SendJson(transport, ack);
}

}  // namespace tarvo

#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {
namespace IO {
class Transport;
}

// The frames of a chat channel: an 8-byte header (type, body size; both
// unsigned 32-bit little-endian) and the body. A chat frame has type 8 and
// a body of one data-type byte (0: JSON), the message as compact JSON text
// ending with a line feed, and one 0x00 byte.
namespace ChatFrame {

constexpr uint32_t kChatType = 8;
constexpr size_t kHeaderSize = 8;
constexpr uint8_t kJsonData = 0;
// The largest body a chat end reads or sends. The header's size is the
// peer's word, read before anything else: the body is only asked for (and
// its buffer allocated) when it is within this bound. A megabyte is far
// beyond any typed message and small enough that every channel reading at
// once stays cheap; the transport's delimited reads stop at the same size.
constexpr uint32_t kMaxBodySize = 1u << 20;

struct Header {
  uint32_t type = 0;
  uint32_t body_size = 0;
};

// The header at `data` (kHeaderSize bytes).
Header ReadHeader(const uint8_t* data);
// The whole frame of `message`; empty when its body would exceed
// kMaxBodySize.
std::vector<uint8_t> Make(const Json::Value& message);

}  // namespace ChatFrame

// Frames and sends one message (synchronously); true when the whole frame
// was written. Never call on the transport's own send loop.
bool Channel_SendJson(const std::shared_ptr<IO::Transport>& transport, const Json::Value& message);
// "chat_hello" {"tag" unless empty, "proto": 1, "supported": []}.
bool Channel_SendHelloRequest(const std::shared_ptr<IO::Transport>& transport, const std::string& tag);
// "chat_hello" {"tag" copied from `request` when it has one, "err"}.
bool Channel_SendHelloResponse(const std::shared_ptr<IO::Transport>& transport, const Json::Value& request,
                               const std::string& err);
// "chat_msg" {"tag", "from": {"nid"}, "to": {"nid"}, "mid", "body": {"text"}}.
bool Channel_SendChatMsg(const std::shared_ptr<IO::Transport>& transport, const std::string& tag,
                         const std::string& from_node_id, const std::string& to_node_id,
                         const std::string& message_id, const std::string& text);
// "chat_ack" {"tag" unless empty, "mid", "st"}.
bool Channel_SendAck(const std::shared_ptr<IO::Transport>& transport, const std::string& tag,
                     const std::string& message_id, const std::string& status);

// The "chat_msg" message as Channel_SendChatMsg sends it.
Json::Value MakeChatMsg(const std::string& tag, const std::string& from_node_id, const std::string& to_node_id,
                        const std::string& message_id, const std::string& text);

}  // namespace tarvo

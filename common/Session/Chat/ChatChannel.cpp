/*
 * Runs the life of one chat channel, from a new transport to its loss. Channel_HasEstablished
 * installs the transport, starts the reading and sends this side's hello; header and body
 * callbacks then alternate, and each decoded message goes to the handler for its command. A
 * handler returning false stops the reading. The channel is ready once both hellos have succeeded,
 * and own messages without a status are then sent. lock_ guards channel and history, and sending
 * happens outside it.
 */
#include <utility>
#include <vector>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Logging.h"
#include "common/JSON/Helpers.h"
#include "common/Net/Transport.h"
#include "common/Session/Chat/ChatFrames.h"
#include "common/Session/Chat/ChatManagerImpl.h"

// A chat channel: taking it over, reading its frames one at a time, the
// handshake and the messages and acknowledgements it carries.
namespace tarvo {
namespace {

// A member the peer sends as text. Scalars read as their JSON text; arrays
// and objects read as nothing, which makes the message invalid.
std::string Text(const Json::Value& value) {
  if (value.isArray() || value.isObject()) return {};
  return JSON::StringForm(value);
}

// Whether a hello request offers protocol 1: "proto" 1, or an array
// holding 1 before any element that is not an integer.
bool OffersProtocol(const std::string& nid, const Json::Value& request) {
  TARVO_LOGGER(logger);
  if (!request.isMember("proto")) return false;
  const Json::Value& proto = request["proto"];
  // A number or a list is accepted: 1, [2, 1] and [1, "x"] offer the protocol, while 2, [] and
  // ["x", 1] do not, because the scan stops at the first element that decides.
  if (proto.isInt()) return proto.asInt() == 1;
  if (proto.isArray()) {
    for (const Json::Value& element : proto) {
      if (!element.isInt()) {
        logger.Warning("chat_hello from node %s has wrong format.", nid.c_str());
        return false;
      }
      if (element.asInt() == 1) return true;
    }
    return false;
  }
  logger.Warning("chat_hello from node %s has wrong format.", nid.c_str());
  return false;
}

}  // namespace

// Makes `transport` the chat's current channel and begins the handshake; false when there is no
// transport or its first read cannot be started.
bool ChatManagerImpl::Channel_HasEstablished(const std::string& nid, std::shared_ptr<IO::Transport> transport) {
  TARVO_LOGGER(logger);
  if (!transport) return false;
  logger.Info("Chat channel with node %s is established.", nid.c_str());
  const std::string local_nid = GetLocalNodeId();
  const ChatPtr chat = FindOrCreateChat(nid);
  Transport previous;
  std::string tag;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Channel& channel = chat->channel;
    // The old transport is moved out under the lock but terminated after it is released, so a
    // callback that leads to Channel_HasBroken could still take this non-recursive lock.
    previous = std::move(channel.transport);
    channel.transport = transport;
    channel.state = kHandshake;
    // Hello results belong to one transport; left over from the previous one, they could make the
    // new channel ready without a handshake.
    channel.peer_hello_accepted = channel.own_hello_ok = false;
    // With local node 17, peer 20 and a clock value of 1000 the prefix is "17-20-1000-". It is set
    // before NextTag is called, so the hello's tag already belongs to this channel.
    channel.tag_prefix = local_nid + "-" + nid + "-" + std::to_string(clock_->Now()) + "-";
    tag = chat->NextTag();
  }
  if (previous && previous != transport && previous->IsOpen()) previous->Terminate();
  // Reading starts before the hello goes out, so the peer's answer finds a reader waiting.
  if (!Channel_RecvNextHeader(nid, transport)) {
    Channel_HasBroken(nid, transport, true);
    return false;
  }
  UpdateChat(chat);
  Channel_SendHelloRequest(transport, tag);
  return true;
}

void ChatManagerImpl::Channel_HasBroken(const std::string& nid, const Transport& transport, bool terminate) {
  TARVO_LOGGER(logger);
  const ChatPtr chat = FindChat(nid);
  if (!chat) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Channel& channel = chat->channel;
    // A replaced transport may report its end after a new one took over; the comparison keeps that
    // late report from tearing down the current channel.
    if (channel.transport == transport) {
      channel.transport.reset();
      channel.state = kNoChannel;
      channel.peer_hello_accepted = channel.own_hello_ok = false;
    }
    logger.Debug("channel state=%d", channel.state);
  }
  // Applies to the transport passed in, whether or not it is still the current one.
  if (terminate) transport->Terminate();
  UpdateChat(chat);
  ScheduleCheckStatus(nid, 3);
}

// Sends this node's messages that have no status yet, in history order; false when the chat is
// gone or the channel is not ready.
bool ChatManagerImpl::Channel_ResendPending(const std::string& nid) {
  const std::string local_nid = GetLocalNodeId();
  const ChatPtr chat = FindChat(nid);
  if (!chat) return false;
  std::vector<std::pair<std::string, std::shared_ptr<chat::Message>>> pending;
  Transport channel;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!chat->IsReady()) return false;
    for (const auto& message : chat->history.messages()) {
      // An empty `st` marks a message the peer has not acknowledged; Channel_OnAckMessage fills it
      // in, which takes the message out of later rounds.
      if (message->mine && message->st.empty()) pending.emplace_back(chat->NextTag(), message);
    }
    channel = chat->channel.transport;
  }
  for (const auto& [tag, message] : pending) {
    // After a failed send the remaining messages are left alone. Their status is still empty, so
    // the next completed handshake collects them again.
    if (!Channel_SendChatMsg(channel, tag, local_nid, nid, message->id, message->text)) break;
  }
  return true;
}

// --- Reading --------------------------------------------------------------

bool ChatManagerImpl::Channel_RecvNextHeader(const std::string& nid, const Transport& transport) {
  // The callback holds the manager weakly, so a pending read does not keep it alive, but it holds
  // the transport itself, which Channel_HasBroken needs for its comparison.
  return transport->RecvExact(ChatFrame::kHeaderSize,
                              [weak = Weak(), nid, transport](const uint8_t* data, size_t size, int error) {
                                if (auto self = weak.lock()) self->Channel_RecvHeader(nid, transport, data, size, error);
                              });
}

void ChatManagerImpl::Channel_RecvHeader(const std::string& nid, const Transport& transport, const uint8_t* data,
                                         size_t size, int error) {
  TARVO_LOGGER(logger);
  // An error or an empty read means that the stream has ended, so the channel is dropped without
  // terminating the transport.
  if (error != 0 || size == 0) {
    logger.Info("Chat channel with node %s is broken.", nid.c_str());
    return Channel_HasBroken(nid, transport, false);
  }
  if (size != ChatFrame::kHeaderSize) {
    logger.Warning("Wrong data received from node %s. Let's restart the channel.", nid.c_str());
    return Channel_HasBroken(nid, transport, true);
  }
  const ChatFrame::Header header = ChatFrame::ReadHeader(data);
  // A frame of an unknown type still has its body read and then dropped; otherwise the next header
  // would be taken from the middle of that body.
  const bool known = header.type == ChatFrame::kChatType;
  logger.Trace("expecting %u bytes of body from node %s. (%s packet)", header.body_size, nid.c_str(),
               known ? "known" : "unknown");
  // The size is the peer's word: nothing is allocated for a body over the
  // bound, and a stream whose framing cannot be trusted is not read on.
  if (header.body_size > ChatFrame::kMaxBodySize) {
    logger.Warning("Frame of %u bytes from node %s is over the bound of %u bytes. Let's restart the channel.",
                   header.body_size, nid.c_str(), ChatFrame::kMaxBodySize);
    return Channel_HasBroken(nid, transport, true);
  }
  // An empty body is treated as the end of the channel. Channel_DecodeDataPacket relies on at
  // least one byte, because it reads the data type from data[0].
  if (header.body_size == 0) {
    logger.Info("Chat channel with node %s is broken.", nid.c_str());
    return Channel_HasBroken(nid, transport, false);
  }
  const bool asked = transport->RecvExact(
      header.body_size, [weak = Weak(), nid, transport, known](const uint8_t* body, size_t count, int failure) {
        if (auto self = weak.lock()) self->Channel_RecvDataEx(nid, transport, body, count, failure, known);
      });
  if (!asked) {
    logger.Info("unable to recv data, perhaps we're terminated.");
    Channel_HasBroken(nid, transport, false);
  }
}

void ChatManagerImpl::Channel_RecvDataEx(const std::string& nid, const Transport& transport, const uint8_t* data,
                                         size_t size, int error, bool known) {
  TARVO_LOGGER(logger);
  if (error != 0 || size == 0) {
    logger.Info("Chat channel with node %s is broken.", nid.c_str());
    return Channel_HasBroken(nid, transport, false);
  }
  // False ends the reading without breaking the channel here, for example after a refused hello or
  // when a newer transport has taken over.
  if (known && !Channel_DecodeDataPacket(nid, transport, data, size)) return;
  // The next header is requested after the frame has been handled, so the messages of a channel
  // are processed one at a time and in order.
  if (!Channel_RecvNextHeader(nid, transport)) {
    logger.Info("Chat channel with node %s is broken.", nid.c_str());
    Channel_HasBroken(nid, transport, false);
  }
}

// Returns whether to go on reading. Frames that cannot be understood give true: the framing is
// intact, so they are skipped and the channel lives on.
bool ChatManagerImpl::Channel_DecodeDataPacket(const std::string& nid, const Transport& transport,
                                               const uint8_t* data, size_t size) {
  TARVO_LOGGER(logger);
  if (data[0] != ChatFrame::kJsonData) {
    logger.Warning("ignored unsupported data type %x from node %s", data[0], nid.c_str());
    return true;
  }
  Json::Value message;
  const char* text = reinterpret_cast<const char*>(data + 1);
  // The first byte is the data type and the JSON text is the rest: a body of 11 bytes carries 10
  // bytes of text.
  if (Core::JsonText::Read(text, text + (size - 1), message) != Core::JsonText::ReadResult::kRead) {
    logger.Warning("failed to parse JSON from node %s", nid.c_str());
    return true;
  }
  if (!message.isObject()) {
    logger.Warning("received JSON is not JSON object (from node %s)", nid.c_str());
    return true;
  }
  const std::string cmd = Text(message["cmd"]);
  if (cmd == "chat_hello") return Channel_OnHello(nid, transport, message);
  if (cmd == "chat_msg") return Channel_OnChatMessage(nid, transport, message);
  if (cmd == "chat_ack") return Channel_OnAckMessage(nid, transport, message);
  logger.Warning("received unknown command %s from node %s", cmd.c_str(), nid.c_str());
  return true;
}

// --- Handshake ------------------------------------------------------------

bool ChatManagerImpl::Channel_OnHello(const std::string& nid, const Transport& transport, const Json::Value& message) {
  TARVO_LOGGER(logger);
  logger.Debug("chat hello received from %s:\n%s", nid.c_str(), Core::JsonText::WriteStyled(message).c_str());
  // Both directions use the same command; a member "err" is what makes a message the answer to
  // this side's hello.
  if (message.isMember("err")) return Channel_OnHelloResponse(nid, transport, Text(message["err"]));
  return Channel_OnHelloRequest(nid, transport, message);
}

// Records one half of the handshake: `peer_request` picks the peer's hello, otherwise it is the
// answer to ours. True means that the result was recorded, even a refusal, so callers check `ok`
// as well.
bool ChatManagerImpl::Channel_SetHelloResult(const std::string& nid, const Transport& transport, bool peer_request,
                                             bool ok) {
  TARVO_LOGGER(logger);
  const ChatPtr chat = FindChat(nid);
  if (!chat) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    Channel& channel = chat->channel;
    if (channel.transport != transport) return false;  // an older channel still being read
    if (ok) {
      (peer_request ? channel.peer_hello_accepted : channel.own_hello_ok) = true;
      // The halves may come in either order, and the second one makes the channel ready. The check
      // on the state keeps a channel already marked kWrongProto from becoming ready through a
      // later success.
      if (channel.peer_hello_accepted && channel.own_hello_ok && channel.state == kHandshake) channel.state = kReady;
    } else {
      logger.Debug("wrong proto");
      channel.state = kWrongProto;
    }
  }
  UpdateChat(chat);
  return true;
}

bool ChatManagerImpl::Channel_OnHelloRequest(const std::string& nid, const Transport& transport,
                                             const Json::Value& message) {
  TARVO_LOGGER(logger);
  const bool supported = OffersProtocol(nid, message);
  if (!supported) {
    logger.Warning("chat_hello from node %s - we don't support its protocol.", nid.c_str());
    // The refusal is sent before the state changes, and the false returned below then stops the
    // reading.
    Channel_SendHelloResponse(transport, message, "not_supported");
  }
  if (!Channel_SetHelloResult(nid, transport, true, supported) || !supported) return false;
  // Acceptance is confirmed only after the result was recorded, so a transport that has been
  // replaced gets no "OK".
  Channel_SendHelloResponse(transport, message, "OK");
  const ChatPtr chat = FindChat(nid);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // When our own hello is still unanswered the handshake is half done; reading goes on, and
    // Channel_OnHelloResponse finishes it.
    if (!chat->IsReady()) return true;
  }
  logger.Debug("chat hadshake with node %s complete.", nid.c_str());
  return Channel_ResendPending(nid);
}

bool ChatManagerImpl::Channel_OnHelloResponse(const std::string& nid, const Transport& transport,
                                              const std::string& err) {
  TARVO_LOGGER(logger);
  const bool ok = err == "OK";
  if (!ok) logger.Warning("chat hadnshake with node %s is not ok (%s).", nid.c_str(), err.c_str());
  if (!Channel_SetHelloResult(nid, transport, false, ok) || !ok) return false;
  const ChatPtr chat = FindChat(nid);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The mirror case: our hello was accepted but the peer's has not come yet, so
    // Channel_OnHelloRequest will complete the handshake.
    if (!chat->IsReady()) return true;
  }
  logger.Debug("chat hadshake with node %s complete.", nid.c_str());
  return Channel_ResendPending(nid);
}

// --- Messages -------------------------------------------------------------

bool ChatManagerImpl::Channel_OnChatMessage(const std::string& nid, const Transport& transport,
                                            const Json::Value& message) {
  TARVO_LOGGER(logger);
  const std::string mid = Text(message["mid"]);
  const Json::Value& body = message["body"];
  const std::string text = body.isObject() ? Text(body["text"]) : std::string();
  // Both an id and a text are required. An invalid message is dropped without an acknowledgement,
  // but the channel stays open.
  if (mid.empty() || text.empty()) {
    logger.Warning("Got invalid message from node %s", nid.c_str());
    return true;
  }
  const ChatPtr chat = FindChat(nid);
  if (!chat) {
    logger.Error("Chat with node %s was lost.", nid.c_str());
    return false;
  }
  auto received = std::make_shared<chat::Message>();
  received->id = mid;
  // The time is this node's clock at arrival, not a value sent by the peer.
  received->time = clock_->Now();
  received->text = text;
  std::string tag;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A message the history refuses is neither acknowledged nor posted, and reading continues.
    if (!chat->history.Add(received)) {
      logger.Warning("Failed to add message %s from node %s.", mid.c_str(), nid.c_str());
      return true;
    }
    tag = chat->NextTag();
  }
  // Sent between two locked sections, so a slow send does not hold up other users of lock_.
  const bool acknowledged = Channel_SendAck(transport, tag, mid, "recv");
  std::lock_guard<std::mutex> hold(lock_);
  // The status records that the acknowledgement went out; if the send failed it stays unset, yet
  // the message is posted all the same.
  if (acknowledged) received->st = "recv";
  PostChatMessage_Locked(nid, *received);
  return true;
}

bool ChatManagerImpl::Channel_OnAckMessage(const std::string& nid, const Transport&, const Json::Value& message) {
  TARVO_LOGGER(logger);
  const std::string mid = Text(message["mid"]);
  const std::string st = Text(message["st"]);
  if (mid.empty() || st.empty()) {
    logger.Warning("Got invalid message ack from node %s", nid.c_str());
    return true;
  }
  const ChatPtr chat = FindChat(nid);
  if (!chat) {
    logger.Error("Chat with node %s was lost.", nid.c_str());
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  const auto acknowledged = chat->history.Find(mid);
  // An unknown id or a repeated status changes nothing, so a duplicate acknowledgement is not
  // posted a second time.
  if (!acknowledged || acknowledged->st == st) return true;
  acknowledged->st = st;
  PostChatMessage_Locked(nid, *acknowledged);
  return true;
}

}  // namespace tarvo

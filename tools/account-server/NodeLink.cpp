/*
 * Turns packets into framed bytes and carries them over one node's link. Incoming packets pass
 * from the connection to the handler given to Start; outgoing frames go to the transport, with a
 * shared count of the bytes not yet written. Answers are matched by tag: ExpectAnswer stores a
 * handler, TakeAnswer removes it and runs it. Start must come before sending, matching or Close,
 * as it sets the loop which those methods check they run on.
 */
#include "tools/account-server/NodeLink.h"

#include <zlib.h>

#include "common/JSON/Codec.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Converters.h"
#include "common/JSON/Frame.h"
#include "common/JSON/Helpers.h"
#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "common/Net/Transport.h"
#include "tools/account-server/Bounds.h"

namespace tarvo::AccountServer {
namespace {

// Any type byte but 3 and 4 marks a JSON text body.
constexpr uint8_t kJsonTextType = 1;

// The length field counts the type byte and the body but not itself: a body of 10 bytes is
// announced as 11.
std::vector<uint8_t> WithHead(uint8_t type, const uint8_t* body, size_t length) {
  std::vector<uint8_t> frame(JSON::Frame::kHeadSize + length);
  JSON::Frame::WriteLength(static_cast<uint32_t>(length + 1), frame.data());
  frame[JSON::Frame::kLengthSize] = type;
  std::copy(body, body + length, frame.begin() + JSON::Frame::kHeadSize);
  return frame;
}

}  // namespace

std::vector<uint8_t> EncodeFrame(const Json::Value& packet, AccountServer::Encoding encoding) {
  switch (encoding) {
    case AccountServer::Encoding::kCbor:
      return JSON::Frame::Build(packet);
    case AccountServer::Encoding::kJson: {
      std::string text = JSON::ToString(packet);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      return WithHead(kJsonTextType, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    case AccountServer::Encoding::kZbor: {
      std::vector<uint8_t> cbor;
      CborEncoder(packet, cbor);
      // The worst-case size gives compress2 enough room. It then sets `length` to the real size,
      // and only that many bytes are framed.
      uLongf length = compressBound(static_cast<uLong>(cbor.size()));
      std::vector<uint8_t> compressed(length);
      if (compress2(compressed.data(), &length, cbor.data(), static_cast<uLong>(cbor.size()), Z_DEFAULT_COMPRESSION) !=
          Z_OK) {
        // A failed compression falls back to the frame kCbor would give, so the packet still goes
        // out.
        return JSON::Frame::Build(packet);
      }
      return WithHead(kPayloadZbor, compressed.data(), length);
    }
  }
  return JSON::Frame::Build(packet);
}

NodeLink::NodeLink(std::shared_ptr<IO::Transport> transport, std::string nid, int32_t serial, std::string peer_host)
    : transport_(std::move(transport)), nid_(std::move(nid)), serial_(serial), peer_host_(std::move(peer_host)) {
  connection_ = JSON::Connection::Create(transport_, "node " + nid_, "as-");
}

NodeLink::~NodeLink() {
  if (connection_) connection_->Close();
}

void NodeLink::Start(const std::shared_ptr<Core::WorkLoop>& loop, MessageHandler on_message,
                     FailureHandler on_failure) {
  loop_ = loop;
  on_failure_ = on_failure;
  // The link owns the connection, so a strong pointer held in the connection's callbacks would
  // keep the link alive.
  std::weak_ptr<NodeLink> weak = weak_from_this();
  connection_->Launch(
      [weak, on_message](const std::string&, const std::string&, const Json::Value& packet) {
        if (auto self = weak.lock()) on_message(self, packet);
      },
      [weak, on_failure](const boost::system::error_code&) {
        if (auto self = weak.lock()) on_failure(self);
      },
      loop);
}

bool NodeLink::SendFrame(const std::vector<uint8_t>& frame) {
  TARVO_CHECK_ON_LOOP(loop_);
  if (closed_ || overflowed_) return false;
  std::weak_ptr<NodeLink> weak = weak_from_this();
  std::weak_ptr<Core::WorkLoop> loop = loop_;
  FailureHandler on_failure = on_failure_;
  // May run from the transport's completion after the link has gone, so it holds copies and weak
  // pointers only and posts the handler to the loop.
  const auto fail = [weak, loop, on_failure] {
    if (!on_failure) return;
    if (auto work_loop = loop.lock()) {
      work_loop->Post([weak, on_failure] {
        if (auto self = weak.lock()) on_failure(self);
      });
    }
  };
  if (*queued_bytes_ + frame.size() > Bounds::kMaxQueuedBytes) {
    TARVO_LOGGER(logger);
    logger.Warning("Node %s does not read: %zu bytes are queued to it; dropping its link.", nid_.c_str(),
                   queued_bytes_->load());
    overflowed_ = true;
    fail();  // later: the caller may be walking the links
    return false;
  }
  const size_t size = frame.size();
  // The completion shares the counter, so it can count down after the link is destroyed. The size
  // is added before Send, because a completion that ran first would wrap the unsigned count.
  std::shared_ptr<std::atomic<size_t>> queued = queued_bytes_;
  *queued += size;
  // A node that stops reading fails its own link, never the server's loop.
  const bool sent = transport_->Send(frame.data(), size, [queued, size, fail](size_t, int error) {
    *queued -= size;
    if (error != 0) fail();
  });
  // A refused frame is taken off here, which relies on Send not calling the completion when it
  // returns false.
  if (!sent) *queued -= size;
  return sent;
}

void NodeLink::ExpectAnswer(const std::string& tag, AnswerHandler handler) {
  TARVO_CHECK_ON_LOOP(loop_);
  // A second handler for the same tag replaces the first, which is then not called.
  pending_[tag] = std::move(handler);
}

bool NodeLink::TakeAnswer(const Json::Value& packet) {
  TARVO_CHECK_ON_LOOP(loop_);
  if (!packet.isMember("err")) return false;
  const auto found = pending_.find(JSON::MemberText(packet, "tag"));
  if (found == pending_.end()) return false;
  // Moved out and erased before the call, so the handler may send a new request or close the link
  // without touching an entry in use.
  AnswerHandler handler = std::move(found->second);
  pending_.erase(found);
  if (handler) handler(packet);
  return true;
}

void NodeLink::Close() {
  TARVO_CHECK_ON_LOOP(loop_);
  if (closed_) return;
  closed_ = true;
  // Handlers still waiting are dropped without being called.
  pending_.clear();
  connection_->Close();
}

uint64_t NodeLink::BytesIn() const {
  uint64_t in = 0, out = 0;
  transport_->GetTraffic(in, out);
  return in;
}

}  // namespace tarvo::AccountServer

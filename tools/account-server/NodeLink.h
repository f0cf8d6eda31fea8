#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/Core/WorkLoop.h"
#include "tools/account-server/AccountServer.h"

namespace tarvo::IO {
class Transport;
}
namespace tarvo::JSON {
class Connection;
}

namespace tarvo::AccountServer {

// One node's TLS link to the server: the project's framed connection reads
// frames (and answers the node's keep-alives), frames to the node are
// queued on the transport without waiting, and answers to the server's own
// "as-" requests are matched here. Lives on the server's loop: every method
// but the constructor runs there, and the handlers are called there.
class NodeLink : public std::enable_shared_from_this<NodeLink> {
 public:
  using MessageHandler = std::function<void(const std::shared_ptr<NodeLink>& link, const Json::Value& packet)>;
  using FailureHandler = std::function<void(const std::shared_ptr<NodeLink>& link)>;
  using AnswerHandler = std::function<void(const Json::Value& answer)>;

  // `nid` and `serial` come from the node's certificate, `peer_host` from
  // its address.
  NodeLink(std::shared_ptr<IO::Transport> transport, std::string nid, int32_t serial, std::string peer_host);
  ~NodeLink();

  // Starts reading; the handlers run on `loop`. The failure handler may come
  // more than once, and also after Close.
  void Start(const std::shared_ptr<Core::WorkLoop>& loop, MessageHandler on_message, FailureHandler on_failure);
  // Queues one frame, given whole; false when the link is closed. A node
  // that leaves more than Bounds::kMaxQueuedBytes unread fails its link
  // (logged): its frames are not kept for it.
  bool SendFrame(const std::vector<uint8_t>& frame);
  // The answer to the server's request `tag` goes to `handler`.
  void ExpectAnswer(const std::string& tag, AnswerHandler handler);
  // Hands an answer to its waiting handler; false when `packet` answers no
  // pending request of the server.
  bool TakeAnswer(const Json::Value& packet);
  void Close();
  bool closed() const { return closed_; }
  // Payload bytes received so far, keep-alives included.
  uint64_t BytesIn() const;
  // Bytes of frames queued to the node and not yet written.
  size_t QueuedBytes() const { return *queued_bytes_; }

  const std::string& nid() const { return nid_; }
  int32_t serial() const { return serial_; }
  const std::string& peer_host() const { return peer_host_; }

  // Owned by the server: whether the login was accepted, the silence watch
  // and the delayed close after "goodbye".
  bool signed_in = false;
  uint64_t last_bytes_in = 0;
  uint64_t quiet_since_ms = 0;
  Core::WorkLoop::Handle close_task = 0;

 private:
  std::shared_ptr<IO::Transport> transport_;
  std::shared_ptr<JSON::Connection> connection_;
  std::shared_ptr<Core::WorkLoop> loop_;  // set by Start
  FailureHandler on_failure_;
  const std::string nid_;
  const int32_t serial_;
  const std::string peer_host_;
  std::map<std::string, AnswerHandler> pending_;
  bool closed_ = false;
  bool overflowed_ = false;
  // Counted down by the transport's send loop as frames are written.
  std::shared_ptr<std::atomic<size_t>> queued_bytes_ = std::make_shared<std::atomic<size_t>>(0);
};

// The bytes of one frame of `packet` in `encoding`.
std::vector<uint8_t> EncodeFrame(const Json::Value& packet, AccountServer::Encoding encoding);

}  // namespace tarvo::AccountServer

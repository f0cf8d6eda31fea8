#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"

namespace tarvo::JSON {

// One request waiting for its answer; shared by the map of stored requests
// and the operations that hold it.
struct Request {
  std::string tag;
  Json::Value packet;
  Connection::PacketHandler ack_handler;
  Connection::PacketHandler response_handler;
  Connection::ErrorHandler failure_handler;
};

// Threads: the owner calls the public methods; the transport's receive loop
// reads and processes frames; the owner's loop runs keep-alive tasks and the
// handler calls. Locks, never two at once except keep-alive then callbacks.
class ConnectionImpl : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<IO::Transport> transport, const std::string& name, const std::string& tag_prefix);
  ~ConnectionImpl() override;

  bool Launch(RequestHandler request_handler, FailureHandler failure_handler,
              std::shared_ptr<Core::WorkLoop> work_loop) override;
  void Close() override;
  bool Send(const Json::Value& packet) override;
  void SetPingInterval(int64_t seconds, bool immediately) override;
  void Bound(const PeerBounds& bounds) override;
  void SendRequest(const Json::Value& packet, PacketHandler ack_handler, PacketHandler response_handler,
                   ErrorHandler failure_handler) override;
  void SendRequest(const Json::Value& packet, PacketHandler response_handler, ErrorHandler failure_handler) override;
  void Respond(const std::string& cmd, const std::string& tag, const std::string& err,
               const Json::Value& payload) override;

 private:
  bool Startup();
  void Shutdown();
  void Fail(int code);

  std::shared_ptr<IO::Transport> GetTransport();
  // Writes a frame on this thread, or queues it when the bounds say so.
  // True once it is written (queued).
  bool Write(const std::shared_ptr<IO::Transport>& transport, const uint8_t* data, size_t size, int& error);
  bool Queue(const std::shared_ptr<IO::Transport>& transport, const uint8_t* data, size_t size);
  void Written(size_t size, int error);
  // A write that failed with `error` fails the link, logged.
  void FailWrite(int error);
  // The empty frame of the keep-alive, ping and pong alike; a failure is
  // left to the keep-alive's deadline.
  void SendKeepAlive();
  std::shared_ptr<Core::WorkLoop> GetWorkLoop();
  // Calls `call` on the owner's loop, or at once when there is none.
  void PostToOwner(std::function<void()> call);
  // PostToOwner for a call given a received packet. A packet of a large body
  // is then handed back to be freed on the receive loop (FreeHandedBack): it
  // is thousands of small blocks of the receive thread's malloc arena, and
  // freeing them on the owner's thread fought the decoding of the next body
  // for that arena's lock at every block (decoding took three times as long
  // with the two threads on cores of their own). A small one is freed where
  // it is handled, which costs less than handing it back.
  // `call` (const Json::Value&) goes into the posted operation as it is.
  template <class Call>
  void PostPacketToOwner(Json::Value packet, Call call);
  static constexpr size_t kHandBackAbove = 4096;
  void HandBack(Json::Value packet);
  void FreeHandedBack();
  // Received bodies posted to the owner and not handled yet may hold this
  // much before the link stops reading, unless the bounds say less: a peer
  // that sends faster than the owner handles then waits in its own send
  // buffer, not in our memory.
  static constexpr size_t kMaxUnhandledBytes = 4u << 20;
  size_t MaxUnhandledBytes() const;
  // A posted body of `bytes` was handled (or dropped): reading goes on if it
  // waited for that.
  void Handled(size_t bytes);
  // The next head, unless the owner is behind: then it waits for Handled.
  void ReadHeadUnlessBehind();

  void ReadHead();
  // The frame head's read completion: the receive function of the link.
  void OnRecv(const uint8_t* data, size_t count, int error);
  void OnBody(const uint8_t* data, size_t count, int error);
  void OnReadFailed(int error);
  // Logs under the receive function, whose lines these are.
  void OnKeepAlive(const Core::Logging::Logger& logger);
  // The packet goes on to the one handler it is for, moved, not copied.
  void Process(Json::Value packet);

  std::shared_ptr<Request> MakeRequest(const Json::Value& packet, PacketHandler ack_handler,
                                       PacketHandler response_handler, ErrorHandler failure_handler);
  void Perform(const std::shared_ptr<Request>& request);
  bool Store(const std::shared_ptr<Request>& request);
  std::shared_ptr<Request> Restore(const std::string& tag);
  // Each takes the packet (leaves it moved from) only when it returns true.
  bool Acknowledge(const std::string& tag, Json::Value& packet);
  bool Complete(const std::string& tag, Json::Value& answer);

  void PingTask(const std::shared_ptr<Core::WorkLoop>& work_loop, int64_t interval);
  void OnPongDeadline();

  void LogPacket(const Json::Value& packet, const char* message) const;

  std::mutex transport_lock_;  // guards transport_ (taken out by the shutdown)
  std::shared_ptr<IO::Transport> transport_;
  std::atomic<bool> active_{false};
  const std::string name_;
  std::atomic<uint64_t> tag_counter_{0};
  const std::string tag_prefix_;

  std::mutex callbacks_lock_;  // guards the two handlers and the loop
  RequestHandler request_handler_;
  FailureHandler failure_handler_;
  std::shared_ptr<Core::WorkLoop> work_loop_;

  std::mutex requests_lock_;  // guards requests_
  std::map<std::string, std::shared_ptr<Request>> requests_;

  PeerBounds bounds_;  // set before Launch, read only after
  std::atomic<size_t> queued_bytes_{0};

  std::mutex keep_alive_lock_;  // guards the interval and the two task handles
  int64_t ping_interval_ = 0;
  Core::WorkLoop::Handle ping_task_ = 0;
  Core::WorkLoop::Handle pong_deadline_task_ = 0;
  std::atomic<bool> ping_sent_{false};

  size_t body_length_ = 0;  // of the body being processed; receive loop only
  std::mutex unhandled_lock_;  // guards unhandled_bytes_ and read_waits_
  size_t unhandled_bytes_ = 0;
  bool read_waits_ = false;
  std::mutex handed_back_lock_;  // guards handed_back_
  std::vector<Json::Value> handed_back_;
  std::vector<Json::Value> freeing_;  // receive loop only
};

}  // namespace tarvo::JSON

#pragma once

#include <boost/asio/streambuf.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "common/Core/WorkLoop.h"
#include "common/Net/Transport.h"

namespace tarvo::IO {

class TransportImpl : public std::enable_shared_from_this<TransportImpl>, public Transport {
 public:
  // Creates the loops, starts no thread (Transport::Create launches them).
  explicit TransportImpl(std::shared_ptr<Socket> socket);
  ~TransportImpl() override;

  void Terminate() override;
  std::string GetName() override;
  int GetKind() override;
  bool IsOpen() override;
  void GetTraffic(uint64_t& bytes_in, uint64_t& bytes_out) override;
  void SetMode(int mode) override;
  int GetMode() override;
  bool Send(const void* data, size_t length, SendCompletion completion) override;
  int Send(const void* data, size_t length, int* error) override;
  int Send(const void* data, size_t length) override;
  bool Recv(size_t length, RecvCompletion completion) override;
  bool RecvExact(size_t length, RecvCompletion completion) override;
  bool RecvUntil(uint8_t delimiter, RecvCompletion completion) override;
  bool RecvUntilChars(const std::string& delimiter, RecvCompletion completion) override;

  void LaunchLoops();

 private:
  // Fills the buffer on the receive loop, then hands it to the completion.
  using ReadFunction = std::function<size_t(uint8_t* buffer, int& error)>;
  bool PostRead(size_t buffer_size, ReadFunction read, RecvCompletion completion);

  // Terminates `loop` from its own thread: now when this is that thread,
  // else by an operation queued behind those already there.
  static void StopWithoutWaiting(const std::shared_ptr<Core::WorkLoop>& loop);

  size_t DoSend(const uint8_t* data, size_t length, int& error);
  size_t DoRecv(uint8_t* buffer, size_t length, bool exact, int& error);
  size_t DoRecvUntil(uint8_t* buffer, size_t limit, uint8_t delimiter, int& error);
  size_t DoRecvUntilChars(uint8_t* buffer, size_t limit, const std::string& delimiter, int& error);

  std::atomic<bool> terminated_{false};
  std::shared_ptr<Socket> socket_;
  std::atomic<int> mode_{0};
  std::shared_ptr<Core::WorkLoop> recv_loop_;
  std::shared_ptr<Core::WorkLoop> send_loop_;
  // Touched only on the receive loop; grows, never shrinks.
  boost::asio::streambuf recv_buffer_;
};

}  // namespace tarvo::IO

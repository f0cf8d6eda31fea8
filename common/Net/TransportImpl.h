#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "common/Net/SendCopies.h"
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
  // Fills the receive buffer on the receive loop, then hands it to the
  // completion.
  using ReadFunction = std::function<size_t(int& error)>;
  bool PostRead(ReadFunction read, RecvCompletion completion);
  // Makes the receive buffer hold at least `wanted` bytes (at most `limit`),
  // keeping what it holds. It grows with the bytes that come, never by what
  // a peer announces. False, with error 12, when memory ran out.
  bool GrowReceiveBuffer(size_t wanted, size_t limit, int& error);

  // Terminates `loop` from its own thread: now when this is that thread,
  // else by an operation queued behind those already there.
  static void StopWithoutWaiting(const std::shared_ptr<Core::WorkLoop>& loop);

  // A write's turn: from its request until it has been written (and its
  // completion has run) or was dropped.
  void BeginSend();
  void EndSend();
  size_t DoSend(const uint8_t* data, size_t length, int& error);
  size_t DoRecv(size_t length, bool exact, int& error);
  // Reads one byte per socket call until the buffer ends with `delimiter`.
  size_t DoRecvUntilChars(size_t limit, const std::string& delimiter, int& error);

  std::atomic<bool> terminated_{false};
  // Writes whose turn has begun and not ended. A synchronous Send writes on
  // its caller's thread when it finds none, else it queues on the send loop
  // like every asynchronous one; so writes keep the order they were asked for.
  std::mutex turns_lock_;
  size_t sends_in_turn_ = 0;
  // Held around every write, so a queued one never runs beside one on a
  // caller's thread.
  std::mutex write_lock_;
  SendCopies send_copies_;
  // Bytes of asynchronous writes asked for and not yet written or dropped.
  std::atomic<size_t> queued_bytes_{0};
  std::shared_ptr<Socket> socket_;
  std::atomic<int> mode_{0};
  std::shared_ptr<Core::WorkLoop> recv_loop_;
  std::shared_ptr<Core::WorkLoop> send_loop_;
  // Touched only on the receive loop. One larger than a device link's bulk
  // transfers is let go after its read, so an idle link keeps a few MiB at
  // most.
  std::vector<uint8_t> recv_buffer_;
};

}  // namespace tarvo::IO

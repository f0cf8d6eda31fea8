#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tarvo::Net::Testing {

// The far end of a TLS link that never gets a record across: on a connected
// socket it sends the header of a 16 KiB record, then the record's bytes one
// at a time, 200 ms apart, each well within any per-read time-out, for 30 s
// at most, from a thread of its own. It stops early when a send fails (the
// other end closed) or when the object goes, which closes the socket.
class TricklingPeer {
 public:
  enum class Record : uint8_t {
    kHandshake = 0x16,        // what a TLS handshake reads
    kApplicationData = 0x17,  // what a link reads once the handshake is done
  };

  explicit TricklingPeer(int socket, Record record = Record::kHandshake);
  ~TricklingPeer();
  TricklingPeer(const TricklingPeer&) = delete;
  TricklingPeer& operator=(const TricklingPeer&) = delete;

  // Whether the other end ended the connection: a send failed.
  bool ended() const { return ended_; }

 private:
  const int socket_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace tarvo::Net::Testing

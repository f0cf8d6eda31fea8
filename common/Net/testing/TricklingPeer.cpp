/*
 * Sends an unfinished TLS record byte by byte from a thread. The destructor sets stop_, joins and
 * only then closes the socket, so the thread cannot send on a reused descriptor; the join may take
 * one interval.
 */
#include "common/Net/testing/TricklingPeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tarvo::Net::Testing {
namespace {

constexpr size_t kBytes = 150;
constexpr auto kInterval = std::chrono::milliseconds(200);

}  // namespace

TricklingPeer::TricklingPeer(int socket, Record record) : socket_(socket) {
  thread_ = std::thread([this, record] {
    // Type, version 3.3 and length 0x4000 (16384). Only 145 zero bytes follow these five, so the
    // record stays incomplete.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(record), 0x03, 0x03, 0x40, 0x00};
    bytes.resize(kBytes, 0);
    for (uint8_t byte : bytes) {
      if (stop_) return;
      if (::send(socket_, &byte, 1, MSG_NOSIGNAL) != 1) {
        ended_ = true;
        return;
      }
      std::this_thread::sleep_for(kInterval);
    }
  });
}

TricklingPeer::~TricklingPeer() {
  stop_ = true;
  thread_.join();
  ::close(socket_);
}

}  // namespace tarvo::Net::Testing

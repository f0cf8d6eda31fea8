// Hostile peers on loopback, in a process of their own so that a test can
// read its peak memory. With "text-array" one framed connection receives a
// single JSON-text frame of the greatest length a frame may have,
// "[0,0,...,0]"; with "announce" 40 connections each receive a head that
// announces that length and one body byte, then nothing. Prints the error
// number the first link failed with (0: none failed) and peak resident
// memory in KiB: "failure=N peak_kib=M start_kib=S hwm_kib=H". M and S are
// getrusage's figure at the end and at the start: Linux carries it over from
// the process that started us, so M means something only when S is small.
// H is the kernel's peak of this program alone (VmHWM).
#include <sys/resource.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/JSON/Codec.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Frame.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"

namespace {

using namespace tarvo;

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kWaitMs = 60000;

// Sends the frame in pieces, so the sender never holds it whole.
bool SendHostileFrame(IO::Transport& peer) {
  const uint32_t length = Limits::kMaxFrameLength;
  std::vector<uint8_t> chunk(JSON::Frame::kHeadSize);
  JSON::Frame::WriteLength(length, chunk.data());
  chunk[JSON::Frame::kLengthSize] = 0;  // JSON text
  chunk.push_back('[');
  size_t body_left = length - 2;  // type byte and '[' are out
  while (body_left > 0) {
    while (chunk.size() < kChunk && body_left > 0) {
      // "0," pairs, then "0]" closes the array exactly at the end.
      chunk.push_back(body_left % 2 == 0 ? '0' : (body_left == 1 ? ']' : ','));
      --body_left;
    }
    if (peer.Send(chunk.data(), chunk.size()) != static_cast<int>(chunk.size())) return false;
    chunk.clear();
  }
  return true;
}

struct Link {
  Net::Testing::TransportPair pair;
  std::shared_ptr<JSON::Connection> connection;
};

std::atomic<int> first_failure{0};
Core::Semaphore failed;

bool Open(Link& link) {
  link.pair = Net::Testing::MakeTransportPair(SSL::CreateContextDH(), SSL::CreateContextDH());
  if (!link.pair.server || !link.pair.client) return false;
  link.connection = JSON::Connection::Create(link.pair.client, "Hostile", "h");
  return link.connection->Launch(nullptr,
                                 [](const boost::system::error_code& code) {
                                   int none = 0;
                                   first_failure.compare_exchange_strong(none, code.value());
                                   failed.Post();
                                 },
                                 nullptr);
}

// A head that announces the longest frame, its type byte and nothing more.
bool Announce(IO::Transport& peer) {
  uint8_t head[JSON::Frame::kHeadSize];
  JSON::Frame::WriteLength(Limits::kMaxFrameLength, head);
  head[JSON::Frame::kLengthSize] = 3;
  return peer.Send(head, sizeof head) == static_cast<int>(sizeof head);
}

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long HighWaterMarkKib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  if (status) std::fclose(status);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const long start_kib = PeakKib();
  const bool announce = argc == 2 && std::strcmp(argv[1], "announce") == 0;
  if (!announce && !(argc == 2 && std::strcmp(argv[1], "text-array") == 0)) {
    std::fprintf(stderr, "usage: %s text-array|announce\n", argv[0]);
    return 2;
  }
  SSL::Initialize();
  std::vector<Link> links(announce ? 40 : 1);
  bool sent = true;
  for (Link& link : links) {
    if (!Open(link)) return 2;
    sent = sent && (announce ? Announce(*link.pair.server) : SendHostileFrame(*link.pair.server));
  }
  if (announce) {
    // Time for every receive loop to start its body read; none can end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } else {
    failed.TimedWait(kWaitMs);
  }
  for (Link& link : links) {
    link.connection->Close();
    link.pair.server->Terminate();
    link.pair.client->Terminate();
  }
  std::printf("failure=%d peak_kib=%ld start_kib=%ld hwm_kib=%ld\n", first_failure.load(), PeakKib(), start_kib,
              HighWaterMarkKib());
  return sent ? 0 : 3;
}

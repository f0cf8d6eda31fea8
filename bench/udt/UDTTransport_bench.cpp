// The UDT transport on loopback beside TCP on the same machine: bytes per
// second one way, and round trips of small messages (median and 99th
// percentile). Each is measured through the byte transport (UDT kind, and
// the same transport over a plain TCP socket) and with the bare library or
// socket calls, so the rows show what UDT costs and what the transport adds.
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "common/Core/Semaphore.h"
#include "common/JSON/testing/PlainSocket.h"
#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "common/Net/udt/testing/UDTPeers.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;

// Each kind, TCP and UDT, is measured by two routines that fill the same Figures: MeasureTransport
// works through IO::Transport and its read completions, MeasureRaw through blocking calls on a
// bare connection. Both first push a bulk stream one way and then time small echoed messages on
// the same connection, so the stream must be fully read before the echoes begin. MeasureKind runs
// the two side by side for a number of rounds and collects the figures in pairs, which PrintKind
// shows as ratios. A figure left at 0 marks a failed measurement and makes the program return 1.
constexpr size_t kChunk = 64 * 1024;
// The most one read may return, not an amount waited for; only the exact reads wait for their full
// length.
constexpr size_t kReadSize = 1 << 20;
constexpr size_t kMessage = 64;
// The limit of each single wait, a minute, not of a whole round.
constexpr uint64_t kWaitMs = 60000;

// The zeros stand until a measurement succeeds, so a default Figures means that nothing was
// measured.
struct Figures {
  double bytes_per_second = 0;
  double median_us = 0;
  double p99_us = 0;
};

double Microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// Takes a copy, since sorting would change the caller's order. With 2000 samples the median is the
// one at index 1000 and the 99th percentile the one at 1980; with 50 they are at 25 and 49. No
// samples leave the figures at 0.
void Percentiles(std::vector<double> samples, Figures& figures) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  figures.median_us = samples[samples.size() / 2];
  figures.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// ---- Through the byte transport.

struct Pair {
  // Both pointers are null when the connection could not be set up; MeasureTransport then returns
  // zeros.
  std::shared_ptr<IO::Transport> sender;
  std::shared_ptr<IO::Transport> receiver;
};

using ReadHandler = std::function<void(const uint8_t*, size_t, int)>;

// Keeps asking the receiver for reads, each handled by `handler`, until the
// handler returns false or the chain is dropped. A read still pending when
// the chain is dropped finds nothing to call: completions run on the
// transport's loop and may come after the measuring function returned.
class ReadChain : public std::enable_shared_from_this<ReadChain> {
 public:
  // With `exact` each read completes with `length` bytes; without it `length` is just the upper
  // limit.
  ReadChain(std::shared_ptr<IO::Transport> receiver, size_t length, bool exact,
            std::function<bool(const uint8_t*, size_t, int)> handler)
      : receiver_(std::move(receiver)), length_(length), exact_(exact), handler_(std::move(handler)) {}

  // The chain must be owned by a shared_ptr, or the weak pointer is empty and the completion does
  // nothing. One read is outstanding at a time, as the next is asked for only after the handler
  // has accepted the last.
  void Next() {
    std::weak_ptr<ReadChain> weak = weak_from_this();
    ReadHandler completion = [weak](const uint8_t* data, size_t count, int error) {
      // The locked pointer keeps the chain alive while its handler runs, even if the owner lets go
      // of it meanwhile.
      if (auto self = weak.lock(); self && self->handler_(data, count, error)) self->Next();
    };
    if (exact_) {
      receiver_->RecvExact(length_, std::move(completion));
    } else {
      receiver_->Recv(length_, std::move(completion));
    }
  }

 private:
  std::shared_ptr<IO::Transport> receiver_;
  size_t length_;
  bool exact_;
  std::function<bool(const uint8_t*, size_t, int)> handler_;
};

// Times a one-way stream from the first send to the read that brings the count to `total`. The
// semaphore and the counter are shared with the handler, because a completion may still be running
// when this function returns.
double TransportThroughput(const Pair& pair, size_t total) {
  auto done = std::make_shared<Core::Semaphore>();
  auto received = std::make_shared<std::atomic<size_t>>(0);
  auto chain = std::make_shared<ReadChain>(pair.receiver, kReadSize, false,
                                           [done, received, total](const uint8_t*, size_t count, int error) {
                                             // An error ends the wait at once, and its count is
                                             // not added. Returning false also stops the reading,
                                             // which leaves the receiver free for the echo chain
                                             // that follows.
                                             if (error != 0 || (*received += count) >= total) {
                                               done->Post();
                                               return false;
                                             }
                                             return true;
                                           });
  const std::vector<char> chunk(kChunk, 'x');
  const auto start = Clock::now();
  // The first read is asked for before the sending starts, so the stream is drained from its
  // beginning.
  chain->Next();
  // Sends whole chunks, so `total` should be a multiple of 64 KiB: 4 MiB is 64 sends. A remainder
  // would be rounded up and leave extra bytes in the stream.
  for (size_t sent = 0; sent < total; sent += kChunk) pair.sender->Send(chunk.data(), kChunk);
  // If the stream stops short without an error, this wait runs out and the result is 0.
  if (!done->TimedWait(kWaitMs)) return 0;
  return static_cast<double>(*received) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The receiver echoes every message from its receive loop with the
// synchronous send, as the framed connection answers.
std::vector<double> TransportRoundTrips(const Pair& pair, int rounds) {
  std::shared_ptr<IO::Transport> receiver = pair.receiver;
  auto echo = std::make_shared<ReadChain>(receiver, kMessage, true, [receiver](const uint8_t* data, size_t count, int error) {
    // A failed read or a short send ends the echo; the sender then notices by its own wait running
    // out.
    return error == 0 && receiver->Send(data, count) == static_cast<int>(count);
  });
  echo->Next();
  const std::vector<char> message(kMessage, 'm');
  std::vector<double> samples;
  auto answered = std::make_shared<Core::Semaphore>();
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    // The answer's read is set up before the message goes out, so the answer finds it waiting. The
    // time covers setting up the read as well.
    pair.sender->RecvExact(kMessage, [answered](const uint8_t*, size_t, int) { answered->Post(); });
    pair.sender->Send(message.data(), kMessage);
    // Stops at the first missing answer: going on would let a late answer count for the next
    // round. The samples taken so far are still returned.
    if (!answered->TimedWait(kWaitMs)) break;
    samples.push_back(Microseconds(Clock::now() - start));
  }
  return samples;
}

Figures MeasureTransport(const Pair& pair, size_t total, int rounds) {
  Figures figures;
  if (!pair.sender || !pair.receiver) return figures;
  figures.bytes_per_second = TransportThroughput(pair, total);
  Percentiles(TransportRoundTrips(pair, rounds), figures);
  // The pair serves one measurement and is closed here, so the caller has to bring a new one each
  // time.
  pair.sender->Terminate();
  pair.receiver->Terminate();
  return figures;
}

// The handshake may leave zero blocks at either end: each end sends a mark
// that the other reads past them.
Pair UDTTransportPair() {
  Net::Testing::LoopbackUdp first, second;
  auto made = Net::Testing::MakeUDTTransportPair(first, second);
  if (!made.first || !made.second) return {};
  const std::string mark = "benchmrk";
  // Both marks are sent before either is read, and each end then looks for the other's. If one
  // does not come, the pair is given up and the round counts as not measured.
  made.first->Send(mark.data(), mark.size());
  made.second->Send(mark.data(), mark.size());
  if (Net::Testing::ReadFirstBlockAfterHandshake(*made.first, kWaitMs) != mark ||
      Net::Testing::ReadFirstBlockAfterHandshake(*made.second, kWaitMs) != mark) {
    return {};
  }
  return {made.first, made.second};
}

Pair TCPTransportPair() {
  Net::Testing::LoopbackListener listener;
  // Accepting waits on a thread of its own while this one connects.
  auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
  auto connected = JSON::Testing::ConnectPlain(listener.port(), "tcp-sender");
  // The result is fetched before any return, so the accepting thread has finished with the
  // listener when it goes out of scope.
  const int handle = accepted.get();
  if (!connected || handle < 0) return {};
  auto receiving = std::make_shared<JSON::Testing::PlainSocket>(handle);
  receiving->name = "tcp-receiver";
  return {IO::Transport::Create(connected), IO::Transport::Create(receiving)};
}

// ---- Bare calls: blocking send and receive of one connection's two ends.

struct RawEnd {
  // Both return the number of bytes moved, perhaps fewer than asked; 0 or less means that the
  // connection ended or failed. The handles behind them stay with the caller.
  std::function<int(const char*, int)> send;
  std::function<int(char*, int)> receive;
};

// A blocking send may take just part of the data, so this goes on from where the last one stopped.
// False can come after some bytes have already gone out.
bool SendAll(const RawEnd& end, const char* data, size_t size) {
  for (size_t sent = 0; sent < size;) {
    const int count = end.send(data + sent, static_cast<int>(size - sent));
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

bool ReceiveAll(const RawEnd& end, char* data, size_t size) {
  for (size_t got = 0; got < size;) {
    const int count = end.receive(data + got, static_cast<int>(size - got));
    if (count <= 0) return false;
    got += static_cast<size_t>(count);
  }
  return true;
}

// The receiver's part runs on a thread of its own in both phases, since each end blocks until the
// other has done its share.
Figures MeasureRaw(const RawEnd& sender, const RawEnd& receiver, size_t total, int rounds) {
  Figures figures;
  std::thread draining([&] {
    std::vector<char> buffer(kReadSize);
    for (size_t got = 0; got < total;) {
      const int count = receiver.receive(buffer.data(), static_cast<int>(buffer.size()));
      if (count <= 0) return;
      got += static_cast<size_t>(count);
    }
  });
  const std::vector<char> chunk(kChunk, 'x');
  const auto start = Clock::now();
  // Whole chunks again: bytes beyond `total` would stay in the stream and be taken for echo
  // messages later.
  for (size_t sent = 0; sent < total && SendAll(sender, chunk.data(), kChunk); sent += kChunk) {
  }
  // The join makes the time run until the last byte has been read. It also has to come before the
  // echo thread starts, as both threads read from the same end.
  draining.join();
  figures.bytes_per_second = static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();

  std::thread echoing([&] {
    char message[kMessage];
    // As many rounds as the sending loop below, so both finish together without an end mark.
    for (int round = 0; round < rounds; ++round) {
      if (!ReceiveAll(receiver, message, kMessage) || !SendAll(receiver, message, kMessage)) return;
    }
  });
  std::vector<double> samples;
  char message[kMessage] = {};
  for (int round = 0; round < rounds; ++round) {
    const auto round_start = Clock::now();
    // Both calls work on the whole 64 bytes, so a message that arrives in pieces still counts as
    // one round trip. A failure ends the loop and keeps the samples taken so far.
    if (!SendAll(sender, message, kMessage) || !ReceiveAll(sender, message, kMessage)) break;
    samples.push_back(Microseconds(Clock::now() - round_start));
  }
  echoing.join();
  Percentiles(samples, figures);
  return figures;
}

RawEnd UDTEnd(UDTSOCKET socket) {
  return {[socket](const char* data, int size) { return UDT::send(socket, data, size, 0); },
          [socket](char* data, int size) { return UDT::recv(socket, data, size, 0); }};
}

RawEnd TCPEnd(int handle) {
  // MSG_NOSIGNAL makes a send to a closed peer return an error; without it SIGPIPE would end the
  // program.
  return {[handle](const char* data, int size) { return static_cast<int>(::send(handle, data, size, MSG_NOSIGNAL)); },
          [handle](char* data, int size) { return static_cast<int>(::recv(handle, data, size, 0)); }};
}

Figures RawUDT(size_t total, int rounds) {
  Net::Testing::LoopbackUdp master, slave;
  const auto handles = Net::Testing::ConnectUDTPair(master, slave);
  if (handles.master == Net::kNoUDTSocket || handles.slave == Net::kNoUDTSocket) return {};
  // MeasureRaw joins its threads before it returns, so the handles are no longer in use when they
  // are closed.
  const Figures figures = MeasureRaw(UDTEnd(handles.master), UDTEnd(handles.slave), total, rounds);
  UDT::close(handles.master);
  UDT::close(handles.slave);
  return figures;
}

Figures RawTCP(size_t total, int rounds) {
  Net::Testing::LoopbackListener listener;
  auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
  const int sender = Net::Testing::ConnectLoopback(listener.port());
  const int receiver = accepted.get();
  Figures figures;
  // Unless both ends are there the figures stay 0; whichever end did open is closed below.
  if (sender >= 0 && receiver >= 0) figures = MeasureRaw(TCPEnd(sender), TCPEnd(receiver), total, rounds);
  if (sender >= 0) ::close(sender);
  if (receiver >= 0) ::close(receiver);
  return figures;
}

// Alternated rounds of one kind: each round a fresh transport pair and a
// fresh bare connection, which of them goes first alternating too.
struct KindRounds {
  velmora::bench::Rounds throughput, median, p99;
};

KindRounds MeasureKind(const std::function<Figures()>& transport, const std::function<Figures()>& bare, int rounds) {
  KindRounds result;
  for (int round = 0; round < rounds; ++round) {
    Figures through, calls;
    if (round % 2 == 0) {
      through = transport();
      calls = bare();
    } else {
      calls = bare();
      through = transport();
    }
    // A failed round is stored too, as zeros, which keeps each figure at the same index as its
    // baseline.
    result.throughput.figures.push_back(through.bytes_per_second);
    result.throughput.baselines.push_back(calls.bytes_per_second);
    // Round trips compare as times: the transport's over the bare calls'.
    result.median.figures.push_back(through.median_us);
    result.median.baselines.push_back(calls.median_us);
    result.p99.figures.push_back(through.p99_us);
    result.p99.baselines.push_back(calls.p99_us);
  }
  return result;
}

// The goals are only printed as text beside the ratios. A transport median of 30 us against 20 us
// for the bare calls is a ratio of 1.5.
void PrintKind(const char* kind, const KindRounds& rounds, const char* throughput_goal, const char* median_goal,
               const char* p99_goal) {
  std::printf("%s transport beside bare %s calls (baseline):\n", kind, kind);
  velmora::bench::PrintRatio("throughput", rounds.throughput, 1e6, "MB/s", throughput_goal);
  velmora::bench::PrintRatio("round trip, median (time)", rounds.median, 1, "us", median_goal);
  velmora::bench::PrintRatio("round trip, 99th pct (time)", rounds.p99, 1, "us", p99_goal);
}

}  // namespace

// Usage: [--smoke] [tcp|udt]: one kind only when named.
int main(int argc, char** argv) {
  bool smoke = false;
  bool tcp = true, udt = true;
  // The arguments may come in any order, and unknown ones are passed over. Naming one kind works
  // by turning the other off.
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--smoke") == 0) smoke = true;
    if (std::strcmp(argv[index], "tcp") == 0) udt = false;
    if (std::strcmp(argv[index], "udt") == 0) tcp = false;
  }
  // Shifting by 20 turns MiB into bytes. Both sizes are whole multiples of the 64 KiB chunk, as
  // the measuring loops need: 128 MiB is 2048 chunks.
  const size_t tcp_total = (smoke ? 4u : 128u) << 20;
  const size_t udt_total = (smoke ? 2u : 16u) << 20;
  const int round_trips = smoke ? 50 : 2000;
  const int rounds = smoke ? 1 : 9;

  std::printf("Loopback, %d alternated rounds: one way in %zu KiB writes (TCP %zu MiB, UDT %zu MiB a round);\n"
              "%d round trips of %zu-byte messages a round. Round-trip ratios are times (lower is better).\n",
              rounds, kChunk >> 10, tcp_total >> 20, udt_total >> 20, round_trips, kMessage);
  bool complete = true;
  if (tcp) {
    // The pair is made inside the function, so each round connects anew and the connecting stays
    // outside the measured time.
    const KindRounds rounds_tcp = MeasureKind([&] { return MeasureTransport(TCPTransportPair(), tcp_total, round_trips); },
                                              [&] { return RawTCP(tcp_total, round_trips); }, rounds);
    PrintKind("TCP", rounds_tcp, "at least 0.8", "none", "none");
    // The 99th percentile needs no check of its own: it comes from the same samples as the median,
    // so both are missing together.
    complete = complete && rounds_tcp.throughput.Complete() && rounds_tcp.median.Complete();
  }
  if (udt) {
    const KindRounds rounds_udt = MeasureKind([&] { return MeasureTransport(UDTTransportPair(), udt_total, round_trips); },
                                              [&] { return RawUDT(udt_total, round_trips); }, rounds);
    PrintKind("UDT", rounds_udt, "at or above 1.0", "at most 1.5", "at most 2.0");
    complete = complete && rounds_udt.throughput.Complete() && rounds_udt.median.Complete();
  }
  if (!complete) std::fprintf(stderr, "incomplete: a round failed to measure (a figure of 0)\n");
  // The result speaks of complete measurements; a ratio short of its goal still returns 0.
  return complete ? 0 : 1;
}

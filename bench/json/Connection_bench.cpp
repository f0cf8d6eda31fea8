// Messages per second and megabytes per second through the framed message
// connection on TLS loopback (the anonymous suite of the local link), beside
// the raw TLS transport carrying frames of the same sizes: what encoding,
// compression, decoding and the owner's loop cost.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Codec.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Frame.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"

namespace {

using namespace tarvo;

struct Figures {
  double messages_per_second = 0;
  double megabytes_per_second = 0;  // CBOR body bytes, before compression
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Figures Rate(size_t messages, size_t body_bytes, std::chrono::steady_clock::time_point start) {
  const double seconds = Seconds(start);
  return {static_cast<double>(messages) / seconds, static_cast<double>(messages * body_bytes) / seconds / 1e6};
}

size_t BodySize(const Json::Value& packet) {
  std::vector<uint8_t> body;
  CborEncoder(packet, body);
  return body.size();
}

// The first frames of a new link pay for its threads' first allocations and
// cold zlib states: they go before the clock starts, so that each figure is
// the link's steady rate.
constexpr size_t kWarmUp = 8;

// Counts arrivals and wakes the sender once the warm-up and again once the
// measured messages have all arrived; a failed link ends both waits.
class Arrivals {
 public:
  explicit Arrivals(size_t measured) : measured_(measured) {}
  // True while more are to come.
  bool Arrived() {
    ++count_;
    if (count_ == kWarmUp || count_ == kWarmUp + measured_) done_.Post();
    return count_ < kWarmUp + measured_;
  }
  void Failed() {
    done_.Post();
    done_.Post();
  }
  void Wait() { done_.Wait(); }
  size_t Measured() const { return count_ > kWarmUp ? count_ - kWarmUp : 0; }

 private:
  const size_t measured_;
  size_t count_ = 0;
  Core::Semaphore done_;
};

// "Daemon" sends, "Control" takes every message on its owner's loop.
Figures Framed(const SSL::ContextPtr& context, const Json::Value& packet, size_t messages) {
  auto pair = Net::Testing::MakeTransportPair(context, context);
  if (!pair.client || !pair.server) return {};
  auto owner = Core::WorkLoop::Create("control-owner");
  owner->Launch();
  Arrivals arrivals(messages);
  auto daemon = JSON::Connection::Create(pair.client, "Daemon", "d");
  auto control = JSON::Connection::Create(pair.server, "Control", "c");
  control->Launch([&](const std::string&, const std::string&, const Json::Value&) { arrivals.Arrived(); },
                  [&](const boost::system::error_code&) { arrivals.Failed(); }, owner);
  daemon->Launch(nullptr, nullptr, nullptr);

  for (size_t index = 0; index < kWarmUp; ++index) daemon->Send(packet);
  arrivals.Wait();
  const auto start = std::chrono::steady_clock::now();
  for (size_t index = 0; index < messages; ++index) daemon->Send(packet);
  arrivals.Wait();
  const Figures figures = Rate(arrivals.Measured(), BodySize(packet), start);
  daemon->Close();
  control->Close();
  owner->Terminate(true);
  return figures;
}

// The same frames as opaque bytes: synchronous sends, exact reads of the
// length and then the rest, as the connection does.
Figures RawTransport(const SSL::ContextPtr& context, const Json::Value& packet, size_t messages) {
  auto pair = Net::Testing::MakeTransportPair(context, context);
  if (!pair.client || !pair.server) return {};
  const std::vector<uint8_t> frame = JSON::Frame::Build(packet);
  Arrivals arrivals(messages);
  std::function<void(const uint8_t*, size_t, int)> on_head;
  std::function<void(const uint8_t*, size_t, int)> on_body = [&](const uint8_t*, size_t, int error) {
    if (error != 0) {
      arrivals.Failed();
    } else if (arrivals.Arrived()) {
      pair.server->RecvExact(JSON::Frame::kLengthSize, on_head);
    }
  };
  on_head = [&](const uint8_t* data, size_t, int error) {
    if (error != 0) {
      arrivals.Failed();
      return;
    }
    pair.server->RecvExact(JSON::Frame::ReadLength(data), on_body);
  };
  pair.server->RecvExact(JSON::Frame::kLengthSize, on_head);
  for (size_t index = 0; index < kWarmUp; ++index) pair.client->Send(frame.data(), frame.size());
  arrivals.Wait();
  const auto start = std::chrono::steady_clock::now();
  for (size_t index = 0; index < messages; ++index) pair.client->Send(frame.data(), frame.size());
  arrivals.Wait();
  const Figures figures = Rate(arrivals.Measured(), BodySize(packet), start);
  pair.client->Terminate();
  pair.server->Terminate();
  return figures;
}

// Device records as the account server lists them, until the body reaches
// `bytes`; varied enough that zlib has real work.
Json::Value Message(size_t bytes) {
  Json::Value packet;
  packet["cmd"] = "inf_nod";
  packet["tag"] = "d42";
  if (bytes == 0) {
    packet["ping"] = 10;
    return packet;
  }
  uint32_t seed = 12345;
  // Measured every 16 records: measuring each would cost quadratic time.
  for (int index = 0; index % 16 != 0 || BodySize(packet) < bytes; ++index) {
    Json::Value device;
    seed = seed * 1103515245 + 12345;
    device["id"] = "USB/VID_" + std::to_string(seed % 0xFFFF) + "&PID_" + std::to_string((seed >> 8) % 0xFFFF);
    device["serial"] = std::to_string(seed);
    device["port"] = index;
    device["shared"] = (seed & 1) != 0;
    packet["devices"].append(device);
  }
  return packet;
}

// zlib alone on the body of `packet`, at the level the framing uses (zlib's
// default) and with one stream reset for each body, so nothing but the
// compression is counted: the bound of the framed figure for bodies that go
// out compressed, since every frame is compressed on the sender's thread.
Figures ZlibAlone(const Json::Value& packet, size_t messages) {
  std::vector<uint8_t> body;
  CborEncoder(packet, body);
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return {};
  std::vector<uint8_t> compressed(deflateBound(&stream, static_cast<uLong>(body.size())));
  auto compress = [&] {
    deflateReset(&stream);
    stream.next_in = body.data();
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = compressed.data();
    stream.avail_out = static_cast<uInt>(compressed.size());
    return deflate(&stream, Z_FINISH) == Z_STREAM_END;
  };
  bool compressed_all = true;
  for (size_t index = 0; index < kWarmUp && compressed_all; ++index) compressed_all = compress();
  const auto start = std::chrono::steady_clock::now();
  for (size_t index = 0; index < messages && compressed_all; ++index) compressed_all = compress();
  const Figures figures = Rate(messages, body.size(), start);
  deflateEnd(&stream);
  return compressed_all ? figures : Figures{};
}

velmora::bench::Phases MessagesPerSecond(int rounds, int busy_loops, const std::function<Figures()>& figure,
                                         const std::function<Figures()>& baseline) {
  return velmora::bench::AlternateQuietAndLoaded(
      rounds, busy_loops, [&] { return figure().messages_per_second; },
      [&] { return baseline().messages_per_second; });
}

void Print(const char* what, const velmora::bench::Phases& phases, size_t body_bytes, double goal) {
  velmora::bench::PrintPhases(what, phases, 1, "msg/s", {goal});
  std::printf("  %-32s %9.1f MB/s of body | baseline %9.1f MB/s (quiet)\n", "",
              velmora::bench::Percentile(phases.quiet.figures, 0.5) * static_cast<double>(body_bytes) / 1e6,
              velmora::bench::Percentile(phases.quiet.baselines, 0.5) * static_cast<double>(body_bytes) / 1e6);
}

}  // namespace

// Usage: [--smoke] [small|large]: one of the two only when named.
int main(int argc, char** argv) {
  bool smoke = false, small_part = true, large_part = true;
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--smoke") == 0) smoke = true;
    if (std::strcmp(argv[index], "small") == 0) large_part = false;
    if (std::strcmp(argv[index], "large") == 0) small_part = false;
  }
  const int rounds = smoke ? 1 : 21;
  const int busy_loops = smoke ? 1 : 0;
  // Closing the links logs read errors; the figures are the output here.
  Core::Logging::SetLevel(0, 0);
  SSL::Initialize();
  const SSL::ContextPtr context = SSL::CreateContextDH();
  if (!context) return 1;

  std::printf("Framed message connection on TLS loopback (ADH-AES256-SHA), one way, synchronous sends,\n"
              "%d alternated rounds; MB are CBOR body bytes before compression\n", rounds);
  bool complete = true;
  if (small_part) {
    const Json::Value small = Message(0);
    const size_t count = smoke ? 200 : 10000;
    const velmora::bench::Phases rounds_small =
        MessagesPerSecond(rounds, busy_loops, [&] { return Framed(context, small, count); },
                          [&] { return RawTransport(context, small, count); });
    std::printf("Small messages (%zu-byte body) beside the raw transport carrying the same frames (baseline):\n",
                BodySize(small));
    Print("framed small messages", rounds_small, BodySize(small), 0.9);
    complete = complete && rounds_small.Complete();
  }
  if (large_part) {
    const Json::Value large = Message(64 * 1024);
    const size_t count = smoke ? 10 : 200;
    const velmora::bench::Phases rounds_large = MessagesPerSecond(
        rounds, busy_loops, [&] { return Framed(context, large, count); }, [&] { return ZlibAlone(large, count); });
    std::printf("%zu-byte bodies (zlib) beside zlib alone compressing the same body at the framing's level "
                "(baseline):\n", BodySize(large));
    Print("framed 64 KiB messages", rounds_large, BodySize(large), 0.8);
    complete = complete && rounds_large.Complete();
  }
  return complete ? 0 : 1;
}

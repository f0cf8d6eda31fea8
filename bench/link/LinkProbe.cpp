// link_probe: the figures of a TLS link alone, for benchmarks that measure
// what runs over one against the link itself under the same load: bulk
// bytes per second of the raw TLS transport, and the round trip of a small
// framed message whose far end answers it on its owner's loop, as a
// service answers its peer. One line a figure:
//
//   raw-tls MBps=<megabytes per second>
//   framed-round-trip p50_us=<..> p99_us=<..>
//
//   link_probe [--bulk-mib N] [--trips N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/link/RawTransport.h"
#include "bench/rounds/Rounds.h"
#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"

namespace {

using namespace tarvo;

constexpr size_t kRecordBytes = 65536;
constexpr size_t kWarmUp = 8;
constexpr uint64_t kAnswerMs = 10000;

// Microseconds of each round trip after the warm-up; empty when the link
// failed.
std::vector<double> FramedRoundTrips(const SSL::ContextPtr& context, size_t trips) {
  auto pair = Net::Testing::MakeTransportPair(context, context);
  if (!pair.client || !pair.server) return {};
  auto near_owner = Core::WorkLoop::Create("near-owner");
  auto far_owner = Core::WorkLoop::Create("far-owner");
  near_owner->Launch();
  far_owner->Launch();
  auto near = JSON::Connection::Create(pair.client, "Near", "n");
  auto far = JSON::Connection::Create(pair.server, "Far", "f");
  JSON::Connection* answerer = far.get();
  far->Launch([answerer](const std::string&, const std::string&, const Json::Value& packet) { answerer->Send(packet); },
              [](const boost::system::error_code&) {}, far_owner);
  Core::Semaphore answered;
  near->Launch([&answered](const std::string&, const std::string&, const Json::Value&) { answered.Post(); },
               [](const boost::system::error_code&) {}, near_owner);
  Json::Value packet;
  packet["cmd"] = "probe";
  packet["tag"] = "p1";
  std::vector<double> micros;
  for (size_t index = 0; index < kWarmUp + trips; ++index) {
    const auto start = std::chrono::steady_clock::now();
    if (!near->Send(packet) || !answered.TimedWait(kAnswerMs)) {
      micros.clear();
      break;
    }
    const auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (index >= kWarmUp) micros.push_back(took);
  }
  near->Close();
  far->Close();
  near_owner->Terminate(true);
  far_owner->Terminate(true);
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bulk_mib = 64;
  size_t trips = 2000;
  for (int index = 1; index + 1 < argc; index += 2) {
    if (std::strcmp(argv[index], "--bulk-mib") == 0) {
      bulk_mib = std::strtoul(argv[index + 1], nullptr, 10);
    } else if (std::strcmp(argv[index], "--trips") == 0) {
      trips = std::strtoul(argv[index + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: link_probe [--bulk-mib N] [--trips N]\n");
      return 2;
    }
  }
  // Closing the links logs read errors; the figures are the output here.
  Core::Logging::SetLevel(0, 0);
  SSL::Initialize();
  const SSL::ContextPtr context = SSL::CreateContextDH();
  if (!context) return 1;
  const std::vector<uint8_t> record(kRecordBytes, 0x5a);
  const double rate = velmora::bench::RawTransportRate(context, record, bulk_mib * 1024 * 1024 / kRecordBytes);
  const std::vector<double> micros = FramedRoundTrips(context, std::max<size_t>(trips, 1));
  std::printf("raw-tls MBps=%.2f\n", rate / 1e6);
  std::printf("framed-round-trip p50_us=%.1f p99_us=%.1f\n", velmora::bench::Percentile(micros, 0.5),
              velmora::bench::Percentile(micros, 0.99));
  return rate > 0 && !micros.empty() ? 0 : 1;
}

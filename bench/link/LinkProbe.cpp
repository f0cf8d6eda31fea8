// link_probe: the figures of the link two machines' services share a device
// on, for benchmarks that measure what travels over it against the link
// alone under the same load. Two processes, each run in its machine's
// environment (VELMORA_MACHINE) and network with its node's own identity
// context, as the services negotiate their device links: the answering end
// (the machine that shares the device and accepts the link) and the
// measuring end (the machine that connects it).
//
//   link_probe --answer ADDRESS
//     prints "port=<N>", then answers the measuring end's three connections
//   link_probe --to ADDRESS:PORT [--bulk-mib N] [--trips N]
//     prints one line a figure:
//       tls negotiated=<protocol>/<cipher>
//       tls MBps=<megabytes per second of bulk bytes>
//       tls framed-round-trip p50_us=<..> p99_us=<..>
//       tcp MBps=<..>
//       tcp framed-round-trip p50_us=<..> p99_us=<..>
//     where "tcp" is plain TCP on the same path through the same transport
//     and framed connection. A round trip is a small framed message that the
//     far end answers on its owner's loop, as a service answers its peer.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/link/NodeContext.h"
#include "bench/link/ProbeLink.h"
#include "bench/rounds/Rounds.h"
#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/Connection.h"

namespace {

using namespace tarvo;
using velmora::bench::ProbeHeader;
using velmora::bench::ProbeKind;

constexpr size_t kRecordBytes = 65536;
constexpr size_t kWarmUp = 8;
constexpr uint64_t kAnswerMs = 10000;
constexpr uint64_t kBulkMs = 300000;
constexpr int kAcceptMs = 60000;
// The measuring end's connections: the handshake alone, TLS, plain TCP.
constexpr int kConnections = 3;

// Round trips or bulk bytes that did not finish within their time-out; the
// probe's figures are worthless then.
struct LinkFigures {
  double bytes_per_second = 0;
  std::vector<double> micros;
};

// Microseconds of each round trip after the warm-up; empty when the link
// failed. Closes the connection and with it the transport.
std::vector<double> FramedRoundTrips(const std::shared_ptr<IO::Transport>& transport, size_t trips) {
  auto owner = Core::WorkLoop::Create("near-owner");
  owner->Launch();
  auto near = JSON::Connection::Create(transport, "Near", "n");
  Core::Semaphore answered;
  near->Launch([&answered](const std::string&, const std::string&, const Json::Value&) { answered.Post(); },
               [](const boost::system::error_code&) {}, owner);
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
  owner->Terminate(true);
  return micros;
}

// Bulk bytes per second of `count` whole records sent synchronously until
// the far end says it has them all; 0 when the link failed.
double BulkRate(const std::shared_ptr<IO::Transport>& transport, size_t count) {
  const std::vector<uint8_t> record(kRecordBytes, 0x5a);
  Core::Semaphore acknowledged;
  bool whole = false;
  transport->RecvExact(1, [&](const uint8_t*, size_t size, int error) {
    whole = size == 1 && error == 0;
    acknowledged.Post();
  });
  const auto start = std::chrono::steady_clock::now();
  for (size_t index = 0; index < count; ++index) {
    if (transport->Send(record.data(), record.size()) != static_cast<int>(record.size())) break;
  }
  const bool answered = acknowledged.TimedWait(kBulkMs);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!answered) transport->Terminate();  // The read completes with a failure before Terminate returns.
  return whole ? static_cast<double>(count * record.size()) / seconds : 0;
}

LinkFigures MeasureLink(const std::string& address, int port, ProbeKind kind, const SSL::ContextPtr& context,
                        size_t records, size_t trips) {
  const int handle = velmora::bench::ConnectTo(address, port);
  if (handle < 0) return {};
  if (!velmora::bench::WriteHeader(handle, ProbeHeader{kind, uint64_t{records} * kRecordBytes})) {
    ::close(handle);
    return {};
  }
  const auto transport = velmora::bench::OpenTransport(handle, kind, context, false);
  if (!transport) {
    ::close(handle);
    return {};
  }
  LinkFigures figures;
  figures.bytes_per_second = BulkRate(transport, records);
  if (figures.bytes_per_second > 0) figures.micros = FramedRoundTrips(transport, trips);
  transport->Terminate();
  return figures;
}

std::string Negotiated(const std::string& address, int port, const SSL::ContextPtr& context) {
  const int handle = velmora::bench::ConnectTo(address, port);
  if (handle < 0) return "";
  std::string negotiated;
  if (velmora::bench::WriteHeader(handle, ProbeHeader{})) {
    negotiated = velmora::bench::HandshakeOnly(handle, context, false);
  }
  ::close(handle);
  std::replace(negotiated.begin(), negotiated.end(), ' ', '/');
  return negotiated;
}

void PrintFigures(const char* kind, const LinkFigures& figures) {
  std::printf("%s MBps=%.2f\n", kind, figures.bytes_per_second / 1e6);
  std::printf("%s framed-round-trip p50_us=%.1f p99_us=%.1f\n", kind,
              velmora::bench::Percentile(figures.micros, 0.5), velmora::bench::Percentile(figures.micros, 0.99));
}

int Measure(const std::string& target, const SSL::ContextPtr& context, size_t bulk_mib, size_t trips) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return 2;
  const std::string address = target.substr(0, colon);
  const int port = std::atoi(target.c_str() + colon + 1);
  const std::string negotiated = Negotiated(address, port, context);
  const size_t records = std::max<size_t>(bulk_mib * 1024 * 1024 / kRecordBytes, 1);
  const LinkFigures tls = MeasureLink(address, port, ProbeKind::kTLS, context, records, trips);
  const LinkFigures tcp = MeasureLink(address, port, ProbeKind::kPlain, context, records, trips);
  std::printf("tls negotiated=%s\n", negotiated.empty() ? "none" : negotiated.c_str());
  PrintFigures("tls", tls);
  PrintFigures("tcp", tcp);
  return !negotiated.empty() && !tls.micros.empty() && !tcp.micros.empty() ? 0 : 1;
}

// Takes the bulk bytes, says so with one byte, then answers every framed
// message until the other end closes.
bool AnswerLink(const std::shared_ptr<IO::Transport>& transport, uint64_t bulk_bytes) {
  Core::Semaphore sunk;
  uint64_t received = 0;
  bool failed = false;
  std::function<void(const uint8_t*, size_t, int)> on_read = [&](const uint8_t*, size_t size, int error) {
    received += size;
    failed = error != 0;
    if (failed || received >= bulk_bytes) {
      sunk.Post();
    } else {
      transport->Recv(kRecordBytes, on_read);
    }
  };
  // `failed` is read only once the reads have finished.
  const bool sunk_all = bulk_bytes == 0 || (transport->Recv(kRecordBytes, on_read) && sunk.TimedWait(kBulkMs) && !failed);
  const uint8_t acknowledgement = 1;
  if (!sunk_all || transport->Send(&acknowledgement, 1) != 1) {
    transport->Terminate();
    return false;
  }
  auto owner = Core::WorkLoop::Create("far-owner");
  owner->Launch();
  auto far = JSON::Connection::Create(transport, "Far", "f");
  Core::Semaphore closed;
  JSON::Connection* answerer = far.get();
  far->Launch([answerer](const std::string&, const std::string&, const Json::Value& packet) { answerer->Send(packet); },
              [&closed](const boost::system::error_code&) { closed.Post(); }, owner);
  const bool ended = closed.TimedWait(kBulkMs);
  far->Close();
  owner->Terminate(true);
  return ended;
}

int Answer(const std::string& address, const SSL::ContextPtr& context) {
  int port = 0;
  const int listener = velmora::bench::ListenOn(address, port);
  if (listener < 0) return 1;
  std::printf("port=%d\n", port);
  std::fflush(stdout);
  bool answered = true;
  for (int connection = 0; connection < kConnections && answered; ++connection) {
    const int handle = velmora::bench::AcceptWithin(listener, kAcceptMs);
    ProbeHeader header;
    answered = handle >= 0 && velmora::bench::ReadHeader(handle, header);
    if (answered && header.kind == ProbeKind::kHandshake) {
      answered = !velmora::bench::HandshakeOnly(handle, context, true).empty();
    } else if (answered) {
      const auto transport = velmora::bench::OpenTransport(handle, header.kind, context, true);
      if (transport) {
        answered = AnswerLink(transport, header.bulk_bytes);
        continue;
      }
      answered = false;
    }
    if (handle >= 0) ::close(handle);
  }
  ::close(listener);
  return answered ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: link_probe --answer ADDRESS | --to ADDRESS:PORT [--bulk-mib N] [--trips N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bulk_mib = 64;
  size_t trips = 2000;
  std::string answer_on;
  std::string target;
  for (int index = 1; index + 1 < argc; index += 2) {
    if (std::strcmp(argv[index], "--bulk-mib") == 0) {
      bulk_mib = std::strtoul(argv[index + 1], nullptr, 10);
    } else if (std::strcmp(argv[index], "--trips") == 0) {
      trips = std::strtoul(argv[index + 1], nullptr, 10);
    } else if (std::strcmp(argv[index], "--answer") == 0) {
      answer_on = argv[index + 1];
    } else if (std::strcmp(argv[index], "--to") == 0) {
      target = argv[index + 1];
    } else {
      return Usage();
    }
  }
  if (answer_on.empty() == target.empty()) return Usage();
  // Closing the links logs read errors; the figures are the output here.
  Core::Logging::SetLevel(0, 0);
  SSL::Initialize();
  const SSL::ContextPtr context = velmora::bench::NodeContext();
  if (!context) {
    std::fprintf(stderr, "link_probe: this machine has no node identity\n");
    return 1;
  }
  return answer_on.empty() ? Measure(target, context, bulk_mib, std::max<size_t>(trips, 1)) : Answer(answer_on, context);
}

// Bytes per second of bulk request packets through two device transports
// on a loopback TLS link, beside the TLS byte transport alone carrying the
// same bytes between the same kind of endpoints: what packets, compression,
// the driver worker and the receive dispatch cost. And what LZ4 and zlib
// cost on data they cannot shrink, beside no compression, and what sealing a
// transfer's megabyte under AES-256-GCM costs, beside not sealing it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/link/RawTransport.h"
#include "bench/rounds/Rounds.h"
#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/SSLContext.h"
#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "tolmusb/win/transport/UsbTransport.h"
#include "tolmusb/win/transport/testing/ScriptedTranslator.h"

namespace {

using namespace tarvo;
using USB::Testing::Bytes;
using USB::Testing::ScriptedTranslator;

constexpr size_t kRecordBytes = 65536;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bulk data of a USB mass-storage or printer stream: text-like runs that
// LZ4 shrinks, or random bytes that it cannot.
Bytes MakeRecord(bool compressible) {
  Bytes record(kRecordBytes);
  std::mt19937 random(42);
  static const char kText[] = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor ";
  for (size_t index = 0; index < record.size(); ++index) {
    record[index] = compressible ? static_cast<uint8_t>(kText[(index * 7 + index / 64) % (sizeof kText - 1)] ^
                                                        ((random() & 0x7) == 0 ? random() & 0xFF : 0))
                                 : static_cast<uint8_t>(random());
  }
  return record;
}

class Launches : public USB::Transport::Delegate {
 public:
  void UTLaunched(uint32_t, int) override { launched.Post(); }
  void UTUpdated(uint32_t, const Json::Value&) override {}
  void UTClosed(uint32_t, int) override {}
  void UTTerminated(uint32_t, int) override { terminated.Post(); }
  bool UTWantsReconnect(uint32_t) override { return false; }
  void UTInactivityTimeout(uint32_t) override {}
  Core::Semaphore launched;
  Core::Semaphore terminated;
};

// How the two ends seal their packets.
enum class Sealing { kNone, kAesGcm };

// The same records from the sharing end's driver to the using end's, as
// request packets of compression `kind`.
double DeviceTransport(const SSL::ContextPtr& context, const std::shared_ptr<Core::WorkLoop>& owner, int kind,
                       const Bytes& record, size_t count, Sealing sealing = Sealing::kNone) {
  auto pair = Net::Testing::MakeTransportPair(context, context);
  if (!pair.client || !pair.server) return 0;
  auto sharing_source = std::make_shared<USB::Testing::ScriptedSource>();
  auto using_source = std::make_shared<USB::Testing::ScriptedSource>();
  auto driver = std::make_shared<ScriptedTranslator>(0, ScriptedTranslator::Keep::kCountOnly);
  auto virtual_device = std::make_shared<ScriptedTranslator>(0, ScriptedTranslator::Keep::kCountOnly);
  sharing_source->server = driver;
  using_source->client = virtual_device;
  const auto reports = std::make_shared<Launches>();
  auto make = [&](std::shared_ptr<IO::Transport> network, std::shared_ptr<USB::TranslatorSource> source) {
    return USB::Transport::Create({.connection_id = 1,
                                   .compression_kind = kind,
                                   .keep_device = false,
                                   .network = std::move(network),
                                   .delegate = reports,
                                   .owner_loop = owner,
                                   .translators = std::move(source),
                                   .options = {}});
  };
  auto sharing = make(pair.server, sharing_source);
  auto user = make(pair.client, using_source);
  if (sealing == Sealing::kAesGcm) {
    // A connection key as a session hands both ends one; made up here.
    const std::string key(32, '\x5a');
    for (const auto& end : {sharing, user}) {
      end->SetEncryptionKey(key);
      end->SetCipher(USB::Packet::Cipher::kAes256Gcm);
    }
  }
  double rate = 0;
  if (sharing->ShareUsbDevice(std::make_shared<USB::Testing::FakeUsbDevice>("USB/VID_1&PID_1"), 0) &&
      user->StartUsbClient(0) && reports->launched.TimedWait(20000) && reports->launched.TimedWait(20000)) {
    const uint64_t total = uint64_t{count} * record.size();
    const auto start = std::chrono::steady_clock::now();
    driver->Push(record, count);
    if (virtual_device->WaitForReceivedBytes(total, std::chrono::seconds(120))) {
      rate = static_cast<double>(total) / Seconds(start);
    }
  }
  sharing->Terminate();
  user->Terminate();
  pair.server->Terminate();
  // The reports must have all come before they go.
  reports->terminated.Wait();
  reports->terminated.Wait();
  return rate;
}

}  // namespace

// Usage: [--smoke]
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const size_t count = smoke ? 64 : 1024;  // 4 or 64 MiB a measurement
  const int rounds = smoke ? 1 : 11;
  const int busy_loops = smoke ? 1 : 0;
  SSL::Initialize();
  const SSL::ContextPtr context = SSL::CreateContextDH();
  if (!context) return 1;
  auto owner = Core::WorkLoop::Create("owner");
  owner->Launch(1);
  const Bytes compressible = MakeRecord(true);
  const Bytes random = MakeRecord(false);

  const auto raw = [&] { return velmora::bench::RawTransportRate(context, compressible, count); };
  const auto plain = velmora::bench::AlternateQuietAndLoaded(
      rounds, busy_loops, [&] { return DeviceTransport(context, owner, 0, compressible, count); }, raw);
  const auto lz4 = velmora::bench::AlternateQuietAndLoaded(
      rounds, busy_loops, [&] { return DeviceTransport(context, owner, 2, compressible, count); }, raw);
  // A transfer's megabyte at a time, as a disk or a bulk benchmark sends it.
  const Bytes megabyte = [&] {
    Bytes bytes;
    while (bytes.size() < (size_t{1} << 20)) bytes.insert(bytes.end(), random.begin(), random.end());
    return bytes;
  }();
  const size_t megabytes = count * kRecordBytes >> 20;
  const auto sealed = velmora::bench::Alternate(
      rounds, [&] { return DeviceTransport(context, owner, 0, megabyte, megabytes, Sealing::kAesGcm); },
      [&] { return DeviceTransport(context, owner, 0, megabyte, megabytes); });
  const auto lz4_random = velmora::bench::AlternateQuietAndLoaded(
      rounds, busy_loops, [&] { return DeviceTransport(context, owner, 2, random, count); },
      [&] { return DeviceTransport(context, owner, 0, random, count); });
  // zlib passes over a body several times slower than the link carries it.
  const auto zlib_random = velmora::bench::Alternate(
      rounds, [&] { return DeviceTransport(context, owner, 1, random, count); },
      [&] { return DeviceTransport(context, owner, 0, random, count); });
  owner->Terminate(true);

  std::printf("USB device transport on loopback TLS (ADH-AES256-SHA), %d rounds of %zu MiB in %zu-byte records\n",
              rounds, count * kRecordBytes >> 20, kRecordBytes);
  velmora::bench::PrintPhases("zip \"no\" vs raw TLS transport", plain, 1e6, "MB/s", {0.6});
  velmora::bench::PrintPhases("zip \"lz4\", compressible vs raw", lz4, 1e6, "MB/s", {0.5});
  velmora::bench::PrintPhases("lz4 vs \"no\", incompressible", lz4_random, 1e6, "MB/s", {0.95});
  velmora::bench::PrintRatio("zlib vs \"no\", incompressible", zlib_random, 1e6, "MB/s", "(no goal)");
  velmora::bench::PrintRatio("1 MiB records, sealed vs not", sealed, 1e6, "MB/s", "what sealing costs (no goal)");
  return plain.Complete() && lz4.Complete() && lz4_random.Complete() && zlib_random.Complete() && sealed.Complete()
             ? 0
             : 1;
}

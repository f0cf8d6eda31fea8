// A serial port shared through the two COM halves of a device connection
// on a loopback TLS link, used as a virtual port, beside the pty pair the
// real port sits on alone: bytes per second from the application to the
// device, and the round trip of one byte (application -> device -> back).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench/rounds/Rounds.h"
#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"
#include "platform/serial/Ports.h"
#include "platform/serial/testing/ChildProgram.h"
#include "testing/TempFolder.h"
#include "tolmusb/win/com/ComConnection.h"
#include "tolmusb/win/com/testing/ComTesting.h"

namespace {

using namespace tarvo;
namespace serial = platform::serial;
using Clock = std::chrono::steady_clock;

// Two byte paths are put behind the same End interface, so Throughput and RoundTrip run unchanged
// on either. On the shared path the application's bytes go through the using side, the TLS pair
// and the sharing side to the registered pty port, and come out at the device descriptor. The
// baseline is a second pty pair with nothing between its ends. Both ends must be non-blocking,
// because the loops here do their own waiting.
constexpr int kWaitMs = 5000;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One end of a byte path: how to write and how to read without blocking.
struct End {
  // Both calls return the bytes moved, perhaps fewer than asked, and 0 when nothing could be moved
  // now; the caller tries again.
  std::function<size_t(const uint8_t*, size_t)> write;
  std::function<size_t(uint8_t*, size_t)> read;
  int poll_fd;  // readable when `read` has bytes (or -1: poll by sleeping)
};

// An error, a full or empty buffer and an end of file all become 0. The descriptor stays the
// caller's to close.
End FdEnd(int fd) {
  return {[fd](const uint8_t* data, size_t count) {
            const ssize_t put = write(fd, data, count);
            return put > 0 ? static_cast<size_t>(put) : size_t{0};
          },
          [fd](uint8_t* data, size_t count) {
            const ssize_t got = read(fd, data, count);
            return got > 0 ? static_cast<size_t>(got) : size_t{0};
          },
          fd};
}

// Both functions hold a share of the port. It offers no descriptor to wait on, hence the -1.
End PortEnd(const std::shared_ptr<serial::Port>& port) {
  return {[port](const uint8_t* data, size_t count) { return port->Write(data, count); },
          [port](uint8_t* data, size_t count) { return port->Read(data, count); }, -1};
}

// The 5 seconds cover the whole read, not each piece. False means that fewer than `count` bytes
// came, and those are already in `data`.
bool ReadExactly(const End& end, uint8_t* data, size_t count) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  size_t got = 0;
  while (got < count && Clock::now() < deadline) {
    const size_t now = end.read(data + got, count - got);
    got += now;
    // While bytes keep coming the loop reads on without waiting.
    if (now > 0) continue;
    if (end.poll_fd >= 0) {
      pollfd readable{end.poll_fd, POLLIN, 0};
      // Waits at most 10 ms at a time, so that the deadline is looked at again even if nothing
      // comes.
      poll(&readable, 1, 10);
    } else {
      std::this_thread::yield();
    }
  }
  return got == count;
}

// Bytes per second from `from` to `to`.
double Throughput(const End& from, const End& to, size_t total) {
  std::vector<uint8_t> block(4096);
  for (size_t at = 0; at < block.size(); ++at) block[at] = static_cast<uint8_t>(at);
  std::vector<uint8_t> sink(total);
  const auto start = Clock::now();
  // Reads at the same time as the writes below: the path holds only a limited number of bytes, and
  // without a reader the writes would soon take none.
  std::thread reader([&] { ReadExactly(to, sink.data(), total); });
  for (size_t sent = 0; sent < total;) {
    // The last block is cut to fit: 10000 bytes go as 4096, 4096 and 1808. After a short write the
    // next one starts at the block's first byte again.
    const size_t put = from.write(block.data(), std::min(block.size(), total - sent));
    if (put == 0) std::this_thread::yield();
    sent += put;
  }
  // The clock is read after the join, so the time includes the arrival of the bytes and not just
  // their writing.
  reader.join();
  return static_cast<double>(total) / Seconds(start);
}

// Seconds of one byte there and back.
double RoundTrip(const End& near, const End& far, int count) {
  // The far end sends back the byte it read. Any failed step gives 0 in place of a time; otherwise
  // 500 trips in 0.05 s give 0.0001 s each.
  const auto start = Clock::now();
  for (int round = 0; round < count; ++round) {
    uint8_t byte = static_cast<uint8_t>(round);
    if (near.write(&byte, 1) != 1 || !ReadExactly(far, &byte, 1) || far.write(&byte, 1) != 1 ||
        !ReadExactly(near, &byte, 1)) {
      return 0;
    }
  }
  return Seconds(start) / count;
}

}  // namespace

// Usage: [--smoke]
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const size_t total = smoke ? 64 * 1024 : 4 * 1024 * 1024;
  const int trips = smoke ? 20 : 500;
  const int rounds = smoke ? 1 : 9;
  const int busy_loops = smoke ? 1 : 0;

  velmora::test::TempFolder real_folder("velmora-com-bench");
  serial::testing::PtyPair real(real_folder.path());
  velmora::test::TempFolder alone_folder("velmora-com-bench-pty");
  serial::testing::PtyPair alone(alone_folder.path());
  if (!real.ready() || !alone.ready()) {
    std::fprintf(stderr, "socat made no pty pair\n");
    return 1;
  }
  const std::u16string port_name = COM::Testing::UniquePortName(u"COM3-");
  const std::u16string virtual_name = COM::Testing::UniquePortName(u"COM7-");
  // The sharing side opens its port by name, so the name must lead to the pty before Start.
  serial::RegisterPort(port_name, real.port_path());
  // Non-blocking, as ReadExactly needs; O_NOCTTY keeps the pty from becoming the program's
  // controlling terminal.
  const int device = open(real.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);

  SSL::Initialize();
  auto context = SSL::CreateContextDH();
  auto pair = Net::Testing::MakeTransportPair(context, context);
  COM::ComConnection::Options options;
  options.timing = COM::Testing::QuickTiming();
  auto sharing = COM::ComConnection::Create(COM::ComConnection::Side::kSharing, port_name, pair.server, options);
  auto using_side = COM::ComConnection::Create(COM::ComConnection::Side::kUsing, virtual_name, pair.client, options);
  int error = 0;
  std::shared_ptr<serial::Port> application;
  // The order matters: the virtual port exists for the application to open only once the using
  // side has started.
  if (device < 0 || sharing->Start() != 0 || using_side->Start() != 0 ||
      !(application = serial::OpenPortAs(virtual_name, u"bench", error))) {
    std::fprintf(stderr, "the shared port did not come up\n");
    return 1;
  }
  const int alone_near = open(alone.port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  const int alone_far = open(alone.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);

  const End shared_near = PortEnd(application), shared_far = FdEnd(device);
  const End pty_near = FdEnd(alone_near), pty_far = FdEnd(alone_far);
  const auto bytes = velmora::bench::AlternateQuietAndLoaded(
      rounds, busy_loops, [&] { return Throughput(shared_near, shared_far, total); },
      [&] { return Throughput(pty_near, pty_far, total); });
  // Seconds become microseconds; a failed measurement stays 0.
  const auto trip = velmora::bench::AlternateQuietAndLoaded(
      rounds, busy_loops, [&] { return RoundTrip(shared_near, shared_far, trips) * 1e6; },
      [&] { return RoundTrip(pty_near, pty_far, trips) * 1e6; });
  // The ratio is shared over alone: with 100 MB/s on the bare pair, the goal asks for 30.
  velmora::bench::PrintPhases("shared COM port vs pty pair alone, application to device", bytes, 1e6, "MB/s",
                              {0.3});
  // Here less is better: with 20 us on the bare pair, up to 200 us meets the goal.
  velmora::bench::PrintPhases("one-byte round trip, shared vs pty pair alone", trip, 1, "us",
                              {10, velmora::bench::Goal::Better::kLower});

  application.reset();
  using_side->Terminate();
  sharing->Terminate();
  close(device);
  close(alone_near);
  close(alone_far);
  serial::UnregisterPort(port_name);
  // Fails on incomplete measurements, not on missed goals.
  return bytes.Complete() && trip.Complete() ? 0 : 1;
}

// What a user process sends the kernel host on its socket, which every user
// of the machine may reach: after its greeting and the open of a toy control
// device (its handle is the process's first, 4), each chunk of the input,
// {u8 message type, u16 length, payload}, goes out as one frame with the
// chunk's number as its id, and the host's client serves the frames into a
// user process of its own, as it serves a program's. At the end of the input
// the stream ends and the process dies, which ends its pending requests.
// The toy driver's deliberate misuses (the verifier's own test cases) are
// not sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/ResidentHeap.h"
#include "platform/kernel/host/HostClient.h"
#include "platform/kernel/testing/ToyControlDriver.h"
#include "platform/win32/HostProtocol.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

namespace host = platform::win32::host;

// Where a device control's code lies in its payload: after the handle and
// the key.
constexpr size_t kControlCodeAt = 16;
constexpr uint32_t kFirstMisuse = 0x810;

ksim::Kernel* TheKernel() {
  static ksim::Kernel* kernel = [] {
    ksim::KeepFreedBuffersInTheHeap();
    velmora::fuzz::UseScratchMachineRoot();
    ksim::Kernel::Options options;
    options.clock = ksim::Clock::Kind::kReal;
    ksim::Kernel* made = ksim::Kernel::Create(options).release();
    ksim::NtStatus status = ksim::status::kSuccess;
    if (!made || !made->LoadDriver("ksimtoy", &ksim::toy::DriverEntry, &status)) __builtin_trap();
    return made;
  }();
  return kernel;
}

bool IsToyMisuse(const uint8_t* payload, size_t length) {
  if (length < kControlCodeAt + 4) return false;
  uint32_t code;
  std::memcpy(&code, payload + kControlCodeAt, sizeof(code));
  const uint32_t function = (code >> 2) & 0xFFF;
  return (code >> 16) == ksim::toy::kDeviceType && function >= kFirstMisuse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ksim::Kernel* kernel = TheKernel();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) __builtin_trap();
  auto client = std::make_shared<ksim::HostClient>(kernel, ends[0], nullptr);
  std::thread served([client] { client->Serve(); });
  // The host's answers are read away, so that its sends never block.
  std::thread drained([socket = ends[1]] {
    uint8_t answers[4096];
    for (;;) {
      const ssize_t got = read(socket, answers, sizeof(answers));
      if (got == 0 || (got < 0 && errno != EINTR)) return;
    }
  });
  host::Channel channel(ends[1]);
  host::Writer hello;
  hello.U32(static_cast<uint32_t>(getpid())).Text("frames-fuzz");
  channel.Send(host::Message::kHello, 0, hello.bytes());
  host::Writer open;
  open.Text16(u"\\\\.\\KsimToy");
  channel.Send(host::Message::kCreate, 0, open.bytes());
  uint32_t id = 0;
  velmora::fuzz::ForEachChunk(data, size, [&](uint8_t type, const uint8_t* payload, size_t length) {
    ++id;
    if (type == static_cast<uint8_t>(host::Message::kIoctl) && IsToyMisuse(payload, length)) return;
    channel.Send(static_cast<host::Message>(type), id, host::Channel::Parts{{payload, length}});
  });
  shutdown(ends[1], SHUT_WR);
  served.join();
  client->Disconnect();
  drained.join();
  close(ends[1]);
  return 0;
}

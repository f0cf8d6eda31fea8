// The kernel host as a process of its own and the service's side of the
// block pools in another: records of every size cross the pools of the
// pool echo driver loaded in the host; a client killed while its requests
// pend leaves nothing behind; a lost host is reported to the client, which
// recovers when the host comes back; hostile blocks from a client leave the
// host up.

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Buffer.h"
#include "platform/kernel/host/testing/HostProcess.h"
#include "platform/kernel/host/testing/KilledClient.h"
#include "platform/kernel/testing/ToyControlDriver.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/HostLink.h"
#include "platform/win32/HostProtocol.h"
#include "testing/LogCapture.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/translators/PoolRecords.h"
#include "tolmusb/win/usb/testing/EchoTranslator.h"

namespace {

namespace win = platform::win32;
using tarvo::USB::testing::EchoTranslator;
using tarvo::USB::testing::Echoes;
using tarvo::USB::testing::Record;
using tarvo::USB::testing::SetPoolSetting;
using velmora::test::HostProcess;
using velmora::test::LogCapture;

// The toy driver's request that pends until it is cancelled.
constexpr uint32_t kToyPend = (0x8000u << 16) | (0x802u << 2);


class KernelHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace service = platform::service;
    ASSERT_EQ(service::InstallService({u"qustub", u"USB stub", u"qusbstub.sys",
                                       service::SERVICE_KERNEL_DRIVER}),
              0u);
    ASSERT_TRUE(StartHost());
    win::InstallKernelLink(std::make_shared<win::HostLink>());
    LogCapture::Get().Clear();
  }

  void TearDown() override { win::InstallKernelLink(nullptr); }

  bool StartHost() {
    return host_.Start(KSIM_HOST, {{"poolecho", POOL_ECHO_IMAGE}, {"ksimtoy", KSIM_TOY_IMAGE}}, {});
  }

  // Opens the toy driver and leaves a request pending on it.
  static win::HANDLE PendOnToy(win::OVERLAPPED* overlapped) {
    win::HANDLE toy = win::CreateFileW(u"\\\\.\\KsimToy", win::GENERIC_ALL, 0, nullptr,
                                       win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr);
    if (toy == win::INVALID_HANDLE_VALUE) return toy;
    overlapped->hEvent = win::CreateEventW(nullptr, 1, 0, nullptr);
    uint8_t output[4];
    if (win::DeviceIoControl(toy, kToyPend, nullptr, 0, output, sizeof(output), nullptr,
                             overlapped) ||
        win::GetLastError() != win::ERROR_IO_PENDING) {
      ADD_FAILURE() << "the toy's request did not pend";
    }
    return toy;
  }

  velmora::test::ScopedMachineRoot machine_;
  HostProcess host_;
};

TEST_F(KernelHostTest, RecordsOfEverySizeCrossThePoolsOfTheHost) {
  for (uint32_t block_size : {1500000u, 4096u}) {
    SCOPED_TRACE(block_size);
    ASSERT_TRUE(SetPoolSetting(u"drv-block-size", block_size));
    EchoTranslator translator;
    ASSERT_EQ(translator.Startup(), 0);
    uint32_t number = 1;
    for (uint32_t length : {97u, block_size - 1, block_size, block_size + 1, 2u << 20}) {
      SCOPED_TRACE(length);
      EXPECT_TRUE(Echoes(translator, length, number++));
    }
    translator.Shutdown();
  }
  EXPECT_EQ(host_.Stop(), 0) << "the ledger is not clean";
}

TEST_F(KernelHostTest, AClientKilledWithRequestsPendingLeavesNothingBehind) {
  // A client with pools handed over, a record across and a request
  // pending, killed.
  EXPECT_TRUE(velmora::test::KillClientWhenReady([](const std::function<void()>& hold) {
    EchoTranslator translator;
    win::OVERLAPPED overlapped{};
    if (translator.Startup() == 0 && Echoes(translator, 500, 1) &&
        PendOnToy(&overlapped) != win::INVALID_HANDLE_VALUE) {
      hold();
    }
  }));
  // The echo driver takes one set of pools: the dead client's go with it
  // once the host has seen the end of its connection.
  EchoTranslator translator;
  ASSERT_TRUE(velmora::test::WaitUntil(
      [&] {
        if (translator.Startup() == 0) return true;
        translator.Shutdown();
        return false;
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(Echoes(translator, 300, 2));
  translator.Shutdown();
  // Its pending request was cancelled and its views dropped: nothing leaks.
  EXPECT_EQ(host_.Stop(), 0) << "the ledger is not clean";
}

TEST_F(KernelHostTest, ALostHostIsReportedAndTheClientRecoversWhenItReturns) {
  EchoTranslator translator;
  ASSERT_EQ(translator.Startup(), 0);
  auto reading = std::async(std::launch::async, [&] {
    CBuffer packet;
    return translator.GetDataFromDriver(packet);
  });
  win::OVERLAPPED overlapped{};
  win::HANDLE toy = PendOnToy(&overlapped);
  ASSERT_NE(toy, win::INVALID_HANDLE_VALUE);
  host_.Kill();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  EXPECT_TRUE(LogCapture::Get().Contains("USB::BaseUsbTranslator::GetDataFromDriver",
                                         "failed to read from driver"));
  win::DWORD transferred = 0;
  EXPECT_FALSE(win::GetOverlappedResult(toy, &overlapped, &transferred, 1));
  EXPECT_EQ(win::GetLastError(), win::ERROR_DEVICE_NOT_CONNECTED);
  translator.Shutdown();
  // A handle of the lost host is refused, not taken for another file.
  EXPECT_FALSE(win::CloseHandle(toy));
  win::CloseHandle(overlapped.hEvent);

  ASSERT_TRUE(StartHost());
  EchoTranslator again;
  ASSERT_EQ(again.Startup(), 0);
  EXPECT_TRUE(Echoes(again, 1000, 3));
  again.Shutdown();
  EXPECT_EQ(host_.Stop(), 0) << "the ledger is not clean";
}

TEST_F(KernelHostTest, HostileBlocksFromAClientLeaveTheHostUp) {
  ASSERT_TRUE(SetPoolSetting(u"drv-block-size", 1024));
  struct Case {
    const char* what;
    uint32_t total_length;
    uint32_t length;
  } cases[] = {
      {"a last piece of 1-95 bytes", 50, 50},
      {"a length above the block size", 2000, 2000},
      {"a continued block claiming more than a block", 5000, tarvo::USB::kBlockContinued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EchoTranslator translator;
    ASSERT_EQ(translator.Startup(), 0);
    uint8_t* block = translator.write_pool().AcquireWriteBlock();
    ASSERT_NE(block, nullptr);
    std::vector<uint8_t> record = Record(1024, 5);
    memcpy(record.data(), &c.total_length, 4);
    memcpy(record.data() + 4, &c.length, 4);
    memcpy(block, record.data(), record.size());
    translator.write_pool().CommitWriteBlock();
    translator.Shutdown();
  }
  // The host still serves, and has nothing to report.
  std::string text;
  EXPECT_EQ(static_cast<win::HostLink&>(win::CurrentKernelLink()).Machine("ledger", &text), 0u);
  EXPECT_EQ(text, "");
  EchoTranslator translator;
  ASSERT_EQ(translator.Startup(), 0);
  EXPECT_TRUE(Echoes(translator, 700, 6));
  translator.Shutdown();
  EXPECT_EQ(host_.Stop(), 0) << "the ledger is not clean";
}

// A raw connection to the host, speaking frames by hand.
class RawConnection {
 public:
  RawConnection() : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = win::host::SocketPath();
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    connected_ = connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawConnection() { close(socket_); }

  bool connected() const { return connected_; }
  int socket() const { return socket_; }
  void Send(const void* bytes, size_t length) { (void)!send(socket_, bytes, length, MSG_NOSIGNAL); }
  void Hello(uint32_t pid) {
    win::host::Writer hello;
    hello.U32(pid).Text("raw");
    win::host::Channel(socket_).Send(win::host::Message::kHello, 0, hello.bytes());
  }
  // The next frame from the host, within the time-out.
  bool Next(win::host::Frame* frame) {
    pollfd entry{socket_, POLLIN, 0};
    return poll(&entry, 1, 20000) == 1 && win::host::ReadFrame(socket_, frame);
  }
  // Sends a request and waits for the frame with its id; false on a
  // time-out or the end of the connection.
  bool Call(win::host::Message type, uint32_t id, const std::vector<uint8_t>& payload,
            win::host::Frame* answer) {
    if (!win::host::Channel(socket_).Send(type, id, payload)) return false;
    while (Next(answer)) {
      if (answer->id == id) return true;
    }
    return false;
  }
  // True when the host ends the connection within the time-out.
  bool Ended() {
    pollfd entry{socket_, POLLIN, 0};
    if (poll(&entry, 1, 20000) != 1) return false;
    char byte;
    return recv(socket_, &byte, 1, 0) == 0;
  }

 private:
  int socket_;
  bool connected_ = false;
};

TEST_F(KernelHostTest, MalformedConnectionsEndAloneAndTheHostServesOn) {
  struct Case {
    const char* what;
    std::function<void(RawConnection&)> play;
  } cases[] = {
      {"a hello with another process id", [](RawConnection& c) { c.Hello(getpid() + 1); }},
      {"a request before the hello",
       [](RawConnection& c) {
         uint32_t header[3] = {static_cast<uint32_t>(win::host::Message::kCreate), 1, 0};
         c.Send(header, sizeof(header));
       }},
      {"a frame above the limit",
       [](RawConnection& c) {
         c.Hello(getpid());
         uint32_t header[3] = {static_cast<uint32_t>(win::host::Message::kIoctl), 1,
                               win::host::kMaxFrame + 1};
         c.Send(header, sizeof(header));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection;
    ASSERT_TRUE(connection.connected());
    c.play(connection);
    EXPECT_TRUE(connection.Ended());
  }
  EchoTranslator translator;
  ASSERT_EQ(translator.Startup(), 0);
  EXPECT_TRUE(Echoes(translator, 400, 7));
  translator.Shutdown();
  EXPECT_EQ(host_.Stop(), 0) << "the ledger is not clean";
}

// Greets the host on `connection` and opens the toy driver: its handle.
bool OpenToy(RawConnection& connection, uint64_t* toy) {
  if (!connection.connected()) return false;
  connection.Hello(getpid());
  win::host::Frame frame;
  win::host::Writer open;
  open.Text16(u"\\\\.\\KsimToy");
  if (!connection.Call(win::host::Message::kCreate, 1, open.bytes(), &frame)) return false;
  win::host::Reader opened(frame.payload);
  if (opened.U32() != 0) return false;
  *toy = opened.U64();
  return true;
}

// A request that pends is announced (IoStarted before its IoDone) only to
// an overlapped caller, the one that returns before the request is done;
// a caller without an OVERLAPPED waits for the IoDone alone.
TEST_F(KernelHostTest, APendedRequestIsAnnouncedOnlyToAnOverlappedCaller) {
  using win::host::Frame;
  using win::host::Message;
  RawConnection connection;
  uint64_t toy = 0;
  ASSERT_TRUE(OpenToy(connection, &toy));
  Frame frame;
  struct Case {
    const char* what;
    uint64_t key;
    bool announced;
  } cases[] = {{"without an OVERLAPPED", 0, false}, {"overlapped", 0x5000, true}};
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t request = ++id;
    win::host::Writer ioctl;
    ioctl.U64(toy).U64(c.key).U32(kToyPend).U32(4);
    ASSERT_TRUE(win::host::Channel(connection.socket()).Send(Message::kIoctl, request, ioctl.bytes()));
    if (c.announced) {
      ASSERT_TRUE(connection.Next(&frame));
      EXPECT_EQ(frame.id, request);
      EXPECT_EQ(frame.type, Message::kIoStarted);
    }
    // The request pends until it is cancelled. A caller without an
    // OVERLAPPED cannot tell when it has reached the driver (a cancel that
    // comes first is lost on the toy): the cancel is repeated until the
    // request ends. Only the cancels' replies and its IoDone may come.
    bool done = false;
    for (int attempt = 0; attempt < 500 && !done; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      win::host::Writer cancel;
      cancel.U64(toy).U64(c.key);
      const uint32_t cancel_id = ++id;
      ASSERT_TRUE(win::host::Channel(connection.socket()).Send(Message::kCancel, cancel_id, cancel.bytes()));
      for (bool replied = false; !replied;) {
        ASSERT_TRUE(connection.Next(&frame));
        replied = frame.type == Message::kReply && frame.id == cancel_id;
        if (replied) continue;
        EXPECT_EQ(frame.id, request);
        EXPECT_EQ(frame.type, Message::kIoDone);
        done = true;
      }
    }
    EXPECT_TRUE(done);
  }
  win::host::Writer close;
  close.U64(toy);
  EXPECT_TRUE(connection.Call(Message::kClose, ++id, close.bytes(), &frame));
}

// A driver that completes a request before its dispatch returns pending:
// the overlapped caller hears of its end alone, and no start follows it,
// which the caller would only be woken to drop.
TEST_F(KernelHostTest, ARequestDoneBeforeItsDispatchReturnsIsNotAnnouncedAfter) {
  using Message = win::host::Message;
  RawConnection connection;
  uint64_t toy = 0;
  ASSERT_TRUE(OpenToy(connection, &toy));
  uint32_t id = 10;
  win::host::Frame frame;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const uint32_t request = ++id;
    win::host::Writer ioctl;
    ioctl.U64(toy).U64(0x5000).U32(ksim::toy::kIoctlCompleteThenPend).U32(4);
    ASSERT_TRUE(win::host::Channel(connection.socket()).Send(Message::kIoctl, request, ioctl.bytes()));
    ASSERT_TRUE(connection.Next(&frame));
    EXPECT_EQ(frame.id, request);
    EXPECT_EQ(frame.type, Message::kIoDone);
    // What comes next is the answer to the next request, nothing of this one.
    win::host::Writer machine;
    machine.Text("ledger");
    const uint32_t next = ++id;
    ASSERT_TRUE(win::host::Channel(connection.socket()).Send(Message::kMachine, next, machine.bytes()));
    ASSERT_TRUE(connection.Next(&frame));
    EXPECT_EQ(frame.id, next);
    EXPECT_EQ(frame.type, Message::kReply);
  }
  win::host::Writer close;
  close.U64(toy);
  EXPECT_TRUE(connection.Call(Message::kClose, ++id, close.bytes(), &frame));
}

// A device control's input is read from the socket into the system buffer
// its head asks for: inputs of every size around a page, the socket's
// default buffer, a megabyte and the widened buffer reach the driver whole
// in each buffering method, and a request whose head is cut short, whose
// handle is wrong or whose output is too long fails alone and leaves no
// buffer behind.
TEST_F(KernelHostTest, DeviceControlInputsOfEverySizeReachTheDriverWhole) {
  using win::host::Message;
  RawConnection connection;
  uint64_t toy = 0;
  ASSERT_TRUE(OpenToy(connection, &toy));
  win::host::Frame frame;

  struct Case {
    std::string what;
    uint64_t handle;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t output;
    uint32_t status;
    std::vector<uint8_t> answer;
  };
  // A pattern that does not repeat every 256 bytes: a slip by any whole
  // number of them shows.
  auto pattern = [](size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
  };
  auto transformed = [](std::vector<uint8_t> bytes) {
    for (uint8_t& byte : bytes) byte ^= 0x5A;
    return bytes;
  };
  auto counted = [](uint32_t count, std::vector<uint8_t> rest) {
    std::vector<uint8_t> bytes(4);
    memcpy(bytes.data(), &count, 4);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
  };
  constexpr uint32_t kDefaultBuffer = 212992;
  constexpr uint32_t kWideBuffer = 4 << 20;
  std::vector<Case> cases;
  for (uint32_t length : {1u, 23u, 24u, 25u, 4095u, 4096u, 4097u, kDefaultBuffer - 37, kDefaultBuffer,
                          kDefaultBuffer + 1, 1u << 20, (1u << 20) + 1, kWideBuffer + 1}) {
    cases.push_back({"buffered " + std::to_string(length), toy, ksim::toy::kIoctlTransform, pattern(length), length, 0,
                     transformed(pattern(length))});
  }
  cases.push_back({"buffered, output longer than the input", toy, ksim::toy::kIoctlTransform, pattern(5000), 9000, 0,
                   transformed(pattern(5000))});
  {
    const std::vector<uint8_t> bytes = pattern(kDefaultBuffer + 5);
    uint32_t sum = 0;
    for (uint8_t byte : bytes) sum += byte;
    std::vector<uint8_t> answer(4);
    memcpy(answer.data(), &sum, 4);
    cases.push_back({"neither", toy, ksim::toy::kIoctlSumNeither, counted(static_cast<uint32_t>(bytes.size()), bytes), 4, 0,
                     answer});
  }
  cases.push_back({"out-direct", toy, ksim::toy::kIoctlFillDirect, counted(70000, {}), 70000, 0,
                   std::vector<uint8_t>(70000, 0xA5)});
  cases.push_back({"a wrong handle", toy + 4096, ksim::toy::kIoctlTransform, pattern(1 << 20), 1 << 20, 0xC0000008u, {}});
  cases.push_back({"an output above the frame limit", toy, ksim::toy::kIoctlTransform, pattern(100), win::host::kMaxFrame + 1,
                   0xC000000Du, {}});
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win::host::Writer head;
    head.U64(c.handle).U64(0).U32(c.code).U32(c.output);
    ASSERT_TRUE(win::host::Channel(connection.socket()).Send(Message::kIoctl, ++id, {head.bytes(), c.input}));
    ASSERT_TRUE(connection.Next(&frame));
    EXPECT_EQ(frame.id, id);
    ASSERT_EQ(frame.type, Message::kIoDone);
    win::host::Reader done(frame.payload);
    EXPECT_EQ(done.U32(), c.status);
    EXPECT_EQ(done.U64(), c.answer.size());
    size_t length = 0;
    const uint8_t* output = done.Rest(&length);
    ASSERT_EQ(length, c.answer.size());
    EXPECT_TRUE(std::equal(c.answer.begin(), c.answer.end(), output));
  }
  // A head cut short: nothing to size a buffer by.
  win::host::Writer short_head;
  short_head.U64(toy).U32(ksim::toy::kIoctlTransform);
  ASSERT_TRUE(connection.Call(Message::kIoctl, ++id, short_head.bytes(), &frame));
  EXPECT_EQ(frame.type, Message::kIoDone);
  EXPECT_EQ(win::host::Reader(frame.payload).U32(), 0xC000000Du);
  win::host::Writer close;
  close.U64(toy);
  EXPECT_TRUE(connection.Call(Message::kClose, ++id, close.bytes(), &frame));
  EXPECT_EQ(host_.Stop(), 0) << "the ledger is not clean";
}

}  // namespace

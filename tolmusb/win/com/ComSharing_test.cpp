// A real port on a pty shared by one side and used on the other as a
// virtual port, the two COM halves joined over a loopback TLS link; and the
// using side against Debian's ser2net on the telnet protocol.

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Net/SSLContext.h"
#include "common/Net/Socket.h"
#include "common/Net/Transport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "platform/serial/Ports.h"
#include "platform/serial/testing/ChildProgram.h"
#include "platform/serial/testing/Reading.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/com/ComConnection.h"
#include "tolmusb/win/com/TelnetProtocol.h"
#include "tolmusb/win/com/testing/ComTesting.h"

namespace tarvo::COM {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace serial = platform::serial;
using velmora::test::WaitUntil;

ComConnection::Options FastOptions() {
  ComConnection::Options options;
  options.timing = Testing::QuickTiming();
  return options;
}

Bytes AllByteValues() {
  Bytes bytes(256);
  for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<uint8_t>(at);
  return bytes;
}

// The real port on a pty; the test holds the device end of its cable.
class PtyPort {
 public:
  PtyPort() : folder_("velmora-com"), pair_(folder_.path()) {
    link = serial::RegisterPort(name, pair_.port_path());
    device = open(pair_.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  }
  ~PtyPort() {
    close(device);
    serial::UnregisterPort(name);
  }
  bool ready() const { return pair_.ready() && device >= 0; }
  const std::string& path() const { return pair_.port_path(); }
  termios Termios() const {
    termios settings{};
    const int watcher = open(pair_.port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    tcgetattr(watcher, &settings);
    close(watcher);
    return settings;
  }

  const std::u16string name = Testing::UniquePortName(u"COM3-");
  std::shared_ptr<serial::SerialLink> link;
  int device = -1;

 private:
  velmora::test::TempFolder folder_;
  serial::testing::PtyPair pair_;
};

class ComSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.ready());
    SSL::Initialize();
    auto context = SSL::CreateContextDH();
    Net::Testing::TransportPair pair = Net::Testing::MakeTransportPair(context, context);
    ASSERT_TRUE(pair.server && pair.client);
    sharing_ = ComConnection::Create(ComConnection::Side::kSharing, port_.name, pair.server, FastOptions());
    using_ = ComConnection::Create(ComConnection::Side::kUsing, virtual_name_, pair.client, FastOptions());
    ASSERT_EQ(sharing_->Start(), 0);
    ASSERT_EQ(using_->Start(), 0);
    int error = 0;
    application_ = serial::OpenPortAs(virtual_name_, u"terminal.exe", error);
    ASSERT_TRUE(application_) << error;
  }
  void TearDown() override {
    application_.reset();
    if (using_) using_->Terminate();
    if (sharing_) sharing_->Terminate();
  }

  // Both sides have the COM option on at the other side (a line change
  // before that goes out only with the state pushed when it comes on, which
  // the other side may take for the answer to its own push) and every
  // answer they asked for: a line change sent now cannot be mistaken for
  // one.
  bool Settled() {
    return WaitUntil(
        [&] {
          for (const std::shared_ptr<ComConnection>& side : {sharing_, using_}) {
            CTelnetProtocol& protocol = side->protocol();
            const bool com_on_there = (protocol.OptionState(CTelnetProtocol::kComPort) & 0x08) != 0;
            if (!com_on_there || protocol.OutstandingAnswers() != 0) return false;
          }
          return true;
        },
        10s);
  }

  PtyPort port_;
  const std::u16string virtual_name_ = Testing::UniquePortName(u"COM7-");
  std::shared_ptr<ComConnection> sharing_;
  std::shared_ptr<ComConnection> using_;
  std::shared_ptr<serial::Port> application_;
};

TEST_F(ComSharingTest, ApplicationOnTheVirtualPortDrivesTheRealPort) {
  ASSERT_TRUE(application_->SetBaudRate(19200));
  ASSERT_TRUE(application_->SetLineControl({0, 2, 7}));  // 19200,E,7,1
  EXPECT_TRUE(WaitUntil([&] { return cfgetospeed(&static_cast<const termios&>(port_.Termios())) == B19200; }, 10s))
      << "the real port's termios shows the application's speed";
  EXPECT_TRUE(WaitUntil([&] { return port_.link->GetSettings().line == serial::LineControl{0, 2, 7}; }, 10s))
      << "and its line control (which a pty's termios cannot hold)";
  EXPECT_FALSE(port_.Termios().c_cflag & CSTOPB);
  EXPECT_TRUE(WaitUntil([&] { return sharing_->translator().GetCurrentSettingsText() == u"19200,E,7,1"; }, 10s));

  const Bytes bytes = AllByteValues();
  ASSERT_EQ(application_->Write(bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(serial::testing::ReadFromFd(port_.device, bytes.size()), bytes);
  ASSERT_EQ(write(port_.device, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(serial::testing::ReadFromPort(*application_, bytes.size()), bytes);
}

TEST_F(ComSharingTest, ModemLinesCrossBetweenTheTwoPorts) {
  struct Output {
    const char* what;
    serial::Line line;
    std::function<void(serial::Port&, bool)> set;
  } outputs[] = {
      {"DTR", serial::Line::kDtr, [](serial::Port& port, bool on) { port.SetDtr(on); }},
      {"RTS", serial::Line::kRts, [](serial::Port& port, bool on) { port.SetRts(on); }},
  };
  // Each change flips the application's line after the last change was
  // answered: the wire cannot tell a request from an answer with the same
  // code and value, so line states that both sides push at the same moment
  // at the start may cross unseen (see the notes).
  std::shared_ptr<serial::SerialLink> virtual_link = serial::virtual_driver::LinkOf(virtual_name_);
  for (int round = 0; round < 3; ++round) {
    for (const Output& output : outputs) {
      const bool on = !virtual_link->Output(0, output.line);
      SCOPED_TRACE(std::string(output.what) + (on ? " on" : " off"));
      ASSERT_TRUE(Settled());
      output.set(*application_, on);
      EXPECT_TRUE(WaitUntil([&] { return port_.link->Output(0, output.line) == on; }, 10s))
          << "the real port's output follows the application's";
    }
  }
  struct Input {
    const char* what;
    serial::Line line;
    uint32_t status;
  } inputs[] = {
      {"CTS", serial::Line::kCts, serial::MS_CTS_ON},
      {"DSR", serial::Line::kDsr, serial::MS_DSR_ON},
      {"DCD", serial::Line::kDcd, serial::MS_RLSD_ON},
      {"RING", serial::Line::kRing, serial::MS_RING_ON},
  };
  for (bool on : {true, false}) {
    for (const Input& input : inputs) {
      SCOPED_TRACE(std::string(input.what) + (on ? " on" : " off"));
      ASSERT_TRUE(Settled());
      port_.link->SetInput(0, input.line, on);
      EXPECT_TRUE(WaitUntil([&] { return ((application_->ModemStatus() & input.status) != 0) == on; }, 10s))
          << "the real port's input appears on the virtual port";
    }
  }
}

// A plain TCP stream for the telnet link to ser2net, keeping what it writes.
class RecordingTcpSocket : public IO::Socket {
 public:
  explicit RecordingTcpSocket(int fd) : fd_(fd) { name = "ser2net"; }
  ~RecordingTcpSocket() override { close(fd_); }
  int Read(void* buffer, size_t length, int& error) override {
    const ssize_t got = recv(fd_, buffer, length, 0);
    if (got <= 0) error = got == 0 ? 108 : errno;
    return static_cast<int>(got);
  }
  int Write(const void* data, size_t length, int& error) override {
    const ssize_t put = send(fd_, data, length, MSG_NOSIGNAL);
    if (put <= 0) {
      error = errno;
      return static_cast<int>(put);
    }
    std::lock_guard<std::mutex> hold(lock_);
    written_.insert(written_.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + put);
    return static_cast<int>(put);
  }
  bool IsOpen() override { return !closed_; }
  void Close() override {
    if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);
  }
  int GetKind() override { return 0; }
  bool Wrote(const Bytes& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::search(written_.begin(), written_.end(), bytes.begin(), bytes.end()) != written_.end();
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::mutex lock_;
  Bytes written_;
};

TEST(Ser2NetTest, TelnetLinkToSer2NetIsTransparent) {
  PtyPort port;
  ASSERT_TRUE(port.ready());
  velmora::test::TempFolder folder("velmora-ser2net");
  const int tcp_port = Net::Testing::FreeLoopbackPort();
  const std::string config = folder.Write(
      "ser2net.yaml", "connection: &velmora\n  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(tcp_port) +
                          "\n  connector: serialdev," + port.path() + ",9600n81,local\n");
  serial::testing::ChildProgram ser2net({"/usr/sbin/ser2net", "-n", "-u", "-c", config, "-P", folder / "pid"});
  int fd = -1;
  ASSERT_TRUE(WaitUntil([&] { return (fd = Net::Testing::ConnectLoopback(tcp_port)) >= 0; }, 10s));
  auto socket = std::make_shared<RecordingTcpSocket>(fd);
  ComConnection::Options options = FastOptions();
  options.rfc2217_client_codes = true;
  const std::u16string name = Testing::UniquePortName(u"COM5-");
  auto connection = ComConnection::Create(ComConnection::Side::kUsing, name, IO::Transport::Create(socket), options);
  ASSERT_EQ(connection->Start(), 0);
  int error = 0;
  auto application = serial::OpenPortAs(name, u"terminal.exe", error);
  ASSERT_TRUE(application) << error;

  // ser2net offers ECHO and SUPPRESS-GO-AHEAD: refused.
  EXPECT_TRUE(WaitUntil([&] { return socket->Wrote({255, 254, 1}) && socket->Wrote({255, 254, 3}); }, 10s));
  EXPECT_TRUE(socket->Wrote({255, 252, 3}));

  const Bytes bytes = AllByteValues();
  ASSERT_EQ(application->Write(bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(serial::testing::ReadFromFd(port.device, bytes.size()), bytes) << "ser2net took our doubled 255 as one";
  const Bytes from_device = {0x61, 255, 0x62, 255, 255, 0x00};
  ASSERT_EQ(write(port.device, from_device.data(), from_device.size()), static_cast<ssize_t>(from_device.size()));
  EXPECT_EQ(serial::testing::ReadFromPort(*application, from_device.size()), from_device) << "ser2net's doubled 255 reaches us once";

  application.reset();
  connection->Terminate();
}

}  // namespace
}  // namespace tarvo::COM

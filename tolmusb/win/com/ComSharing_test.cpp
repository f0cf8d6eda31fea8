// A real port on a pty shared by one side and used on the other as a
// virtual port, the two COM halves joined over a loopback TLS link.

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Net/SSLContext.h"
#include "common/Net/testing/LoopbackPair.h"
#include "platform/serial/Ports.h"
#include "platform/serial/testing/Reading.h"
#include "testing/WaitUntil.h"
#include "tolmusb/win/com/ComConnection.h"
#include "tolmusb/win/com/TelnetProtocol.h"
#include "tolmusb/win/com/testing/ComPeers.h"
#include "tolmusb/win/com/testing/ComTesting.h"

namespace tarvo::COM {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace serial = platform::serial;
using velmora::test::WaitUntil;

using Testing::AllByteValues;
using Testing::FastOptions;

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

  Testing::PtyPort port_;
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

  // A 3D printer's speed, which termios names no constant for.
  ASSERT_TRUE(application_->SetBaudRate(250000));
  EXPECT_TRUE(WaitUntil([&] { return port_.Baud() == 250000u; }, 10s)) << "the real port runs at it";
  EXPECT_TRUE(WaitUntil([&] { return sharing_->translator().GetCurrentSettingsText() == u"250000,E,7,1"; }, 10s));
}

TEST_F(ComSharingTest, ADeviceThatPausesItsFlowForSecondsLosesNothing) {
  // Half a megabyte: far more than the ptys, the link and the sockets
  // between them hold, so that the writes wait on the device's pause.
  Bytes bytes;
  while (bytes.size() < (size_t{1} << 19)) {
    const Bytes values = AllByteValues();
    bytes.insert(bytes.end(), values.begin(), values.end());
  }
  std::thread application([&] { EXPECT_EQ(application_->Write(bytes.data(), bytes.size()), bytes.size()); });
  // A printer with its buffer full, say: it reads nothing for a while.
  std::this_thread::sleep_for(5s);
  const Bytes received = serial::testing::ReadFromFd(port_.device, bytes.size());
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes) << "the bytes came changed or out of order";
  application.join();
}

TEST_F(ComSharingTest, EndingTheConnectionDoesNotWaitForADeviceThatReadsNothing) {
  const Bytes bytes(size_t{4} << 20, 0x55);
  std::thread application([&] { application_->Write(bytes.data(), bytes.size()); });
  // Until the sharing side's network reader waits in a write to the port.
  std::this_thread::sleep_for(1s);
  auto ended = std::async(std::launch::async, [&] { sharing_->Terminate(); });
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
  // The application's write ends with the virtual port.
  using_->Terminate();
  application.join();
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

}  // namespace
}  // namespace tarvo::COM

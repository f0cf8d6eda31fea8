/*
 * Drives ports through their public interface on real ptys, for both kinds of link. The fixture's
 * tests add a virtual port, open its companion and application ends, act on one and look for the
 * event, status or bytes at the other. The remaining tests register one side of a pty pair as a
 * real port and play the device on the other side or through the link. Events are collected by
 * NextEvents after the act, which works because a link keeps them pending until they are taken.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/serial/Ports.h"
#include "platform/serial/Termios.h"
#include "platform/serial/testing/ChildProgram.h"
#include "platform/serial/testing/Reading.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace platform::serial {
namespace {

using namespace std::chrono_literals;

// The process id keeps test programs running side by side from claiming the same port name: base
// COM7- in process 1234 gives COM7-1234.
std::u16string UniqueName(const char16_t* base) {
  std::u16string name = base;
  for (char digit : std::to_string(getpid())) name += static_cast<char16_t>(digit);
  return name;
}

// Waits for one event on `port` from a helper thread, so a missing event
// fails the test instead of hanging it.
uint32_t NextEvents(Port& port) {
  uint32_t events = 0;
  std::thread waiter([&] {
    // A failed wait must leave a nonzero value too, or the poll below would run its full five
    // seconds.
    if (!port.WaitEvent(events)) events = 0xDEAD;
  });
  std::this_thread::sleep_for(1ms);
  // With no event in time, the mask change is what has to end WaitEvent; otherwise the join would
  // block for good.
  if (!velmora::test::WaitUntil([&] { return events != 0; }, 5s)) port.SetMask(0);
  waiter.join();
  return events;
}

// Gives each test a fresh virtual port with both ends open. The name is the same for every test of
// the process, so TearDown has to delete the port or the next AddPort would find the name taken.
class VirtualPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(virtual_driver::AddPort(name_));
    int error = 0;
    companion_ = OpenPort(u"NULL_" + name_, error);
    ASSERT_TRUE(companion_) << error;
    application_ = OpenPortAs(name_, u"terminal.exe", error);
    ASSERT_TRUE(application_) << error;
  }
  void TearDown() override {
    // Both ends close before the port goes. A test may have dropped the application end already;
    // resetting an empty pointer does nothing.
    application_.reset();
    companion_.reset();
    virtual_driver::DeletePort(name_);
  }

  const std::u16string name_ = UniqueName(u"COM7-");
  std::shared_ptr<Port> companion_;
  std::shared_ptr<Port> application_;
};

TEST_F(VirtualPortTest, LinesCrossLikeANullModemCable) {
  // The rows run in order on one pair of ports and build on each other: the break-off row needs
  // the break set by the row before it, since a link signals a break only when its state changes.
  struct Case {
    const char* what;
    std::function<void(Port& application, Port& companion)> act;
    bool at_application;  // where the effect shows
    uint32_t event;
    uint32_t status;
  } cases[] = {
      {"application RTS -> companion CTS", [](Port& a, Port&) { a.SetRts(true); }, false, EV_CTS, MS_CTS_ON},
      {"application DTR -> companion DSR", [](Port& a, Port&) { a.SetDtr(true); }, false, EV_DSR, MS_DSR_ON},
      {"companion RTS -> application CTS", [](Port&, Port& c) { c.SetRts(true); }, true, EV_CTS, MS_CTS_ON},
      {"companion DTR -> application DSR", [](Port&, Port& c) { c.SetDtr(true); }, true, EV_DSR, MS_DSR_ON},
      {"companion DCD request -> application DCD", [](Port&, Port& c) { c.SetDcd(true); }, true, EV_RLSD,
       MS_RLSD_ON},
      {"companion RING request -> application RING", [](Port&, Port& c) { c.SetRing(true); }, true, EV_RING,
       MS_RING_ON},
      {"application break -> companion EV_BREAK", [](Port& a, Port&) { a.SetBreak(true); }, false, EV_BREAK, 0},
      {"application break off -> companion break-off bit", [](Port& a, Port&) { a.SetBreak(false); }, false,
       kEventBreakOff, 0},
      {"companion break -> application EV_BREAK", [](Port&, Port& c) { c.SetBreak(true); }, true, EV_BREAK, 0},
  };
  // Gives 0xFFFFFFFE, so the driver's own bits from 24 up, such as the break-off event, are
  // watched as well.
  constexpr uint32_t kAll = 0xFFFFFFFF & ~EV_RXCHAR;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    Port& watched = one.at_application ? *application_ : *companion_;
    watched.SetMask(kAll);
    one.act(*application_, *companion_);
    // Only the row's own bit is compared, because other events may be taken in the same wait.
    EXPECT_EQ(NextEvents(watched) & one.event, one.event);
    if (one.status != 0) {
      EXPECT_NE(watched.ModemStatus() & one.status, 0u);
    }
  }
  EXPECT_FALSE(application_->SetDcd(true)) << "only the companion drives DCD";
}

TEST_F(VirtualPortTest, BytesAndApplicationSettingsReachTheCompanion) {
  // The same bytes go both ways and must arrive unchanged, so the pty may treat none of them as a
  // control character.
  const std::vector<uint8_t> bytes = {0x00, 0xFF, 0x11, 0x13, 0xFF, 0xFF, 0x7F, 0x0D};
  ASSERT_EQ(application_->Write(bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(testing::ReadFromPort(*companion_, bytes.size()), bytes);
  ASSERT_EQ(companion_->Write(bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(testing::ReadFromPort(*application_, bytes.size()), bytes);

  companion_->SetMask(kEventBaudRate | kEventLineControl | kEventOpenState);
  ASSERT_TRUE(application_->SetBaudRate(19200));
  ASSERT_TRUE(application_->SetLineControl({0, 2, 7}));
  // Both changes are signalled before the wait begins, so one wait returns them together:
  // 0x02000000 | 0x40000000 = 0x42000000.
  EXPECT_EQ(NextEvents(*companion_), kEventBaudRate | kEventLineControl);
  EXPECT_EQ(companion_->GetBaudRate(), 19200u);
  LineControl line;
  ASSERT_TRUE(companion_->GetLineControl(line));
  EXPECT_EQ(line, (LineControl{0, 2, 7}));
  EXPECT_TRUE(companion_->ApplicationOpen());
  EXPECT_EQ(companion_->ApplicationName(), u"terminal.exe");

  // Drops the only reference to the application end; its close callback clears the open flag and
  // the name and signals the open-state event.
  application_.reset();
  EXPECT_EQ(NextEvents(*companion_), kEventOpenState);
  EXPECT_FALSE(companion_->ApplicationOpen());
}

TEST_F(VirtualPortTest, BytesForAPortThatNoApplicationHasOpenAreNotWaitedFor) {
  application_.reset();
  // Far more than the pty holds; nobody is there to read it.
  const std::vector<uint8_t> bytes(size_t{4} << 20, 0x55);
  // A short count is the expected result, and that the call returns at all is half of the check.
  EXPECT_LT(companion_->Write(bytes.data(), bytes.size()), bytes.size());
}

TEST(SerialPortTest, RealPortSettingsShowInTheTtysTermios) {
  velmora::test::TempFolder folder("velmora-serial");
  testing::PtyPair pair(folder.path());
  ASSERT_TRUE(pair.ready());
  const std::u16string name = UniqueName(u"COM3-");
  std::shared_ptr<SerialLink> link = RegisterPort(name, pair.port_path());
  int error = 0;
  std::shared_ptr<Port> port = OpenPort(name, error);
  ASSERT_TRUE(port) << error;
  // The table marks the entry open, so a second open is refused while the first port stays usable.
  EXPECT_FALSE(OpenPort(name, error));
  EXPECT_EQ(error, EBUSY);

  ASSERT_TRUE(port->SetBaudRate(19200));
  ASSERT_TRUE(port->SetLineControl({0, 2, 7}));
  // Opens the tty by its path, past the port table and its one-open rule. Termios settings belong
  // to the tty and not to a descriptor, so this one shows what the port has set.
  const int watcher = open(pair.port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(watcher, 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(watcher, &settings), 0);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B19200));
  EXPECT_FALSE(settings.c_cflag & CSTOPB);
  LineControl line;
  ASSERT_TRUE(port->GetLineControl(line));
  EXPECT_EQ(line, (LineControl{0, 2, 7})) << "what the pty refuses the port still reports";
  // Stop bits code 2 means two stop bits, which termios expresses as CSTOPB; code 0 above left the
  // flag clear.
  ASSERT_TRUE(port->SetLineControl({2, 0, 8}));
  ASSERT_EQ(tcgetattr(watcher, &settings), 0);
  EXPECT_TRUE(settings.c_cflag & CSTOPB);
  // Speeds termios names no constant for are the tty's too, as a serial
  // handle takes them (250000 for 3D printers); those it names keep their
  // constant, which other programs of the tty read.
  struct Row {
    uint32_t baud;
    speed_t constant;  // 0: none
  } rows[] = {{14400, 0}, {115200, B115200}, {128000, 0}, {12345, 0}, {9600, B9600}, {250000, 0}};
  // 250000 has to stay the last row, as the checks after the loop expect the port still to have
  // that speed, also after the refused ones.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.baud);
    ASSERT_TRUE(port->SetBaudRate(row.baud));
    EXPECT_EQ(port->GetBaudRate(), row.baud);
    EXPECT_EQ(termios_settings::GetBaudRate(watcher), row.baud) << "as the tty has it";
    ASSERT_EQ(tcgetattr(watcher, &settings), 0);
    if (row.constant != 0) {
      EXPECT_EQ(cfgetospeed(&settings), row.constant);
    }
  }
  ASSERT_TRUE(port->SetLineControl({0, 0, 8}));
  EXPECT_EQ(port->GetBaudRate(), 250000u) << "a line control keeps the speed";
  EXPECT_FALSE(port->SetBaudRate(0)) << "which would hang the line up";
  EXPECT_FALSE(port->SetBaudRate(4000001)) << "past the highest speed termios names";
  EXPECT_EQ(port->GetBaudRate(), 250000u);
  close(watcher);

  port->SetMask(EV_RXCHAR | EV_CTS | EV_RING);
  const int device = open(pair.device_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(device, 0);
  const uint8_t bytes[] = {0xFF, 0x00, 0xFF};
  ASSERT_EQ(write(device, bytes, sizeof bytes), 3);
  EXPECT_EQ(NextEvents(*port) & EV_RXCHAR, EV_RXCHAR);
  EXPECT_EQ(testing::ReadFromPort(*port, 3), std::vector<uint8_t>(bytes, bytes + 3));

  link->SetInput(0, Line::kRing, true);  // the device raises the port's RING
  // An exact match: the three bytes have been read, so no EV_RXCHAR may come with the ring.
  EXPECT_EQ(NextEvents(*port), EV_RING);
  port->SetDtr(true);
  // The link of a registered port is wired straight, so DTR stays an output of end 0, where the
  // device's side reads it.
  EXPECT_TRUE(link->Output(0, Line::kDtr));
  close(device);
  // The port is still open here; its close callback holds the entry weakly and copes with it being
  // gone.
  UnregisterPort(name);
}

TEST(SerialPortTest, AWriteToADeviceThatReadsNothingEndsOnlyAtItsTimeOutOrWhenItsCallerGivesUp) {
  velmora::test::TempFolder folder("velmora-serial");
  testing::PtyPair pair(folder.path());
  ASSERT_TRUE(pair.ready());
  const std::u16string name = UniqueName(u"COM4-");
  RegisterPort(name, pair.port_path());
  int error = 0;
  std::shared_ptr<Port> port = OpenPort(name, error);
  ASSERT_TRUE(port) << error;
  // Far more than the ptys hold: the device on the cable reads nothing.
  const std::vector<uint8_t> bytes(size_t{4} << 20, 0x55);
  std::atomic<bool> give_up{false};

  // The multiplier stays 0, so the limit is 200 ms however many bytes are written.
  ASSERT_TRUE(port->SetTimeouts({.write_constant = 200}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_LT(port->Write(bytes.data(), bytes.size(), &give_up), bytes.size());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "the time-out is the whole write's";

  // With all time-outs 0 nothing but the flag can end the second write, so the join below returns
  // only if Write notices it.
  ASSERT_TRUE(port->SetTimeouts({}));
  std::thread caller([&] { EXPECT_LT(port->Write(bytes.data(), bytes.size(), &give_up), bytes.size()); });
  // Longer than the 200 ms limit of the first write, so a time-out wrongly kept would have run out
  // before the flag is set.
  std::this_thread::sleep_for(300ms);
  give_up = true;
  caller.join();
  UnregisterPort(name);
}

}  // namespace
}  // namespace platform::serial

// Serial ports between the programs of one machine: ports under the
// machine's "dev" folder, and a virtual port used by another program.

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/MachineRoot.h"
#include "platform/serial/Ports.h"
#include "platform/serial/testing/ChildProgram.h"
#include "platform/serial/testing/Reading.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/TempFolder.h"
#include "testing/WaitUntil.h"

namespace platform::serial {
namespace {

using namespace std::chrono_literals;
using velmora::test::WaitUntil;
namespace fs = std::filesystem;

// Another program's handle on a port of the machine: the tty under the
// port's name, locked as the busy check of port names expects.
class OutsideHandle {
 public:
  explicit OutsideHandle(const std::string& name)
      : fd_(open(DevicePath(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    locked_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~OutsideHandle() { Close(); }
  bool ready() const { return locked_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // What an application sets with the C library on its tty.
  bool SetTermios(speed_t speed, bool two_stop_bits) {
    termios settings{};
    if (tcgetattr(fd_, &settings) != 0) return false;
    cfmakeraw(&settings);
    cfsetspeed(&settings, speed);
    settings.c_cflag = two_stop_bits ? (settings.c_cflag | CSTOPB) : (settings.c_cflag & ~CSTOPB);
    return tcsetattr(fd_, TCSANOW, &settings) == 0;
  }

 private:
  int fd_;
  bool locked_ = false;
};

std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> bytes(256);
  for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<uint8_t>(at);
  return bytes;
}

TEST(MachinePortsTest, VirtualPortServesAnApplicationOfAnotherProgram) {
  velmora::test::ScopedMachineRoot machine;
  const std::u16string name = u"COM7";
  ASSERT_TRUE(virtual_driver::AddPort(name));
  EXPECT_TRUE(fs::is_symlink(DevicePath("COM7"))) << "the port is published to the machine";
  int error = 0;
  std::shared_ptr<Port> companion = OpenPort(u"NULL_COM7", error);
  ASSERT_TRUE(companion) << error;
  ASSERT_TRUE(companion->SetMask(kEventOpenState | kEventBaudRate | kEventLineControl));
  EXPECT_FALSE(companion->ApplicationOpen());

  {
    OutsideHandle application("COM7");
    ASSERT_TRUE(application.ready());
    EXPECT_FALSE(OpenPortAs(name, u"second.exe", error)) << "the outside program holds it";
    EXPECT_EQ(error, EBUSY);
    EXPECT_TRUE(WaitUntil([&] { return companion->ApplicationOpen(); }, 10s)) << "its open is seen";
    ASSERT_TRUE(application.SetTermios(B19200, true));
    EXPECT_TRUE(WaitUntil([&] { return companion->GetBaudRate() == 19200; }, 10s));
    LineControl line;
    EXPECT_TRUE(WaitUntil([&] { return companion->GetLineControl(line) && line.stop_bits == 2; }, 10s));
    uint32_t events = 0;
    EXPECT_TRUE(companion->WaitEvent(events));
    EXPECT_NE(events & (kEventOpenState | kEventBaudRate | kEventLineControl), 0u);

    const std::vector<uint8_t> bytes = AllByteValues();
    ASSERT_EQ(write(application.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(testing::ReadFromPort(*companion, bytes.size()), bytes);
    ASSERT_EQ(companion->Write(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(testing::ReadFromFd(application.fd(), bytes.size()), bytes);
  }
  EXPECT_TRUE(WaitUntil([&] { return !companion->ApplicationOpen(); }, 10s)) << "and its close";

  // A handle of this program locks the port for the others.
  std::shared_ptr<Port> application = OpenPortAs(name, u"terminal.exe", error);
  ASSERT_TRUE(application) << error;
  EXPECT_FALSE(OutsideHandle("COM7").ready());
  application.reset();
  companion.reset();
  EXPECT_TRUE(virtual_driver::DeletePort(name));
  EXPECT_FALSE(fs::is_symlink(DevicePath("COM7")));
}

TEST(MachinePortsTest, RealPortsOfTheMachineOpenByName) {
  velmora::test::ScopedMachineRoot machine;
  velmora::test::TempFolder folder("velmora-machine-port");
  testing::PtyPair pair(folder.path());
  ASSERT_TRUE(pair.ready());
  fs::create_directories(DevicePath(""));
  fs::create_symlink(pair.port_path(), DevicePath("COM3"));
  std::ofstream(DevicePath("NOTATTY")) << "x";

  int error = 0;
  std::shared_ptr<Port> port = OpenPort(u"COM3", error);
  ASSERT_TRUE(port) << error;
  EXPECT_FALSE(OpenPort(u"COM3", error)) << "one handle at a time across programs";
  EXPECT_EQ(error, EBUSY);
  EXPECT_FALSE(OutsideHandle("COM3").ready());
  for (const char16_t* missing : {u"COM4", u"NOTATTY", u"../COM3", u"..", u""}) {
    EXPECT_FALSE(OpenPort(missing, error));
    EXPECT_EQ(error, ENOENT);
  }
  ASSERT_TRUE(port->SetBaudRate(57600));
  termios settings{};
  const int watcher = open(pair.port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_EQ(tcgetattr(watcher, &settings), 0);
  close(watcher);
  EXPECT_EQ(cfgetospeed(&settings), B57600);

  // A virtual port cannot take the name of a port that is there, and
  // replaces the link of one that is gone.
  EXPECT_FALSE(virtual_driver::AddPort(u"COM3"));
  fs::create_symlink(folder.path() + "/gone", DevicePath("COM8"));
  EXPECT_TRUE(virtual_driver::AddPort(u"COM8"));
  EXPECT_TRUE(fs::exists(DevicePath("COM8")));
  EXPECT_TRUE(virtual_driver::DeletePort(u"COM8"));
}

}  // namespace
}  // namespace platform::serial

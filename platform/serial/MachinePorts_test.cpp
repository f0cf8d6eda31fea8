// Serial ports between the programs of one machine: ports under the
// machine's "dev" folder, and a virtual port used by another program.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/MachineRoot.h"
#include "platform/serial/MachinePorts.h"
#include "platform/serial/PortState.h"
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

// What another program (an application, or the device side of a real
// port) writes to a port's state file.
void SetState(const std::string& name, const std::function<void(port_state::State&)>& change) {
  ASSERT_TRUE(port_state::Update(name, change)) << "the port has a state file";
}

port_state::State StateOf(const std::string& name) {
  port_state::State state;
  EXPECT_TRUE(port_state::Read(name, state));
  return state;
}

// The owner of a program that has ended: one forked here that published
// `name` and exited.
void PublishFromEndedProgram(const std::string& name, const std::string& tty) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(machine_ports::Publish(name, tty) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MachinePortsTest, OwnerOfAPortIsTheProgramNotItsPid) {
  const std::string own = port_state::OwnerOfThisProcess();
  const std::string pid = std::to_string(getpid());
  const std::string boot = own.substr(own.rfind(':') + 1);
  ASSERT_FALSE(boot.empty());
  const struct {
    const char* what;
    std::string owner;
    bool alive;
  } cases[] = {
      {"this program", own, true},
      {"its pid, started at another time (a reused pid)", pid + ":1:" + boot, false},
      {"its pid and start in another boot", own.substr(0, own.rfind(':') + 1) + "other-boot", false},
      {"no such process", "999999999:1:" + boot, false},
      {"not an owner", "x", false},
      {"a path as a pid", "../1:1:" + boot, false},
      {"empty", "", false},
  };
  for (const auto& owner : cases) {
    EXPECT_EQ(port_state::OwnerAlive(owner.owner), owner.alive) << owner.what;
  }
}

TEST(MachinePortsTest, LinkOfAProgramThatEndedIsStale) {
  velmora::test::ScopedMachineRoot machine;
  velmora::test::TempFolder folder("velmora-stale-link");
  testing::PtyPair pair(folder.path());
  ASSERT_TRUE(pair.ready());
  PublishFromEndedProgram("COM9", pair.port_path());
  ASSERT_TRUE(fs::is_symlink(DevicePath("COM9")));

  // The tty is still there, and may be another program's by now.
  int error = 0;
  EXPECT_FALSE(OpenPort(u"COM9", error));
  EXPECT_EQ(error, ESTALE);

  // A program publishing the name replaces the link and owns the port.
  ASSERT_TRUE(machine_ports::Publish("COM9", pair.port_path()));
  EXPECT_EQ(StateOf("COM9").owner, port_state::OwnerOfThisProcess());
  EXPECT_FALSE(machine_ports::Publish("COM9", folder.path() + "/other")) << "the owner runs";
  std::shared_ptr<Port> port = OpenPort(u"COM9", error);
  EXPECT_TRUE(port) << error;
  port.reset();

  // A record naming this program's pid with another start time is the
  // record of an ended program that had the pid before.
  SetState("COM9", [](port_state::State& state) { state.owner = std::to_string(getpid()) + ":1:x"; });
  EXPECT_FALSE(OpenPort(u"COM9", error));
  EXPECT_EQ(error, ESTALE);
  ASSERT_TRUE(virtual_driver::AddPort(u"COM9")) << "a virtual port takes the name";
  EXPECT_NE(machine_ports::LinkTarget("COM9"), pair.port_path());
  EXPECT_TRUE(virtual_driver::DeletePort(u"COM9"));
  EXPECT_FALSE(fs::exists(DevicePath("COM9")));
  port_state::State state;
  EXPECT_FALSE(port_state::Read("COM9", state)) << "the state goes with the link";
}

// Word length, parity and modem lines, which a pty does not carry, cross
// between the programs of the machine through the port's state file.
TEST(MachinePortsTest, OutsideApplicationSetsWhatAPtyCannotCarry) {
  velmora::test::ScopedMachineRoot machine;
  ASSERT_TRUE(virtual_driver::AddPort(u"COM7"));
  int error = 0;
  std::shared_ptr<Port> companion = OpenPort(u"NULL_COM7", error);
  ASSERT_TRUE(companion) << error;
  {
    OutsideHandle application("COM7");
    ASSERT_TRUE(application.ready());
    ASSERT_TRUE(application.SetTermios(B19200, false));
    SetState("COM7", [](port_state::State& state) {
      state.word_length = 7;
      state.parity = 2;
      state.dtr = state.rts = true;
    });
    LineControl line;
    EXPECT_TRUE(WaitUntil([&] { return companion->GetLineControl(line) && line == LineControl{0, 2, 7}; }, 10s));
    EXPECT_EQ(companion->GetBaudRate(), 19200u);
    EXPECT_TRUE(WaitUntil([&] { return companion->ModemStatus() == (MS_CTS_ON | MS_DSR_ON); }, 10s))
        << "the application's DTR and RTS reach the companion crossed";

    companion->SetDtr(true);
    companion->SetRts(true);
    companion->SetDcd(true);
    companion->SetRing(true);
    EXPECT_TRUE(WaitUntil([&] { return StateOf("COM7").modem_status == (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON); },
                          10s))
        << "the companion's lines reach the application";
    companion->SetRing(false);
    EXPECT_TRUE(WaitUntil([&] { return !(StateOf("COM7").modem_status & MS_RING_ON); }, 10s));
  }
  EXPECT_TRUE(WaitUntil([&] { return companion->ModemStatus() == 0; }, 10s)) << "a closing application drops its lines";
  EXPECT_TRUE(WaitUntil([&] { return !StateOf("COM7").dtr && !StateOf("COM7").rts; }, 10s));
  companion.reset();
  EXPECT_TRUE(virtual_driver::DeletePort(u"COM7"));
}

TEST(MachinePortsTest, RealPortKeepsItsUartStateInTheStateFile) {
  velmora::test::ScopedMachineRoot machine;
  velmora::test::TempFolder folder("velmora-port-state");
  testing::PtyPair pair(folder.path());
  ASSERT_TRUE(pair.ready());
  EXPECT_FALSE(port_state::Update("COM3", [](port_state::State&) {})) << "no state before the port is published";
  ASSERT_TRUE(machine_ports::Publish("COM3", pair.port_path()));
  SetState("COM3", [](port_state::State& state) { state.word_length = 6; });
  int error = 0;
  std::shared_ptr<Port> port = OpenPort(u"COM3", error);
  ASSERT_TRUE(port) << error;
  LineControl line;
  ASSERT_TRUE(port->GetLineControl(line));
  EXPECT_EQ(line.word_length, 6) << "a new handle finds the UART as it was left";

  ASSERT_TRUE(port->SetLineControl({0, 1, 7}));
  port->SetDtr(true);
  EXPECT_TRUE(WaitUntil([&] {
    const port_state::State state = StateOf("COM3");
    return state.word_length == 7 && state.parity == 1 && state.dtr && !state.rts;
  }, 10s));

  ASSERT_TRUE(port->SetMask(EV_CTS | EV_RLSD));
  SetState("COM3", [](port_state::State& state) { state.modem_status = MS_CTS_ON | MS_RLSD_ON; });
  EXPECT_TRUE(WaitUntil([&] { return port->ModemStatus() == (MS_CTS_ON | MS_RLSD_ON); }, 10s))
      << "the device's lines are the port's inputs";
  uint32_t seen = 0;
  for (int wait = 0; wait < 2 && seen != (EV_CTS | EV_RLSD); ++wait) {
    uint32_t events = 0;
    ASSERT_TRUE(port->WaitEvent(events));
    seen |= events;
  }
  EXPECT_EQ(seen, EV_CTS | EV_RLSD) << "with their events";
  port.reset();
  machine_ports::Withdraw("COM3", pair.port_path());
}

// Other programs of the machine that lock files of their own: many locks
// held, as the machine's state files are, and children that lock and unlock
// theirs until the programs end. Between the pages of one read of the
// kernel's lock table, their locks move the ones listed after them.
class LockingPrograms {
 public:
  explicit LockingPrograms(const velmora::test::TempFolder& folder) {
    for (int index = 0; index < kHeld; ++index) {
      const std::string name = folder / ("held" + std::to_string(index));
      const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_EQ(flock(fd, LOCK_EX), 0);
      held_.push_back(fd);
    }
    for (int child = 0; child < kLockers; ++child) {
      const std::string prefix = folder / ("locker" + std::to_string(child) + "-");
      const pid_t pid = fork();
      if (pid == 0) LockAndUnlock(prefix);
      EXPECT_GT(pid, 0);
      if (pid > 0) lockers_.push_back(pid);
    }
  }
  ~LockingPrograms() {
    for (const pid_t pid : lockers_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (const int fd : held_) close(fd);
  }
  LockingPrograms(const LockingPrograms&) = delete;
  LockingPrograms& operator=(const LockingPrograms&) = delete;

 private:
  static constexpr int kHeld = 300;
  static constexpr int kLockers = 4;
  // The child's whole life: system calls only, until it is killed.
  [[noreturn]] static void LockAndUnlock(const std::string& prefix) {
    int fds[40];
    for (int index = 0; index < 40; ++index) {
      fds[index] = open((prefix + std::to_string(index)).c_str(), O_RDWR | O_CREAT, 0600);
    }
    for (;;) {
      for (const int fd : fds) flock(fd, LOCK_EX);
      for (const int fd : fds) flock(fd, LOCK_UN);
    }
  }
  std::vector<int> held_;
  std::vector<pid_t> lockers_;
};

// A lock held all along is still found once it is looked for again, while
// other programs lock and unlock beside it.
TEST(MachinePortsTest, AHeldLockIsFoundWhileOtherProgramsLockAndUnlockBesideIt) {
  velmora::test::TempFolder folder("velmora-flocks");
  const int port = open((folder / "port").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(port, LOCK_EX), 0);
  LockingPrograms others(folder);
  int missed = 0;
  for (int look = 0; look < 300; ++look) {
    machine_ports::FlockTable table = machine_ports::FlockTable::Read();
    table.LookAgainFor(port, 8);
    if (!table.HeldElsewhere(port)) ++missed;
  }
  close(port);
  EXPECT_EQ(missed, 0);
}

// An application of another program keeps its virtual port open, as the
// service sees it, whatever the machine's other programs lock meanwhile: a
// close seen for one pass would drop its lines and raise them again.
TEST(MachinePortsTest, AnOutsideApplicationStaysOpenWhileOtherProgramsLockBesideIt) {
  velmora::test::ScopedMachineRoot machine;
  velmora::test::TempFolder folder("velmora-flocks");
  ASSERT_TRUE(virtual_driver::AddPort(u"COM7"));
  int error = 0;
  std::shared_ptr<Port> companion = OpenPort(u"NULL_COM7", error);
  ASSERT_TRUE(companion) << error;
  ASSERT_TRUE(companion->SetMask(kEventOpenState));
  {
    OutsideHandle application("COM7");
    ASSERT_TRUE(application.ready());
    ASSERT_TRUE(WaitUntil([&] { return companion->ApplicationOpen(); }, 10s));
    LockingPrograms others(folder);
    int seen_closed = 0;
    for (const auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
      seen_closed += companion->ApplicationOpen() ? 0 : 1;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(seen_closed, 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return !companion->ApplicationOpen(); }, 10s)) << "its close is still seen";
  companion.reset();
  EXPECT_TRUE(virtual_driver::DeletePort(u"COM7"));
}

}  // namespace
}  // namespace platform::serial

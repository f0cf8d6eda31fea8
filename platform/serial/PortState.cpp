/*
 * Keeps each port's line state in a small locked text file, so that separate programs see and
 * change one state. Read, Update, Claim and Remove open the file through OpenLocked, which checks
 * the name and takes a flock, and closing the descriptor gives the lock up. Under the lock, ReadFd
 * and Parse turn the text into a State, and Format and WriteFd turn a State back into text. The
 * owner word ties a port to one run of one process, which OwnerAlive checks against /proc.
 */
#include "platform/serial/PortState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine/MachineRoot.h"

namespace platform::serial::port_state {
namespace {

// A state file is one short line; anything longer is not ours.
constexpr size_t kLongestFile = 512;

struct LineBit {
  const char* key;
  uint32_t bit;
};
// Format and Parse both walk this table, so a key added here is written and read alike.
constexpr LineBit kInputs[] = {{"cts", MS_CTS_ON}, {"dsr", MS_DSR_ON}, {"dcd", MS_RLSD_ON}, {"ring", MS_RING_ON}};

// Does not check `name` itself; callers reach it through or after OpenLocked, which refuses names
// that are no device names.
std::string PathOf(const std::string& name) { return MachinePath("serial/" + name); }

// The start time of process `pid` in clock ticks since boot (field 22 of
// its stat line, counted after the command name, which may hold spaces).
std::string StartTicks(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  // The search for the last ')' allows for a command name that holds one too. The first word after
  // it is field 3, so field 22 is the twentieth word read.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return field;
  }
  return {};
}

std::string BootId() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  return id;
}

// Words are parted by spaces without quoting, so the owner must hold none.
std::string Format(const State& state) {
  std::string text = "owner=" + state.owner + " word=" + std::to_string(state.word_length) +
                     " parity=" + std::to_string(state.parity) + " dtr=" + (state.dtr ? "1" : "0") +
                     " rts=" + (state.rts ? "1" : "0") + " break=" + (state.brk ? "1" : "0");
  for (const LineBit& input : kInputs) {
    text += std::string(" ") + input.key + "=" + ((state.modem_status & input.bit) ? "1" : "0");
  }
  return text + "\n";
}

// Words that are not "key=value" or values out of range are skipped: the
// field keeps its default, as a UART would keep its last good setting.
State Parse(const std::string& text) {
  State state;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    if (key == "owner") {
      state.owner = value;
      continue;
    }
    // Numbers are a single digit: "word=12" is skipped whole. With a key given twice the last
    // valid value wins, so "word=7 word=9" leaves 7.
    if (value.size() != 1 || value[0] < '0' || value[0] > '9') continue;
    const int number = value[0] - '0';
    if (key == "word" && number >= 5 && number <= 8) state.word_length = static_cast<uint8_t>(number);
    if (key == "parity" && number <= 4) state.parity = static_cast<uint8_t>(number);
    if (key == "dtr") state.dtr = number != 0;
    if (key == "rts") state.rts = number != 0;
    if (key == "break") state.brk = number != 0;
    for (const LineBit& input : kInputs) {
      if (key != input.key) continue;
      state.modem_status = number != 0 ? (state.modem_status | input.bit) : (state.modem_status & ~input.bit);
    }
  }
  return state;
}

// An open state file under `lock` (LOCK_SH or LOCK_EX), or -1.
int OpenLocked(const std::string& name, int flags, int lock) {
  if (!IsDeviceName(name)) return -1;
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it the
  // lock. O_NOFOLLOW makes the open fail on a symbolic link.
  const int fd = open(PathOf(name).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  while (flock(fd, lock) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool ReadFd(int fd, std::string& text) {
  // The one spare byte tells a full file from one too long: 512 bytes pass, while a read of 513 is
  // refused.
  char buffer[kLongestFile + 1];
  const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
  if (got < 0 || static_cast<size_t>(got) > kLongestFile) return false;
  text.assign(buffer, static_cast<size_t>(got));
  return true;
}

bool WriteFd(int fd, const State& state) {
  const std::string text = Format(state);
  return ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::string OwnerOfThisProcess() {
  const std::string pid = std::to_string(getpid());
  return pid + ":" + StartTicks(pid) + ":" + BootId();
}

// For "812:4021:abc", process 812 must exist, have start time 4021, and the current boot id must
// be abc. Start ticks count from boot, so without the boot id they could match by chance after a
// restart.
bool OwnerAlive(const std::string& owner) {
  const size_t first = owner.find(':');
  const size_t second = owner.find(':', first == std::string::npos ? first : first + 1);
  if (first == 0 || first == std::string::npos || second == std::string::npos) return false;
  const std::string pid = owner.substr(0, first);
  if (pid.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string ticks = StartTicks(pid);
  return !ticks.empty() && ticks == owner.substr(first + 1, second - first - 1) &&
         owner.substr(second + 1) == BootId();
}

bool Read(const std::string& name, State& state) {
  const int fd = OpenLocked(name, O_RDONLY, LOCK_SH);
  if (fd < 0) return false;
  std::string text;
  const bool read = ReadFd(fd, text);
  close(fd);
  if (read) state = Parse(text);
  return read;
}

bool Update(const std::string& name, const std::function<void(State&)>& change) {
  const int fd = OpenLocked(name, O_RDWR, LOCK_EX);
  if (fd < 0) return false;
  std::string text;
  bool done = ReadFd(fd, text);
  if (done) {
    // `change` runs with the lock held and must not call back here for the same port: flock treats
    // a second open as another holder, which would wait for ever.
    const State before = Parse(text);
    State after = before;
    change(after);
    if (!(after == before)) done = WriteFd(fd, after);
  }
  close(fd);
  return done;
}

bool Claim(const std::string& name, const std::function<bool(const State* previous)>& take) {
  if (!IsDeviceName(name)) return false;
  std::error_code failure;
  std::filesystem::create_directories(MachinePath("serial"), failure);
  const int fd = OpenLocked(name, O_RDWR | O_CREAT, LOCK_EX);
  if (fd < 0) return false;
  std::string text;
  bool taken = false;
  if (ReadFd(fd, text)) {
    const State previous = Parse(text);
    taken = take(text.empty() ? nullptr : &previous);
    if (taken) {
      // Nothing of the previous state carries over, so the new owner begins with 8 bits, no parity
      // and all lines off.
      State fresh;
      fresh.owner = OwnerOfThisProcess();
      taken = WriteFd(fd, fresh);
    } else if (text.empty()) {
      unlink(PathOf(name).c_str());  // made here for nothing
    }
  }
  close(fd);
  return taken;
}

void Remove(const std::string& name) {
  // flock grants an exclusive lock on a read-only descriptor, so the removal waits for running
  // reads and updates to end.
  const int fd = OpenLocked(name, O_RDONLY, LOCK_EX);
  if (fd < 0) return;
  unlink(PathOf(name).c_str());
  close(fd);
}

}  // namespace platform::serial::port_state

/*
 * Provides the local ends for COM tests: a pty pair registered as a serial port, and a connected
 * socket that records what it sends. Port settings are read back through a second descriptor; sent
 * bytes pile up under a lock, so one thread can search them while another writes.
 */
#include "tolmusb/win/com/testing/ComPeers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/serial/Ports.h"
#include "platform/serial/Termios.h"
#include "tolmusb/win/com/testing/ComTesting.h"

namespace tarvo::COM::Testing {

namespace serial = platform::serial;

// The pair is built inside folder_, so folder_ must be declared before pair_.
PtyPort::PtyPort() : name(UniquePortName(u"COM3-")), folder_("velmora-com"), pair_(folder_.path()) {
  link = serial::RegisterPort(name, pair_.port_path());
  device = open(pair_.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

PtyPort::~PtyPort() {
  if (device >= 0) close(device);
  serial::UnregisterPort(name);
}

namespace {

// What `query` reads on a descriptor of the tty at `path` of its own, as a
// program that opens the port sees it.
template <typename Query>
auto AsAProgramSeesIt(const std::string& path, Query query) {
  // Settings belong to the tty, not to a descriptor, so this fresh one sees what the port's user
  // has set.
  const int watcher = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  const auto seen = query(watcher);
  close(watcher);
  return seen;
}

}  // namespace

termios PtyPort::Termios() const {
  return AsAProgramSeesIt(pair_.port_path(), [](int watcher) {
    termios settings{};
    tcgetattr(watcher, &settings);
    return settings;
  });
}

uint32_t PtyPort::Baud() const {
  return AsAProgramSeesIt(pair_.port_path(), platform::serial::termios_settings::GetBaudRate);
}

RecordingTcpSocket::RecordingTcpSocket(int fd, std::string peer) : fd_(fd) { name = std::move(peer); }

RecordingTcpSocket::~RecordingTcpSocket() { close(fd_); }

int RecordingTcpSocket::Read(void* buffer, size_t length, int& error) {
  const ssize_t got = recv(fd_, buffer, length, 0);
  // An orderly end leaves errno unset, hence the fixed 108.
  if (got <= 0) error = got == 0 ? 108 : errno;
  return static_cast<int>(got);
}

int RecordingTcpSocket::Write(const void* data, size_t length, int& error) {
  // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and end the process.
  const ssize_t put = send(fd_, data, length, MSG_NOSIGNAL);
  if (put <= 0) {
    error = errno;
    return static_cast<int>(put);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> hold(lock_);
  // Only accepted bytes count: if send takes 3 of 5, 3 are recorded.
  written_.insert(written_.end(), bytes, bytes + put);
  return static_cast<int>(put);
}

void RecordingTcpSocket::Close() {
  // Shutdown wakes a blocked recv, while the descriptor stays reserved until the destructor.
  if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);
}

bool RecordingTcpSocket::Wrote(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  // A match may span several writes.
  return std::search(written_.begin(), written_.end(), bytes.begin(), bytes.end()) != written_.end();
}

size_t RecordingTcpSocket::WrittenCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return written_.size();
}

std::string ScriptPath(const std::string& name) { return std::string(VELMORA_COM_SCRIPTS) + "/" + name; }

std::string PyserialMissing() {
  if (access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is missing (Debian python3)";
  // The import runs in a child process; an empty result means both were found.
  if (!serial::testing::RunsCleanly({"/usr/bin/python3", "-c", "import serial.rfc2217"})) {
    return "pyserial is missing (Debian python3-serial)";
  }
  return "";
}

}  // namespace tarvo::COM::Testing

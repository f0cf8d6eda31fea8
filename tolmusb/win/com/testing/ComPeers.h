#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Net/Socket.h"
#include "platform/serial/SerialLink.h"
#include "platform/serial/testing/ChildProgram.h"
#include "testing/TempFolder.h"

// What the serial tests connect a COM connection to: a real port on a pty
// and plain TCP streams to the outside programs that speak RFC 2217.
namespace tarvo::COM::Testing {

// The real port on a pty, registered under a name of this process; the
// test holds the device end of its cable.
class PtyPort {
 public:
  PtyPort();
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  bool ready() const { return pair_.ready() && device >= 0; }
  const std::string& path() const { return pair_.port_path(); }
  // The port's termios as a program that opens it sees them.
  termios Termios() const;
  // Its speed by number, also one termios names no constant for.
  uint32_t Baud() const;

  const std::u16string name;
  std::shared_ptr<platform::serial::SerialLink> link;
  int device = -1;

 private:
  velmora::test::TempFolder folder_;
  platform::serial::testing::PtyPair pair_;
};

// A plain TCP stream for the telnet link to a program outside the system,
// keeping what it writes. Takes the handle.
class RecordingTcpSocket : public IO::Socket {
 public:
  RecordingTcpSocket(int fd, std::string peer);
  ~RecordingTcpSocket() override;
  int Read(void* buffer, size_t length, int& error) override;
  int Write(const void* data, size_t length, int& error) override;
  bool IsOpen() override { return !closed_; }
  void Close() override;
  int GetKind() override { return 0; }

  // Whether the bytes went out in one piece.
  bool Wrote(const std::vector<uint8_t>& bytes);
  size_t WrittenCount();

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::mutex lock_;  // guards written_
  std::vector<uint8_t> written_;
};

// The full path of a pyserial peer script of this folder.
std::string ScriptPath(const std::string& name);
// Why a pyserial test cannot run here, or empty when it can.
std::string PyserialMissing();

}  // namespace tarvo::COM::Testing

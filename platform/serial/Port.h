#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/serial/SerialLink.h"
#include "platform/serial/SerialTypes.h"

namespace platform::serial {

// One open serial handle: a real port (a tty, whose termios carry the
// settings), or the application or companion end of a virtual port (a pty
// pair, whose settings the application end keeps in the link). Modem lines,
// breaks and errors go through the handle's SerialLink. Read takes what is
// queued and never blocks; Write waits for room as a serial handle does.
// Any thread; one WaitEvent at a time.
class Port {
 public:
  enum class Kind { kReal, kApplication, kCompanion };

  // Takes `fd` (non-blocking); `on_close` runs when the handle closes.
  Port(int fd, Kind kind, std::shared_ptr<SerialLink> link, int end, std::function<void()> on_close);
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  Kind kind() const { return kind_; }

  // Events to watch; any call ends a running WaitEvent with no events.
  bool SetMask(uint32_t mask);
  // Blocks until a watched event happens; false when the port failed (its
  // tty hung up). `events` 0 after a SetMask.
  bool WaitEvent(uint32_t& events);

  size_t Queued();
  size_t Read(uint8_t* data, size_t count);
  // The bytes written: all of them, or those that fit before the write
  // time-out passed (the handle's, or the application's for its end; the
  // companion has none, and waits only while an application has the port
  // open), the port failed, or `give_up` was set.
  size_t Write(const uint8_t* data, size_t count, const std::atomic<bool>* give_up = nullptr);
  // CE_* flags since the last call.
  uint32_t TakeErrors();
  // Discards the bytes received and not yet read, and those written and
  // not yet sent; false when the tty refuses.
  bool Purge(bool received, bool to_send);

  uint32_t ModemStatus();
  void SetDtr(bool on);
  void SetRts(bool on);
  void SetBreak(bool on);
  // Companion only: DCD and RING of the application end.
  bool SetDcd(bool on);
  bool SetRing(bool on);

  // Real port: its termios; application end: what it has set; companion:
  // what the application has set. False or 0 when the tty refuses.
  uint32_t GetBaudRate();
  bool SetBaudRate(uint32_t baud);
  bool GetLineControl(LineControl& line);
  bool SetLineControl(const LineControl& line);
  bool GetHandflow(Handflow& handflow);
  bool SetHandflow(const Handflow& handflow);
  bool GetTimeouts(Timeouts& timeouts);
  bool SetTimeouts(const Timeouts& timeouts);
  // Companion only: whether an application has the port open, and its name.
  bool ApplicationOpen();
  std::u16string ApplicationName();

 private:
  int fd_;
  const Kind kind_;
  std::shared_ptr<SerialLink> link_;
  const int end_;
  std::function<void()> on_close_;
  std::atomic<uint32_t> mask_{0};
  std::atomic<uint32_t> mask_generation_{0};
  Handflow real_handflow_;  // limits that termios cannot hold
  Timeouts real_timeouts_;
};

}  // namespace platform::serial

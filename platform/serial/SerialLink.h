#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/serial/SerialTypes.h"

namespace platform::serial {

// The wires between the two ends of one serial link, which Linux ttys and
// ptys do not have, and the events each end has not yet taken. A real port's
// link has the port at end 0 and the device on its cable at end 1, wired
// straight: whoever plays the device sets the port's input lines and reads
// its outputs. A virtual port's link has the application at end 0 and the
// companion at end 1, crossed like a null-modem cable: RTS and DTR of one
// end arrive as CTS and DSR at the other, a break as EV_BREAK (and its end
// as the break-off event). The link also keeps what the application end of a
// virtual port has set, which the companion reads back. Any thread.
class SerialLink {
 public:
  enum class Wiring { kStraight, kNullModem };
  static constexpr int kEnds = 2;

  struct Settings {
    uint32_t baud = 9600;
    LineControl line;
    Handflow handflow;
    Timeouts timeouts;
    bool open = false;          // an application has the port open
    std::u16string application;  // its name while it has
  };

  explicit SerialLink(Wiring wiring);
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // DTR or RTS of `end`; on a null-modem link the other end's DSR or CTS
  // follows, with its event when it changes.
  void SetOutput(int end, Line line, bool on);
  bool Output(int end, Line line);
  // CTS, DSR, DCD or RING as `end` sees it; an event when it changes.
  void SetInput(int end, Line line, bool on);
  // MS_* bits of the inputs of `end`.
  uint32_t ModemStatus(int end);
  // A break sent by `end`: on a null-modem link the other end gets EV_BREAK
  // when it starts and the break-off event when it ends.
  void SetBreak(int end, bool on);
  bool BreakOn(int end);
  // A break or line errors arriving at `end` from the wire (CE_* flags).
  void InjectBreak(int end);
  void InjectErrors(int end, uint32_t flags);
  uint32_t TakeErrors(int end);

  // Adds event bits for `end` and wakes its waiter.
  void Signal(int end, uint32_t events);
  // The pending events of `end` within `mask`, taken.
  uint32_t TakeEvents(int end, uint32_t mask);
  // Readable while `end` has events pending (an eventfd).
  int WakeFd(int end) const { return wake_fds_[end]; }

  Settings GetSettings();
  // Applies `change` to the settings under the lock and signals `events` (if
  // any) to the companion end (1). A real port's link keeps its line control
  // here too.
  template <typename Change>
  void ChangeSettings(uint32_t events, Change change) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      change(settings_);
    }
    if (events != 0) Signal(1, events);
  }

 private:
  struct End {
    bool dtr = false;
    bool rts = false;
    bool brk = false;
    uint32_t modem_status = 0;
    uint32_t pending = 0;
    uint32_t errors = 0;
  };
  // Sets or clears `bit` of the inputs of `end`; true when it changed. Lock
  // held.
  bool ChangeInputLocked(int end, uint32_t bit, bool on);

  const Wiring wiring_;
  int wake_fds_[kEnds] = {-1, -1};
  std::mutex lock_;  // guards the ends and the settings
  End ends_[kEnds];
  Settings settings_;
};

}  // namespace platform::serial

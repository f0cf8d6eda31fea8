/*
 * Keeps the lines, breaks, errors and events of both ends of a link under one mutex and turns
 * changes into wakeups. A setter alters the state with the lock held, lets go of it and then calls
 * Signal, which takes the same non-recursive mutex itself and so must not be called with it held.
 * Signal adds bits to an end's pending set and sets its eventfd; TakeEvents empties both for the
 * waiter.
 */
#include "platform/serial/SerialLink.h"

#include <unistd.h>

#include "platform/sync/EventFd.h"

namespace platform::serial {
namespace {

struct InputLine {
  uint32_t status_bit;
  uint32_t event;
};

InputLine InputOf(Line line) {
  switch (line) {
    case Line::kCts: return {MS_CTS_ON, EV_CTS};
    case Line::kDsr: return {MS_DSR_ON, EV_DSR};
    case Line::kDcd: return {MS_RLSD_ON, EV_RLSD};
    case Line::kRing: return {MS_RING_ON, EV_RING};
    default: return {0, 0};
  }
}

}  // namespace

SerialLink::SerialLink(Wiring wiring) : wiring_(wiring) {
  for (int& fd : wake_fds_) fd = sync::eventfd::Create(false);
}

SerialLink::~SerialLink() {
  for (int fd : wake_fds_) {
    if (fd >= 0) close(fd);
  }
}

// Reports only real changes, so setting a line to the state it has raises no second event: status
// 0x10 with bit 0x20 on becomes 0x30 and gives true, the same call again gives false.
bool SerialLink::ChangeInputLocked(int end, uint32_t bit, bool on) {
  uint32_t& status = ends_[end].modem_status;
  const uint32_t before = status;
  status = on ? (status | bit) : (status & ~bit);
  return status != before;
}

void SerialLink::SetOutput(int end, Line line, bool on) {
  const int other = 1 - end;
  uint32_t event = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    (line == Line::kDtr ? ends_[end].dtr : ends_[end].rts) = on;
    if (wiring_ == Wiring::kNullModem) {
      const InputLine crossed = InputOf(line == Line::kDtr ? Line::kDsr : Line::kCts);
      if (ChangeInputLocked(other, crossed.status_bit, on)) event = crossed.event;
    }
  }
  if (event != 0) Signal(other, event);
}

bool SerialLink::Output(int end, Line line) {
  std::lock_guard<std::mutex> hold(lock_);
  return line == Line::kDtr ? ends_[end].dtr : ends_[end].rts;
}

void SerialLink::SetInput(int end, Line line, bool on) {
  const InputLine input = InputOf(line);
  // DTR and RTS are outputs, for which InputOf gives event 0, so they leave the inputs alone.
  if (input.event == 0) return;
  bool changed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    changed = ChangeInputLocked(end, input.status_bit, on);
  }
  if (changed) Signal(end, input.event);
}

uint32_t SerialLink::ModemStatus(int end) {
  std::lock_guard<std::mutex> hold(lock_);
  return ends_[end].modem_status;
}

void SerialLink::SetBreak(int end, bool on) {
  bool changed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    changed = ends_[end].brk != on;
    ends_[end].brk = on;
  }
  // On a straight link the flag is only stored, for the device's side to read with BreakOn.
  if (changed && wiring_ == Wiring::kNullModem) Signal(1 - end, on ? EV_BREAK : kEventBreakOff);
}

bool SerialLink::BreakOn(int end) {
  std::lock_guard<std::mutex> hold(lock_);
  return ends_[end].brk;
}

void SerialLink::InjectBreak(int end) { Signal(end, EV_BREAK); }

void SerialLink::InjectErrors(int end, uint32_t flags) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ends_[end].errors |= flags;
  }
  Signal(end, EV_ERR);
}

uint32_t SerialLink::TakeErrors(int end) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint32_t errors = ends_[end].errors;
  ends_[end].errors = 0;
  return errors;
}

void SerialLink::Signal(int end, uint32_t events) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ends_[end].pending |= events;
  }
  sync::eventfd::Set(wake_fds_[end]);
}

uint32_t SerialLink::TakeEvents(int end, uint32_t mask) {
  std::lock_guard<std::mutex> hold(lock_);
  // Cleared under the lock that guards the pending bits: a Signal that adds bits after this sets
  // the eventfd again, so its wake is not lost.
  sync::eventfd::Clear(wake_fds_[end]);
  // Events outside the mask are not kept, as a port forgets what it was
  // not asked to watch.
  const uint32_t taken = ends_[end].pending & mask;
  ends_[end].pending = 0;
  return taken;
}

SerialLink::Settings SerialLink::GetSettings() {
  std::lock_guard<std::mutex> hold(lock_);
  return settings_;
}

}  // namespace platform::serial

#include "platform/serial/Port.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/serial/Termios.h"

namespace platform::serial {
namespace {

// How often a Write waiting for room looks whether its caller gave up.
constexpr int kWriteLookMs = 20;
constexpr int kApplicationEnd = 0;

}  // namespace

Port::Port(int fd, Kind kind, std::shared_ptr<SerialLink> link, int end, std::function<void()> on_close)
    : fd_(fd), kind_(kind), link_(std::move(link)), end_(end), on_close_(std::move(on_close)) {}

Port::~Port() {
  close(fd_);
  if (on_close_) on_close_();
}

bool Port::SetMask(uint32_t mask) {
  // Events that came before the new mask are forgotten, and a running wait
  // ends with none.
  link_->TakeEvents(end_, 0);
  mask_ = mask;
  ++mask_generation_;
  link_->Signal(end_, 0);
  return true;
}

bool Port::WaitEvent(uint32_t& events) {
  events = 0;
  const uint32_t generation = mask_generation_;
  // A wait with nothing to watch fails at once, so a wait begun after the
  // port's mask was cleared for closing cannot block for ever.
  if (mask_ == 0) return false;
  for (;;) {
    if (mask_generation_ != generation) return true;
    const uint32_t mask = mask_;
    pollfd watched[2] = {{link_->WakeFd(end_), POLLIN, 0},
                         {fd_, static_cast<short>((mask & EV_RXCHAR) ? POLLIN : 0), 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watched[1].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    events = link_->TakeEvents(end_, mask);
    if ((watched[1].revents & POLLIN) && Queued() > 0) events |= EV_RXCHAR;
    if (events != 0) return true;
  }
}

size_t Port::Queued() {
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<size_t>(count);
}

size_t Port::Read(uint8_t* data, size_t count) {
  const ssize_t got = read(fd_, data, count);
  return got > 0 ? static_cast<size_t>(got) : 0;
}

size_t Port::Write(const uint8_t* data, size_t count, const std::atomic<bool>* give_up) {
  // As a serial handle's write: it ends when every byte is written, or when
  // the handle's write time-out (multiplier per byte plus constant) passes
  // with those that fit; with neither set it waits for room as long as the
  // device takes, which a device pausing its flow may make seconds.
  Timeouts timeouts;
  GetTimeouts(timeouts);
  const uint64_t limit_ms =
      kind_ == Kind::kCompanion ? 0 : uint64_t{timeouts.write_multiplier} * count + timeouts.write_constant;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  size_t written = 0;
  while (written < count) {
    const ssize_t put = write(fd_, data + written, count - written);
    if (put > 0) {
      written += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) break;
    // Bytes for a virtual port that no application has open are dropped,
    // as a port's driver drops what comes while nobody listens.
    if ((give_up && *give_up) || (kind_ == Kind::kCompanion && !ApplicationOpen())) break;
    int wait_ms = kWriteLookMs;
    if (limit_ms != 0) {
      // Rounded up: a wait that ends before the time-out gives no bytes up.
      const int64_t left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      wait_ms = static_cast<int>(std::min<int64_t>(left, kWriteLookMs));
    }
    pollfd room = {fd_, POLLOUT, 0};
    if (poll(&room, 1, wait_ms) < 0 && errno != EINTR) break;
    if (room.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
  }
  return written;
}

uint32_t Port::TakeErrors() { return link_->TakeErrors(end_); }

bool Port::Purge(bool received, bool to_send) {
  if (!received && !to_send) return true;
  return tcflush(fd_, received && to_send ? TCIOFLUSH : received ? TCIFLUSH : TCOFLUSH) == 0;
}

uint32_t Port::ModemStatus() { return link_->ModemStatus(end_); }
void Port::SetDtr(bool on) { link_->SetOutput(end_, Line::kDtr, on); }
void Port::SetRts(bool on) { link_->SetOutput(end_, Line::kRts, on); }
void Port::SetBreak(bool on) { link_->SetBreak(end_, on); }

bool Port::SetDcd(bool on) {
  if (kind_ != Kind::kCompanion) return false;
  link_->SetInput(kApplicationEnd, Line::kDcd, on);
  return true;
}

bool Port::SetRing(bool on) {
  if (kind_ != Kind::kCompanion) return false;
  link_->SetInput(kApplicationEnd, Line::kRing, on);
  return true;
}

uint32_t Port::GetBaudRate() {
  if (kind_ == Kind::kReal) return termios_settings::GetBaudRate(fd_);
  return link_->GetSettings().baud;
}

bool Port::SetBaudRate(uint32_t baud) {
  if (baud == 0) return false;
  if (kind_ == Kind::kReal) return termios_settings::SetBaudRate(fd_, baud);
  if (kind_ == Kind::kCompanion) return false;
  link_->ChangeSettings(kEventBaudRate, [&](SerialLink::Settings& settings) { settings.baud = baud; });
  return true;
}

bool Port::GetLineControl(LineControl& line) {
  line = link_->GetSettings().line;
  return true;
}

bool Port::SetLineControl(const LineControl& line) {
  if (kind_ == Kind::kCompanion) return false;
  if (line.word_length < 5 || line.word_length > 8 || line.parity > 4 || line.stop_bits > 2) return false;
  // A pty refuses parity and short words, which a real UART takes: the
  // link keeps the whole line control, the tty what it accepts of it.
  if (!termios_settings::SetLineControl(fd_, line) && !termios_settings::SetStopBits(fd_, line.stop_bits)) {
    return false;
  }
  link_->ChangeSettings(kind_ == Kind::kApplication ? kEventLineControl : 0,
                        [&](SerialLink::Settings& settings) { settings.line = line; });
  return true;
}

bool Port::GetHandflow(Handflow& handflow) {
  if (kind_ != Kind::kReal) {
    handflow = link_->GetSettings().handflow;
    return true;
  }
  handflow = real_handflow_;
  termios_settings::ReadHandflow(fd_, handflow);
  return true;
}

bool Port::SetHandflow(const Handflow& handflow) {
  if (kind_ == Kind::kReal) {
    if (!termios_settings::SetHandflow(fd_, handflow)) return false;
    real_handflow_ = handflow;
    return true;
  }
  // The companion sets the flow control of the pair, which the driver then
  // reports back to the companion like the application's own change.
  link_->ChangeSettings(kEventHandflow, [&](SerialLink::Settings& settings) { settings.handflow = handflow; });
  return true;
}

bool Port::GetTimeouts(Timeouts& timeouts) {
  timeouts = kind_ == Kind::kReal ? real_timeouts_ : link_->GetSettings().timeouts;
  return true;
}

bool Port::SetTimeouts(const Timeouts& timeouts) {
  if (kind_ == Kind::kApplication) {
    link_->ChangeSettings(kEventTimeouts, [&](SerialLink::Settings& settings) { settings.timeouts = timeouts; });
  } else {
    real_timeouts_ = timeouts;
  }
  return true;
}

bool Port::ApplicationOpen() { return link_->GetSettings().open; }
std::u16string Port::ApplicationName() { return link_->GetSettings().application; }

}  // namespace platform::serial

/*
 * Bytes enter through Transfer and leave through the derived class's SendPacket, on the caller's
 * thread or, in mode 2 with a time, from the scheduler's timer. buffer_ carries the unfinished
 * packets of modes 3 and 4 from one call to the next. SetMode moves the scheduler's bytes into it,
 * and the next timed Transfer moves them back ahead of the new ones. The locks nest one way, lock_
 * before the scheduler's own.
 */
#include "tolmusb/win/com/PackageTransfer.h"

#include "common/Core/Clock.h"

namespace tarvo {

CPackageTransfer::CPackageTransfer(std::shared_ptr<Core::Clock> clock)
    : clock_(std::move(clock)),
      scheduler_([this](const uint8_t* data, size_t count, int flags) { SendPacket(data, count, flags); }, clock_) {}

CPackageTransfer::~CPackageTransfer() { StopTransfer(); }

void CPackageTransfer::StopTransfer() {
  pause_.Post();
  scheduler_.Stop();
}

void CPackageTransfer::Transfer(const uint8_t* data, size_t count, int flags) {
  const int mode = mode_;
  const int parameter = parameter_;
  if (mode == 2 && parameter > 0) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!buffer_.empty()) {
      scheduler_.Add(buffer_.data(), buffer_.size(), flags);
      buffer_.clear();
    }
    scheduler_.Add(data, count, flags);
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A fixed size below 1 would cut empty packets for ever: such a mode 3
  // sends at once.
  if (mode == 0 || mode == 2 || (mode == 3 && parameter < 1)) {
    SendPacket(data, count, flags);
  } else if (mode == 1) {
    SendPacket(data, count, flags);
    if (parameter > 0) clock_->Sleep(pause_, parameter);
  } else if (mode == 3) {
    buffer_.insert(buffer_.end(), data, data + count);
    const size_t size = static_cast<size_t>(parameter);
    size_t sent = 0;
    // With size 4 and 10 bytes waiting, sent goes 0, 4, 8 and the last 2 bytes stay for the next
    // read.
    for (; buffer_.size() - sent >= size; sent += size) SendPacket(buffer_.data() + sent, size, flags);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(sent));
  } else if (mode == 4) {
    const uint8_t delimiter = static_cast<uint8_t>(parameter & 0xFF);
    size_t packet_start = 0;
    for (size_t at = 0; at < count; ++at) {
      buffer_.push_back(data[at]);
      if (data[at] != delimiter) continue;
      // Taken from buffer_ and not from data, since the packet may have begun in an earlier read.
      SendPacket(buffer_.data() + packet_start, buffer_.size() - packet_start, flags);
      packet_start = buffer_.size();
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(packet_start));
  }
}

void CPackageTransfer::SetMode(int mode) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (mode_ == 2 && mode != 2) {
    std::vector<uint8_t> held;
    scheduler_.Take(&held);
    buffer_.insert(buffer_.begin(), held.begin(), held.end());
  }
  mode_ = mode;
}

void CPackageTransfer::SetParam(int parameter) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  parameter_ = parameter;
  // The interval reaches the scheduler only while mode 2 is already set, so callers set the mode
  // first.
  if (mode_ == 2) scheduler_.SetInterval(parameter);
}

std::vector<uint8_t> CPackageTransfer::Buffered() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return buffer_;
}

}  // namespace tarvo

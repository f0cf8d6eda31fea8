/*
 * Runs one serial port for a connection: it opens the port, waits for its events, passes them to
 * handlers, and offers reads, writes and line control. Open makes the port available,
 * GetDataFromDriver then loops on the waits, and bytes from the peer go through SendDataToDriver
 * to the protocol. Threads share port_, so methods take a counted copy under port_lock_ and work
 * on it without the lock; a Close meanwhile cannot destroy the port under them. The settings texts
 * have a lock of their own, text_lock_.
 */
#include "tolmusb/win/com/BaseComTranslator.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/Net/Transport.h"
#include "platform/serial/Ports.h"
#include "tolmusb/win/com/BaseProtocol.h"
#include "tolmusb/win/com/ConnectionSettings.h"

namespace tarvo::COM {
namespace {

namespace serial = platform::serial;

// Open asks for these six events; the mask leaves out others that OnCommEvent has cases for, such
// as EV_TXEMPTY and EV_ERR.
constexpr uint32_t kEventMask = serial::EV_RXCHAR | serial::EV_CTS | serial::EV_DSR | serial::EV_RLSD |
                                serial::EV_BREAK | serial::EV_RING;  // 0x179
constexpr int kOpenAttempts = 3;
constexpr int kOpenPauseMs = 100;
constexpr int kMostEmptyWrites = 101;

}  // namespace

// Only stores its arguments; the port is opened by Open. The protocol, the network and the
// callback may each be null, as the uses here test them first.
BaseComTranslator::BaseComTranslator(std::u16string port_name, std::shared_ptr<CBaseProtocol> protocol,
                                     std::shared_ptr<IO::Transport> network, ActivityCallback activity)
    : port_name_(std::move(port_name)),
      protocol_(std::move(protocol)),
      network_(std::move(network)),
      activity_(std::move(activity)) {}

BaseComTranslator::~BaseComTranslator() {
  // The protocol is shared and can outlive this object, so it is detached first.
  if (protocol_) protocol_->Detach();
}

void BaseComTranslator::Interrupt() { stop_ = true; }

std::string BaseComTranslator::port_name_utf8() const { return Core::Tools::Utf16StringToUtf8(port_name_); }

std::shared_ptr<serial::Port> BaseComTranslator::port() {
  std::lock_guard<std::mutex> hold(port_lock_);
  return port_;
}

void BaseComTranslator::SetPort(std::shared_ptr<serial::Port> port) {
  std::lock_guard<std::mutex> hold(port_lock_);
  port_ = std::move(port);
}

// The buffer is never filled: events are handled inside the loop, and the call returns false once
// the loop has ended.
bool BaseComTranslator::GetDataFromDriver(CBuffer&) {
  TARVO_LOGGER(logger);
  // Set by a wait that failed; a second failure in a row means the port is
  // gone.
  bool failed_before = false;
  while (!stop_) {
    std::shared_ptr<serial::Port> handle = port();
    if (!handle) break;
    uint32_t mask = 0;
    if (handle->WaitEvent(mask)) {
      failed_before = false;
      OnCommEvent(mask);
      continue;
    }
    // A wait that fails after Interrupt, or after the port was closed or replaced, is a normal end
    // and not an unplugged device.
    if (stop_ || port() != handle) break;
    if (!failed_before) {
      handle->TakeErrors();
      failed_before = true;
      continue;
    }
    if (protocol_) {
      // Closed first, so port_ is already empty when the protocol is told.
      Close();
      protocol_->OnPortUnplugged(this);
    }
    logger.Error("WaitCommEvent failed %lu", static_cast<unsigned long>(EIO));
    break;
  }
  return false;
}

bool BaseComTranslator::SendDataToDriver(const uint8_t* data, uint32_t length) {
  if (protocol_) protocol_->OnNetworkData(data, length);
  return true;
}

bool BaseComTranslator::SendToNetwork(const uint8_t* data, size_t count) {
  // Activity is reported before the send, so it counts even when there is no network or the send
  // fails. A partial send gives false.
  if (activity_) activity_();
  if (!network_) return false;
  return network_->Send(data, count) == static_cast<int>(count);
}

// Each failed attempt is followed by the pause, the last one too: with 3 attempts and 100 ms, a
// port that cannot be opened costs at least 300 ms. Interrupt is noticed between attempts.
std::shared_ptr<serial::Port> BaseComTranslator::OpenHandle(const std::u16string& name, int attempts, int pause_ms) {
  for (int attempt = 0; attempt < attempts && !stop_; ++attempt) {
    int error = 0;
    std::shared_ptr<serial::Port> handle = serial::OpenPort(name, error);
    if (handle) return handle;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return nullptr;
}

bool BaseComTranslator::Open() {
  TARVO_LOGGER(logger);
  if (IsOpen()) {
    logger.Error("port %s is already opened", port_name_utf8().c_str());
    return false;
  }
  std::shared_ptr<serial::Port> handle = OpenHandle(port_name_, kOpenAttempts, kOpenPauseMs);
  if (!handle) return false;
  // The mask is set before the port is published; on failure port_ stays null and the handle is
  // released here.
  if (!handle->SetMask(kEventMask)) {
    logger.Error("SetMaskEvent error %ld", static_cast<long>(EIO));
    return false;
  }
  SetPort(std::move(handle));
  return true;
}

void BaseComTranslator::Close() {
  std::shared_ptr<serial::Port> handle = port();
  // Another thread may still hold a copy that keeps the port alive, so its events are switched off
  // before this reference goes.
  if (handle) handle->SetMask(0);
  SetPort(nullptr);
}

void BaseComTranslator::OnCommEvent(uint32_t mask) {
  std::shared_ptr<serial::Port> handle = port();
  if (!handle) return;
  // Goes from the lowest bit up until the shift drops the last one out; a mask of 0x9 calls
  // OnRxChar for 0x1, if bytes are queued, then OnCts for 0x8.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if (!(mask & bit)) continue;
    switch (bit) {
      case serial::EV_RXCHAR:
        handle->TakeErrors();
        if (const size_t queued = handle->Queued(); queued > 0) OnRxChar(queued);
        break;
      case serial::EV_RXFLAG: OnRxFlag(); break;
      case serial::EV_TXEMPTY: OnTxEmpty(); break;
      // The status is read now, so the handler gets the line's present level, not the level at the
      // event.
      case serial::EV_CTS: OnCts(handle->ModemStatus() & serial::MS_CTS_ON); break;
      case serial::EV_DSR: OnDsr(handle->ModemStatus() & serial::MS_DSR_ON); break;
      case serial::EV_RLSD: OnDcd(handle->ModemStatus() & serial::MS_RLSD_ON); break;
      case serial::EV_BREAK: OnBreak(); break;
      case serial::EV_ERR: OnError(handle->TakeErrors()); break;
      case serial::EV_RING: OnRing(handle->ModemStatus() & serial::MS_RING_ON); break;
      case serial::EV_EVENT1:
      case serial::EV_EVENT2: OnProviderEvent(bit); break;
      default: break;
    }
  }
}

bool BaseComTranslator::CheckDrivers() {
  TARVO_LOGGER(logger);
  if (serial::virtual_driver::IsLoaded()) return true;
  logger.Warning("tolmserial.sys is not loaded");
  return false;
}

bool BaseComTranslator::IsOpen() { return port() != nullptr; }

size_t BaseComTranslator::GetQueuedBytes() {
  std::shared_ptr<serial::Port> handle = port();
  return handle ? handle->Queued() : 0;
}

size_t BaseComTranslator::Read(uint8_t* data, size_t count) {
  std::shared_ptr<serial::Port> handle = port();
  if (!handle) return 0;
  const size_t queued = handle->Queued();
  // Asks for no more than is queued: with 12 bytes waiting, a count of 100 becomes 12.
  return handle->Read(data, count < queued ? count : queued);
}

size_t BaseComTranslator::Write(const uint8_t* data, size_t count) {
  std::shared_ptr<serial::Port> handle = port();
  if (!handle) return 0;
  size_t written = 0;
  // Empty writes are counted over the whole call, not in a row; the 101st ends it, and the result
  // is then less than count.
  for (int empty_writes = 0; written < count && empty_writes < kMostEmptyWrites;) {
    // Interrupt ends a write that waits for a device pausing its flow.
    const size_t put = handle->Write(data + written, count - written, &stop_);
    if (put == 0) ++empty_writes;
    written += put;
  }
  return written;
}

bool BaseComTranslator::SetSettingsText(const std::u16string& text) {
  {
    // The lock ends before ApplyCommSettings, which takes it again; std::mutex is not recursive.
    // The text is kept even when it cannot be applied now, so ApplyCommSettings can use it later,
    // once the port is open.
    std::lock_guard<std::mutex> hold(text_lock_);
    requested_settings_text_ = text;
  }
  const bool applied = ApplyCommSettings();
  RefreshSettingsText();
  return applied;
}

bool BaseComTranslator::ApplyCommSettings() {
  TARVO_LOGGER(logger);
  std::u16string text;
  {
    std::lock_guard<std::mutex> hold(text_lock_);
    text = requested_settings_text_;
  }
  std::shared_ptr<serial::Port> handle = port();
  if (text.empty() || !handle) return false;
  ConnectionSettings settings;
  std::string error;
  if (!settings.ParseSerialText(text, error)) {
    logger.Error("BuildCommDCB error %ld (%s)", static_cast<long>(EINVAL), error.c_str());
    return false;
  }
  serial::Handflow handflow;
  // Read first so that the fields not set below keep the port's values.
  handle->GetHandflow(handflow);
  handflow.control_handshake = settings.flow_control == 1 ? 0x1A : serial::SERIAL_DTR_CONTROL;
  handflow.flow_replace = settings.flow_control == 1   ? serial::SERIAL_RTS_HANDSHAKE
                          : settings.flow_control == 0 ? 0x43
                                                       : serial::SERIAL_RTS_CONTROL;
  const serial::LineControl line{static_cast<uint8_t>(settings.stop_bits), static_cast<uint8_t>(settings.parity),
                                 static_cast<uint8_t>(settings.data_bits)};
  // The first refusal ends the chain; what was set before it stays set.
  if (!handle->SetBaudRate(static_cast<uint32_t>(settings.baud_rate)) || !handle->SetLineControl(line) ||
      !handle->SetHandflow(handflow)) {
    logger.Error("SetCommState error %ld", static_cast<long>(EINVAL));
    return false;
  }
  return true;
}

// Like the accessors below, this gives false, 0 or no effect when the port is closed.
bool BaseComTranslator::SetBaudRate(uint32_t baud) {
  std::shared_ptr<serial::Port> handle = port();
  return handle && handle->SetBaudRate(baud);
}

uint32_t BaseComTranslator::GetBaudRate() {
  std::shared_ptr<serial::Port> handle = port();
  return handle ? handle->GetBaudRate() : 0;
}

bool BaseComTranslator::GetLineControl(serial::LineControl& line) {
  std::shared_ptr<serial::Port> handle = port();
  return handle && handle->GetLineControl(line);
}

bool BaseComTranslator::SetLineControl(const serial::LineControl& line) {
  std::shared_ptr<serial::Port> handle = port();
  return handle && handle->SetLineControl(line);
}

bool BaseComTranslator::GetHandflow(serial::Handflow& handflow) {
  std::shared_ptr<serial::Port> handle = port();
  return handle && handle->GetHandflow(handflow);
}

bool BaseComTranslator::SetHandflow(const serial::Handflow& handflow) {
  std::shared_ptr<serial::Port> handle = port();
  return handle && handle->SetHandflow(handflow);
}

bool BaseComTranslator::SetTimeouts(const serial::Timeouts& timeouts) {
  std::shared_ptr<serial::Port> handle = port();
  return handle && handle->SetTimeouts(timeouts);
}

void BaseComTranslator::SetBreak(bool on) {
  if (std::shared_ptr<serial::Port> handle = port()) handle->SetBreak(on);
}

void BaseComTranslator::Purge(bool received, bool to_send) {
  if (std::shared_ptr<serial::Port> handle = port()) handle->Purge(received, to_send);
}

void BaseComTranslator::SetDtr(bool on) {
  if (std::shared_ptr<serial::Port> handle = port()) handle->SetDtr(on);
}

void BaseComTranslator::SetRts(bool on) {
  if (std::shared_ptr<serial::Port> handle = port()) handle->SetRts(on);
}

uint32_t BaseComTranslator::GetModemStatus() {
  std::shared_ptr<serial::Port> handle = port();
  return handle ? handle->ModemStatus() : 0;
}

std::u16string BaseComTranslator::GetCurrentSettingsText() {
  std::lock_guard<std::mutex> hold(text_lock_);
  return current_settings_text_;
}

void BaseComTranslator::RefreshSettingsText(const SettingsOverrides& overrides) {
  std::u16string text;
  // Formatted before text_lock_ is taken, so the lock is held only while the text is stored.
  FormatSettings(text, overrides);
  StoreCurrentSettingsText(std::move(text));
}

void BaseComTranslator::StoreCurrentSettingsText(std::u16string text) {
  std::lock_guard<std::mutex> hold(text_lock_);
  current_settings_text_ = std::move(text);
}

}  // namespace tarvo::COM

/*
 * Creates a virtual port through the driver's control device, opens its companion and turns
 * companion events into protocol calls. Open adds the port and opens the companion, or falls back
 * to a port that already exists; Close deletes the port again. Events enter at OnCommEvent, which
 * passes them to the On... handlers; the setting handlers refresh the settings text before they
 * tell the protocol. Two process-wide locks are shared by all instances: one for start and
 * shutdown, one for the control device.
 */
#include "tolmusb/win/com/ClientComTranslator.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/Core/Logging.h"
#include "platform/serial/Ports.h"
#include "tolmusb/win/com/BaseProtocol.h"

namespace tarvo::COM {
namespace {

namespace serial = platform::serial;

constexpr int kNoDriver = 2;
constexpr int kClientNotOpened = 16;
constexpr size_t kLongestPortName = 128;
constexpr uint32_t kCompanionMask = 0xEF000159;
constexpr int kDeleteAttempts = 20;
constexpr int kDeletePauseMs = 50;
constexpr uint8_t kXonChar = 0x11;
constexpr int kHandflowSettleMs = 10;

std::mutex& ClientClassLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& ControlDeviceLock() {
  static std::mutex lock;
  return lock;
}

// Set by the first acquire in the process, whether or not it finds the driver: that one gets
// timing_.first_control_attempts probes, each later one a single probe.
std::atomic<bool> control_device_opened_before{false};

}  // namespace

ClientComTranslator::ClientComTranslator(std::u16string port_name, std::shared_ptr<CBaseProtocol> protocol,
                                         std::shared_ptr<IO::Transport> network, ActivityCallback activity)
    : ServerComTranslator(std::move(port_name), std::move(protocol), std::move(network), std::move(activity)) {}

// Called here, while this class's part still exists, so that virtual calls made during the
// shutdown reach its overrides; in the base destructor they no longer would. It also runs after an
// explicit Shutdown.
ClientComTranslator::~ClientComTranslator() { ShutdownWith(ClientClassLock()); }

// On true the lock stays held, and the same thread must call ReleaseControlDevice. The mutex is
// not recursive, so a second acquire before that would block on itself. The pause follows every
// probe, the successful one too.
bool ClientComTranslator::AcquireControlDevice() {
  ControlDeviceLock().lock();
  const int attempts = control_device_opened_before.exchange(true) ? 1 : timing_.first_control_attempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const bool found = serial::virtual_driver::IsLoaded();
    std::this_thread::sleep_for(std::chrono::milliseconds(timing_.control_pause_ms));
    if (found) return true;
  }
  ControlDeviceLock().unlock();
  return false;
}

void ClientComTranslator::ReleaseControlDevice() { ControlDeviceLock().unlock(); }

int ClientComTranslator::Startup() {
  TARVO_LOGGER(logger);
  if (port_name_.empty()) {
    logger.Error("no device.");
    return kNoDevice;
  }
  if (!AcquireControlDevice()) {
    logger.Error("failed to open bus driver.");
    return kNoDriver;
  }
  // This was only a probe for the driver. Open and Close take the same lock themselves, so it must
  // be free before the start goes on.
  ReleaseControlDevice();
  return StartupWith(ClientClassLock(), kClientNotOpened, "Could not open comm port: %s");
}

int ClientComTranslator::Shutdown() { return ShutdownWith(ClientClassLock()); }

void ClientComTranslator::AnnounceStart() { protocol_->OnVirtualPortCreated(this); }

bool ClientComTranslator::Open() {
  bool created = false;
  if (!IsOpen() && !port_name_.empty() && port_name_.size() <= kLongestPortName && AcquireControlDevice()) {
    created = serial::virtual_driver::AddPort(port_name_);
    // The wait happens even when AddPort failed, and with the lock held, so no other instance
    // reaches the control device until it is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(timing_.add_wait_ms));
    ReleaseControlDevice();
  }
  if (created) {
    if (OpenNullPort()) {
      RefreshSettingsText();
      return true;
    }
    // The port was added but its companion did not open: Close deletes the port, and OpenExist
    // below makes one more round of attempts on the companion.
    Close();
  }
  // The port may be there from an earlier run.
  return OpenExist();
}

// For COM7 this opens NULL_COM7. The handle is published only once its event mask is set, so a
// failure leaves port() as it was; SetDcd works through port() and has to come after SetPort.
bool ClientComTranslator::OpenNullPort() {
  std::shared_ptr<serial::Port> companion =
      OpenHandle(u"NULL_" + port_name_, timing_.companion_attempts, timing_.companion_pause_ms);
  if (!companion || !companion->SetMask(kCompanionMask)) return false;
  SetPort(companion);
  SetDcd(true);
  SetPortOption(port_option_);
  opened_by_application_ = companion->ApplicationOpen();
  return true;
}

bool ClientComTranslator::OpenExist() {
  if (!IsOpen() && !OpenNullPort()) return false;
  // An application that already has the port open is reported now; a port nobody has open is not
  // reported as closed.
  RefreshOpenedByApplication(false);
  RefreshSettingsText();
  return true;
}

void ClientComTranslator::RefreshOpenedByApplication(bool report_closed) {
  std::shared_ptr<serial::Port> companion = port();
  if (!companion) return;
  opened_by_application_ = companion->ApplicationOpen();
  if (opened_by_application_) {
    OnPortOpenChanged(true);
  } else if (report_closed) {
    OnPortOpenChanged(false);
  }
}

// The base closes first, then the port is deleted. The loop ends when a delete succeeds or the
// port no longer exists, and gives up after 20 tries with 50 ms pauses, about one second. Warnings
// come on tries 1, 6, 11 and 16.
void ClientComTranslator::Close() {
  TARVO_LOGGER(logger);
  BaseComTranslator::Close();
  if (!AcquireControlDevice()) return;
  for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
    if (serial::virtual_driver::DeletePort(port_name_) || !serial::virtual_driver::Exists(port_name_)) break;
    if (attempt % 5 == 1) logger.Warning("could not delete virtual port %s", port_name_utf8().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(kDeletePauseMs));
  }
  ReleaseControlDevice();
  opened_by_application_ = false;
}

bool ClientComTranslator::GetAppName(std::u16string& name) {
  std::shared_ptr<serial::Port> companion = port();
  if (!companion) return false;
  name = companion->ApplicationName();
  return true;
}

// Sends the present settings through the same handlers as real events. A line control or flow
// control that cannot be read is skipped, while the baud rate is reported even when it is 0.
void ClientComTranslator::ReportAllSettings() {
  serial::LineControl line;
  if (GetLineControl(line)) OnLineControl(line);
  OnBaudRate(GetBaudRate());
  serial::Handflow handflow;
  if (GetHandflow(handflow)) OnHandflow(handflow);
}

// One mask can hold several events, so their order is fixed: an opening is reported before the
// data and settings that came with it, a closing after them. The local handle keeps the port
// object alive through all the handlers, even if Close runs meanwhile.
void ClientComTranslator::OnCommEvent(uint32_t mask) {
  std::shared_ptr<serial::Port> companion = port();
  if (!companion) return;
  const bool open_changed = mask & serial::kEventOpenState;
  if (open_changed) {
    opened_by_application_ = companion->ApplicationOpen();
    if (opened_by_application_) OnPortOpenChanged(true);
  }
  BaseComTranslator::OnCommEvent(mask);
  if (mask & serial::kEventBreakOff) OnBreakOff();
  if (mask & serial::kEventBaudRate) OnBaudRate(companion->GetBaudRate());
  serial::Handflow handflow;
  if ((mask & serial::kEventHandflow) && companion->GetHandflow(handflow)) OnHandflow(handflow);
  serial::Timeouts timeouts;
  if ((mask & serial::kEventTimeouts) && companion->GetTimeouts(timeouts)) OnTimeouts(timeouts);
  serial::LineControl line;
  if ((mask & serial::kEventLineControl) && companion->GetLineControl(line)) OnLineControl(line);
  if (open_changed && !opened_by_application_) OnPortOpenChanged(false);
}

bool ClientComTranslator::SetRing(bool on) {
  std::shared_ptr<serial::Port> companion = port();
  return companion && companion->SetRing(on);
}

bool ClientComTranslator::SetPortOption(bool on) {
  port_option_ = on;
  return true;
}

void ClientComTranslator::SetDcd(bool on) {
  if (std::shared_ptr<serial::Port> companion = port()) companion->SetDcd(on);
}

void ClientComTranslator::OnRxChar(size_t count) {
  {
    std::lock_guard<std::mutex> hold(receive_lock_);
    if (protocol_) protocol_->OnDataAvailable(this, count);
  }
  // Goes on only for automatic receive flow control without automatic transmit; with both bits or
  // neither it returns. The XON is written once the protocol's read has brought the queue below
  // xoff_limit, so that a sender stopped by XOFF can resume.
  const uint32_t flow_replace = last_flow_replace_;
  if (!(flow_replace & serial::SERIAL_AUTO_RECEIVE) || (flow_replace & serial::SERIAL_AUTO_TRANSMIT)) return;
  serial::Handflow handflow;
  if (GetHandflow(handflow) && GetQueuedBytes() < handflow.xoff_limit) WriteOrKeep(&kXonChar, 1);
}

void ClientComTranslator::OnPortOpenChanged(bool open) {
  if (!protocol_) return;
  // The text must be fresh before the protocol is called, because CBaseProtocol::OnPortOpenChanged
  // puts it into its status text.
  RefreshSettingsText();
  protocol_->OnPortOpenChanged(this, open);
}

void ClientComTranslator::OnLineControl(const serial::LineControl& line) {
  if (!protocol_) return;
  RefreshSettingsText({.line = line});
  protocol_->OnLineControlChanged(this, line);
}

void ClientComTranslator::OnHandflow(const serial::Handflow& handflow) {
  last_flow_replace_ = handflow.flow_replace;
  const uint32_t automatic = handflow.flow_replace & (serial::SERIAL_AUTO_TRANSMIT | serial::SERIAL_AUTO_RECEIVE);
  // Exactly one of the two bits set means one-way flow control: it is rewritten and the protocol
  // is not told. The rewritten value has neither bit, so when the driver reports it, this method
  // takes the forwarding path below and does not rewrite again.
  if (automatic == serial::SERIAL_AUTO_TRANSMIT || automatic == serial::SERIAL_AUTO_RECEIVE) {
    // One-way XON/XOFF becomes hardware flow control on the pair; the
    // driver reports that as a new flow control.
    std::this_thread::sleep_for(std::chrono::milliseconds(kHandflowSettleMs));
    serial::Handflow hardware = handflow;
    hardware.control_handshake = 0x1A;
    hardware.flow_replace = serial::SERIAL_RTS_HANDSHAKE;
    if (std::shared_ptr<serial::Port> companion = port()) companion->SetHandflow(hardware);
    return;
  }
  if (!protocol_) return;
  RefreshSettingsText({.handflow = handflow});
  protocol_->OnHandflowChanged(this, handflow);
}

void ClientComTranslator::OnBaudRate(uint32_t baud) {
  if (!protocol_) return;
  RefreshSettingsText({.baud = baud});
  protocol_->OnBaudRateChanged(this, baud);
}

void ClientComTranslator::OnTimeouts(const serial::Timeouts& timeouts) {
  // Applied to the port even without a protocol. SettingsOverrides has no field for timeouts, so
  // the refresh below passes none.
  SetTimeouts(timeouts);
  if (!protocol_) return;
  RefreshSettingsText();
  protocol_->OnTimeoutsChanged(this, timeouts);
}

void ClientComTranslator::OnBreakOff() {
  if (protocol_) protocol_->OnBreakOff(this);
}

}  // namespace tarvo::COM

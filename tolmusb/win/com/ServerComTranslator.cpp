/*
 * Startup and Shutdown wrap Open and Close in a retry loop and a lock shared by the whole class;
 * derived translators can pass a lock of their own to the same sequences. Once the port is open,
 * its events go on to the protocol, if there is one. Data for the port passes through WriteOrKeep,
 * which stores it while the port is closed, and the next successful Open writes it out.
 * settings_lock_ is held only around the stored data and the name, not during calls to the
 * protocol.
 */
#include "tolmusb/win/com/ServerComTranslator.h"

#include <chrono>
#include <thread>

#include "common/Core/Logging.h"
#include "platform/serial/Port.h"
#include "tolmusb/win/com/BaseProtocol.h"
#include "tolmusb/win/com/ConnectionSettings.h"

namespace tarvo::COM {
namespace {

namespace serial = platform::serial;

constexpr int kInterrupted = 105;
constexpr int kServerNotOpened = -16;

// One lock for all server translators, so their attempts to open and their closes take turns.
std::mutex& ServerClassLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

ServerComTranslator::ServerComTranslator(std::u16string port_name, std::shared_ptr<CBaseProtocol> protocol,
                                         std::shared_ptr<IO::Transport> network, ActivityCallback activity)
    : BaseComTranslator(std::move(port_name), std::move(protocol), std::move(network), std::move(activity)) {}

// Destruction includes the wait after closing, 250 ms by default, even if the port was never
// opened.
ServerComTranslator::~ServerComTranslator() { ShutdownWith(ServerClassLock()); }

int ServerComTranslator::Startup() {
  return StartupWith(ServerClassLock(), kServerNotOpened, "Could not open comm port %s");
}

int ServerComTranslator::Shutdown() { return ShutdownWith(ServerClassLock()); }

int ServerComTranslator::StartupWith(std::mutex& class_lock, int exhausted_code, const char* warning_format) {
  TARVO_LOGGER(logger);
  if (port_name_.empty()) {
    logger.Error("no device.");
    return kNoDevice;
  }
  if (IsOpen()) {
    logger.Warning("port is already started.");
    // Has to run before the loop takes the class lock, because ShutdownWith locks the same mutex,
    // which is not recursive.
    Shutdown();
  }
  logger.Info("starting port (%s) ...", port_name_utf8().c_str());
  stop_ = false;
  bool started = false;
  int attempt = 0;
  // By default 50 attempts with 500 ms after each failure, so about 25 seconds of pauses before
  // giving up.
  for (; attempt < timing_.attempts && !stop_; ++attempt) {
    std::lock_guard<std::mutex> hold(class_lock);
    if (Open()) {
      if (protocol_) {
        AnnounceStart();
        started = true;
      }
      break;
    }
    // Warns on attempts 0, 10, 20 and so on: five times in 50.
    if (attempt % 10 == 0) logger.Warning(warning_format, port_name_utf8().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(timing_.pause_ms));
  }
  if (started) {
    logger.Info("port (%s) started.", port_name_utf8().c_str());
    return 0;
  }
  // An early end leaves `attempt` below the limit. A stop noticed after the third failure gives 3
  // of 50 and so 105; an open port without a protocol breaks out before the increment and gives
  // 105 too.
  return attempt < timing_.attempts ? kInterrupted : exhausted_code;
}

int ServerComTranslator::ShutdownWith(std::mutex& class_lock) {
  TARVO_LOGGER(logger);
  logger.Info("stopping port (%s) ...", port_name_utf8().c_str());
  // Comes before the lock, since StartupWith holds that lock through an attempt and the pause
  // after it.
  Interrupt();
  {
    std::lock_guard<std::mutex> hold(class_lock);
    Close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(timing_.stop_wait_ms));
  logger.Info("port stopped (%s).", port_name_utf8().c_str());
  return 0;
}

// Called with the class lock held, so the protocol must not start or shut down a translator of
// this class from here on the same thread.
void ServerComTranslator::AnnounceStart() { protocol_->OnPortOpenChanged(this, true); }

bool ServerComTranslator::Open() {
  if (!BaseComTranslator::Open()) return false;
  ApplyCommSettings();
  RefreshSettingsText();
  std::vector<uint8_t> pending;
  {
    std::lock_guard<std::mutex> hold(settings_lock_);
    // Swapped out so that the write below runs without the lock: WriteOrKeep may come back to
    // KeepPending, which takes it.
    pending.swap(pending_);
  }
  if (!pending.empty()) WriteOrKeep(pending.data(), pending.size());
  return true;
}

void ServerComTranslator::Close() {
  // Read before the base closes the port, so that closing one that was not open tells the protocol
  // nothing.
  const bool was_open = IsOpen();
  BaseComTranslator::Close();
  if (was_open && protocol_) protocol_->OnPortOpenChanged(this, false);
  StoreCurrentSettingsText(u"");
  std::lock_guard<std::mutex> hold(settings_lock_);
  pending_.clear();
}

bool ServerComTranslator::GetAppName(std::u16string& name) {
  std::lock_guard<std::mutex> hold(settings_lock_);
  name = application_name_;
  return true;
}

void ServerComTranslator::SetAppName(std::u16string name) {
  std::lock_guard<std::mutex> hold(settings_lock_);
  application_name_ = std::move(name);
}

void ServerComTranslator::FormatSettings(std::u16string& text, const SettingsOverrides& overrides) {
  const bool readable = IsVirtualPort() ? opened_by_application() : IsOpen();
  if (!readable) {
    text.clear();
    return;
  }
  ConnectionSettings settings;
  // An override takes the place of the port's own value; an overridden baud rate is not read from
  // the port at all.
  settings.baud_rate = static_cast<int>(overrides.baud ? *overrides.baud : GetBaudRate());
  serial::LineControl line{0, 0, 0};
  GetLineControl(line);
  if (overrides.line) line = *overrides.line;
  settings.stop_bits = line.stop_bits;
  settings.parity = line.parity;
  settings.data_bits = line.word_length;
  serial::Handflow handflow;
  GetHandflow(handflow);
  if (overrides.handflow) handflow = *overrides.handflow;
  // The top bit of both words is left out of the comparison: 0x8000001A counts as 0x1A.
  const uint32_t handshake = handflow.control_handshake & 0x7FFFFFFF;
  const uint32_t replace = handflow.flow_replace & 0x7FFFFFFF;
  // Only the exact pairs count: 0x1A with 0x80 gives 1, 0x01 with 0x43 gives 0, and anything else,
  // such as 0x01 with 0x40, gives 2.
  settings.flow_control = (handshake == 0x1A && replace == 0x80) ? 1 : (handshake == 0x01 && replace == 0x43) ? 0 : 2;
  text = settings.FormatSerialText();
}

void ServerComTranslator::OnBreak() {
  if (protocol_) protocol_->OnBreak(this);
}
void ServerComTranslator::OnCts(bool on) {
  if (protocol_) protocol_->OnCtsChanged(this, on);
}
void ServerComTranslator::OnDcd(bool on) {
  if (protocol_) protocol_->OnDcdChanged(this, on);
}
void ServerComTranslator::OnDsr(bool on) {
  if (protocol_) protocol_->OnDsrChanged(this, on);
}
void ServerComTranslator::OnRxChar(size_t count) {
  if (protocol_) protocol_->OnDataAvailable(this, count);
}
void ServerComTranslator::OnRing(bool on) {
  if (protocol_) protocol_->OnRingChanged(this, on);
}

void ServerComTranslator::KeepPending(const uint8_t* data, size_t count) {
  std::lock_guard<std::mutex> hold(settings_lock_);
  // A block this large displaces all that was kept: of 5000 bytes the first 904 are skipped and
  // 4096 stay.
  if (count >= kMostPendingBytes) {
    pending_.assign(data + count - kMostPendingBytes, data + count);
    return;
  }
  // The oldest bytes make room: 4000 kept and 200 new are 104 too many, so 104 go from the front.
  // As count is below the limit here, the excess is always less than what is kept.
  if (pending_.size() + count > kMostPendingBytes) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_.size() + count - kMostPendingBytes));
  }
  pending_.insert(pending_.end(), data, data + count);
}

size_t ServerComTranslator::WriteOrKeep(const uint8_t* data, size_t count) {
  if (IsOpen()) return Write(data, count);
  KeepPending(data, count);
  // 0 tells the caller that nothing reached the port, though the bytes are kept.
  return 0;
}

std::vector<uint8_t> ServerComTranslator::PendingData() {
  std::lock_guard<std::mutex> hold(settings_lock_);
  return pending_;
}

}  // namespace tarvo::COM

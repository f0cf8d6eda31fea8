#include "tolmusb/win/transport/TolmUSBTransport.h"

#include "common/Core/Tools.h"
#include "common/Net/Transport.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/translators/NetTranslator.h"

// The transport of a serial port: its connection on either side, and its
// bytes read from the link as they are, with no packets around them.
namespace tarvo::USB {
namespace {

// The most bytes of a serial connection taken from the link at once.
constexpr size_t kComReadBytes = 0x40000;

}  // namespace

bool TolmUSBTransport::ShareComDevice(std::shared_ptr<BaseDevice> device, uint32_t idle_seconds) {
  keep_device_ = false;
  auto port = std::dynamic_pointer_cast<COM::Device>(device);
  if (!port || Core::Tools::ValidateName(port->GetPortName()) != Core::Tools::kNameValid) return false;
  sharing_ = true;
  idle_seconds_ = idle_seconds;
  device_ = std::move(device);
  device_id_ = device_->GetId();
  device_->SetOwner(weak_from_this());
  claim_pending_ = true;
  StartCom(COM::ComConnection::Side::kSharing, port->GetPortName(), true);
  return true;
}

bool TolmUSBTransport::StartComClient(const std::string& port_name, uint32_t idle_seconds) {
  keep_device_ = false;
  sharing_ = false;
  idle_seconds_ = idle_seconds;
  StartCom(COM::ComConnection::Side::kUsing, port_name, false);
  return true;
}

void TolmUSBTransport::StartCom(COM::ComConnection::Side side, const std::string& port_name, bool claiming) {
  const std::weak_ptr<TolmUSBTransport> weak = weak_from_this();
  COM::ComConnection::Options options;
  // Sent traffic keeps a serial connection alive too.
  options.activity = [weak] {
    auto self = weak.lock();
    if (self && self->idle_seconds_ != 0) self->RestartIdleTimer();
  };
  // The port failed or went: without it the connection carries nothing,
  // and the using side's application would write into the void.
  options.on_port_end = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->logger_.Info("no data.");
    if (self->terminating_ || self->translator_restarting_) return;
    self->logger_.Error("failed to wait device, terminating connection");
    self->ForceDisconnect();
  };
  options.reads_network = false;
  options.timing = options_.com_timing;
  auto com = COM::ComConnection::Create(side, Core::Tools::Utf8StringToUtf16(port_name), GetNetwork(),
                                        std::move(options));
  {
    std::lock_guard lock(translator_lock_);
    com_ = com;
  }
  PostToLoop([com, claiming](TolmUSBTransport& self) {
    // Ended or replaced by a rename before its turn came: it never starts.
    if (self.terminating_ || self.GetCom() != com) return;
    const int result = com->Start();
    if (claiming) self.claim_pending_ = false;
    if (result == 0) {
      if (self.idle_seconds_ != 0) self.RestartIdleTimer();
      auto network = self.GetNetwork();
      if (network && !self.com_reading_.exchange(true)) self.ReadCom(network);
    }
    self.OnTranslatorStarted(result);
  });
}

std::shared_ptr<COM::ComConnection> TolmUSBTransport::GetCom() {
  std::lock_guard lock(translator_lock_);
  return com_;
}

void TolmUSBTransport::ReadCom(const std::shared_ptr<IO::Transport>& network) {
  const bool queued = network->Recv(
      kComReadBytes, [weak = weak_from_this(), link = std::weak_ptr<IO::Transport>(network)](
                         const uint8_t* data, size_t size, int error) {
        auto self = weak.lock();
        auto network = link.lock();
        if (self && network) self->OnComData(network, data, size, error);
      });
  if (!queued && network == GetNetwork()) ForceDisconnect();
}

void TolmUSBTransport::OnComData(const std::shared_ptr<IO::Transport>& network, const uint8_t* data, size_t size,
                                 int error) {
  if (network != GetNetwork()) return;
  if (error != 0 || size == 0) {
    ForceDisconnect();
    return;
  }
  if (idle_seconds_ != 0) RestartIdleTimer();
  // Between two port connections of a rename the bytes have no port to go to.
  if (auto com = GetCom()) com->translator().SendDataToDriver(data, static_cast<uint32_t>(size));
  ReadCom(network);
}

std::shared_ptr<COM::ComConnection> TolmUSBTransport::TakeCom() {
  std::lock_guard lock(translator_lock_);
  return std::move(com_);
}

void TolmUSBTransport::SetComPortName(const std::string& port_name) {
  if (sharing_) return;
  {
    std::lock_guard lock(translator_lock_);
    if (!com_) return;
  }
  PostToLoop([port_name](TolmUSBTransport& self) {
    if (self.terminating_) return;
    std::shared_ptr<COM::ComConnection> old = self.TakeCom();
    if (!old) return;
    self.translator_restarting_ = true;
    old->Stop();
    self.translator_restarting_ = false;
    self.StartComClient(port_name, self.idle_seconds_);
  });
}

}  // namespace tarvo::USB

#include "tolmusb/win/transport/TolmUSBTransport.h"

#include "common/Core/LoopCheck.h"
#include "common/Core/Tools.h"
#include "common/Net/Transport.h"
#include "tolmusb/win/devices/BaseDevice.h"

// The transport's reconnection: a kept connection's wait for a new link,
// taking it up, and the resend of the kept parcels on it.
namespace tarvo::USB {
namespace {

// The most bytes of kept parcels queued on a new link at once by its resend.
constexpr size_t kResendStepBytes = 4 << 20;

}  // namespace

void TolmUSBTransport::DisableKeepDevice() {
  keep_device_ = false;
  codec_.sent().WakeWaiters();
}

bool TolmUSBTransport::IsKeepDevice() { return keep_device_; }

bool TolmUSBTransport::IsReconnecting() {
  std::lock_guard lock(reconnect_lock_);
  return reconnecting_;
}

bool TolmUSBTransport::GetReconnectInfo(uint64_t& start, uint32_t& seconds) {
  std::lock_guard lock(reconnect_lock_);
  if (!reconnecting_) return false;
  start = reconnect_start_;
  seconds = options_.reconnect_seconds;
  return true;
}

void TolmUSBTransport::MaybeReconnect(const std::shared_ptr<IO::Transport>& network) {
  logger_.Debug("#UT maybe reconnect?");
  if (!keep_device_) {
    logger_.Info("#UT no reconnect enabled - force disconnect");
    ForceDisconnect();
    return;
  }
  logger_.Debug("#UT reconnect attempt");
  {
    std::lock_guard lock(idle_lock_);
    if (idle_timer_ != 0) {
      loop_->Cancel(idle_timer_);
      logger_.Debug("#UT suspend inactivity timeout");
    }
  }
  std::shared_ptr<IO::Transport> dropped;
  {
    std::lock_guard lock(reconnect_lock_);
    if (reconnecting_) {
      logger_.Debug("#UT reconnect already in progress");
      return;
    }
    // A failure on a link that a new one has replaced already says nothing
    // about the new one.
    if (network && network != network_) {
      logger_.Debug("#UT failure on a replaced transport");
      return;
    }
    reconnecting_ = true;
    dropped = std::move(network_);
    reconnect_start_ = Core::Tools::SystemClockNow();
  }
  logger_.Info("#UT about to reconnect - transport is cleared");
  AccumulateTraffic(dropped);
  PostToLoop([](TolmUSBTransport& self) { self.StartReconnect(); });
}

void TolmUSBTransport::StartReconnect() {
  TARVO_CHECK_ON_LOOP(loop_);
  const auto delegate = delegate_.lock();
  if (!delegate || !delegate->UTWantsReconnect(id_)) {
    logger_.Error("#UT Failed to start reconnect of conn #%d", static_cast<int>(id_));
    ForceDisconnect();
    return;
  }
  {
    std::lock_guard lock(reconnect_lock_);
    if (reconnecting_) {
      logger_.Debug("#UT start timeout for reconnect");
      reconnect_timer_ = options_.clock->PostDelayed(
          loop_, uint64_t{options_.reconnect_seconds} * 1000, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
              self->logger_.Info("#UT reconnect timed out");
              self->ForceDisconnect();
            }
          });
    }
  }
  logger_.Debug("#UT reconnect was initialized");
}

void TolmUSBTransport::AccumulateTraffic(const std::shared_ptr<IO::Transport>& network) {
  if (!network) return;
  network->Terminate();
  uint64_t in = 0, out = 0;
  network->GetTraffic(in, out);
  traffic_received_ += in;
  traffic_sent_ += out;
}

bool TolmUSBTransport::AttachConnection(std::shared_ptr<IO::Transport> network, const std::string& key) {
  logger_.Info("#UT new transport for connection!");
  std::shared_ptr<IO::Transport> replaced;
  bool reads_held = false;
  {
    std::lock_guard lock(reconnect_lock_);
    if (!key.empty()) {
      if (!codec_.HasKey()) logger_.Debug("#UT set encryption key");
      codec_.SetKey(key, false);
      codec_.SetEncryption(true);
      logger_.Debug("#UT enable encryption for new transport");
    } else if (codec_.HasKey()) {
      // A link handed over without the key must not turn a keyed
      // connection to plaintext.
      logger_.Warning("#UT no key with the new transport - the connection keeps its own");
    } else {
      codec_.SetEncryption(false);
      logger_.Debug("#UT disable encryption for new transport");
    }
    replaced = std::exchange(network_, network);
    reads_held = reads_held_;
    resend_pending_ = true;
    held_.clear();
    if (reconnecting_) {
      reconnecting_ = false;
      options_.clock->Cancel(loop_, reconnect_timer_);
    }
  }
  // Ending the old link first frees a worker blocked writing on it.
  AccumulateTraffic(replaced);
  // Reading starts before the resend: a peer resending to us at the same
  // time must find us reading, or both would wait for each other. While the
  // translator (re)starts, its start reads the new link.
  if (idle_seconds_ != 0) RestartIdleTimer();
  const bool reading = reads_held || StartReading(network);
  logger_.Info("#UT resend parcels: %s", codec_.sent().ToString().c_str());
  logger_.Debug("#UT already received parcels: %s", codec_.received().ToString().c_str());
  // The caller may hold its own locks: the resend is written from our loop.
  PostToLoop([network](TolmUSBTransport& self) { self.Resend(network, 0); });
  return reading;
}

void TolmUSBTransport::Resend(const std::shared_ptr<IO::Transport>& network, uint64_t after) {
  TARVO_CHECK_ON_LOOP(loop_);
  std::vector<SentParcels::Entry> parcels;
  {
    std::lock_guard lock(reconnect_lock_);
    if (network_ != network) return;  // the newer link's resend carries them
    parcels = codec_.sent().Snapshot(after, held_, kResendStepBytes);
    held_.clear();
    if (parcels.empty()) {
      // Every kept parcel went out before this: new ones may go straight on.
      resend_pending_ = false;
      logger_.Debug("#UT resend finished");
      return;
    }
  }
  // Queued writes keep their order; no lock is held while they go, and the
  // loop goes on with the next step once the last of them was written.
  uint64_t next = after;
  for (size_t index = 0; index < parcels.size(); ++index) {
    const auto& [number, parcel] = parcels[index];
    next = std::max(next, number);
    IO::Transport::SendCompletion written = [](size_t, int) {};
    if (index + 1 == parcels.size()) {
      written = [weak = weak_from_this(), link = std::weak_ptr<IO::Transport>(network), next](size_t, int error) {
        auto self = weak.lock();
        auto network = link.lock();
        if (!self || !network || error != 0) return;  // the link's failure starts the next reconnect
        self->PostToLoop([network, next](TolmUSBTransport& self) { self.Resend(network, next); });
      };
    }
    if (!network->Send(parcel->GetData(), parcel->GetSize(), std::move(written))) return;
  }
}

}  // namespace tarvo::USB

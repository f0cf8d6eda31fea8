#include "tolmusb/win/transport/TolmUSBTransport.h"

#include <cassert>
#include <thread>

#include "common/Core/Buffer.h"
#include "common/Core/BufferPool.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Tools.h"
#include "common/Net/Transport.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/translators/NetTranslator.h"
#include "tolmusb/win/transport/PacketFormat.h"

namespace tarvo::USB {

namespace {

constexpr int kDeviceChannel = 5;
constexpr int kNoTransport = 22;

std::string ConnectionName(uint32_t id) { return "conn_id:" + std::to_string(id); }

}  // namespace

std::shared_ptr<Transport> Transport::Create(Settings settings) {
  return std::make_shared<TolmUSBTransport>(std::move(settings));
}

TolmUSBTransport::TolmUSBTransport(Settings settings)
    : id_(settings.connection_id),
      options_(settings.options),
      logger_(ConnectionName(settings.connection_id), kDeviceChannel),
      delegate_(std::move(settings.delegate)),
      owner_loop_(std::move(settings.owner_loop)),
      translators_(std::move(settings.translators)),
      codec_(logger_, *this, settings.options.kept_parcel_bytes),
      keep_device_(settings.keep_device),
      network_(std::move(settings.network)) {
  codec_.SetKind(settings.compression_kind);
  loop_ = Core::WorkLoop::Create(("wl:" + ConnectionName(settings.connection_id)).c_str());
  logger_.Debug("Launching WorkLoop...");
  loop_->Launch(1);
  logger_.Debug("WorkLoop launched.");
}

TolmUSBTransport::~TolmUSBTransport() {
  assert(terminating_ && "m_terminating");
  CancelIdleTimer();
  logger_.Debug("Terminating WorkLoop...");
  loop_->Terminate(true);
  loop_.reset();
  logger_.Debug("WorkLoop is terminated.");
  // Workers the end's report did not join (it never ran) hold this
  // transport until they are past their work; the last of them may be
  // the one destroying it.
  for (std::thread& driver : drivers_) {
    if (driver.get_id() == std::this_thread::get_id()) {
      driver.detach();
    } else {
      driver.join();
    }
  }
  keep_device_ = false;
}

std::shared_ptr<IO::Transport> TolmUSBTransport::GetNetwork() {
  std::lock_guard lock(reconnect_lock_);
  return network_;
}

std::shared_ptr<NetTranslator> TolmUSBTransport::GetTranslator() {
  std::lock_guard lock(translator_lock_);
  return translator_;
}

void TolmUSBTransport::PostToLoop(std::function<void(TolmUSBTransport&)> function) {
  loop_->Post([weak = weak_from_this(), function = std::move(function)] {
    if (auto self = weak.lock()) function(*self);
  });
}

bool TolmUSBTransport::ShareUsbDevice(std::shared_ptr<BaseDevice> device, uint32_t idle_seconds) {
  if (!std::dynamic_pointer_cast<Device>(device)) return false;
  auto translator = translators_->GetServerTranslator(device);
  if (!translator) return false;
  sharing_ = true;
  idle_seconds_ = idle_seconds;
  codec_.SetSide(Packet::Side::kSharing);
  codec_.SetCounter(Packet::kSharingCounterStart);
  device_ = std::move(device);
  device_id_ = device_->GetId();
  device_->SetOwner(weak_from_this());
  {
    std::lock_guard lock(translator_lock_);
    translator_ = std::move(translator);
  }
  claim_pending_ = true;
  StartTranslator(true);
  return true;
}

bool TolmUSBTransport::StartUsbClient(uint32_t idle_seconds) {
  auto translator = translators_->MakeClientTranslator();
  if (!translator) return false;
  sharing_ = false;
  idle_seconds_ = idle_seconds;
  codec_.SetSide(Packet::Side::kUsing);
  codec_.SetCounter(Packet::kUsingCounterStart);
  {
    std::lock_guard lock(translator_lock_);
    translator_ = std::move(translator);
  }
  StartTranslator(false);
  return true;
}

void TolmUSBTransport::StartTranslator(bool claiming) {
  PostToLoop([claiming](TolmUSBTransport& self) {
    auto translator = self.GetTranslator();
    const int result = translator ? translator->Startup() : 1;
    if (claiming) self.claim_pending_ = false;
    if (result == 0) self.StartDataFlow();
    self.OnTranslatorStarted(result);
  });
}

void TolmUSBTransport::StartDataFlow() {
  if (idle_seconds_ != 0) RestartIdleTimer();
  std::shared_ptr<IO::Transport> network;
  {
    // Taken with the release of the reads: a new link after this starts
    // its own chain, one before it is the link read here.
    std::lock_guard lock(reconnect_lock_);
    reads_held_ = false;
    network = network_;
  }
  StartReading(network);
  // Joined before the end is reported: a worker still running then would
  // outlive the connection and its owner.
  std::lock_guard lock(reports_lock_);
  ++drivers_running_;
  drivers_.emplace_back([self = shared_from_this(), generation = generation_.load()] {
    self->DriverWorker(generation);
    std::lock_guard lock(self->reports_lock_);
    --self->drivers_running_;
  });
}

void TolmUSBTransport::OnTranslatorStarted(int result) {
  TARVO_CHECK_ON_LOOP(loop_);
  logger_.Info(sharing_ ? "Physical device is shared." : "Virtual device created.");
  PostOwnerReport([this, result] {
    if (const auto delegate = delegate_.lock()) delegate->UTLaunched(id_, result);
  });
}

bool TolmUSBTransport::StartReading(const std::shared_ptr<IO::Transport>& network) {
  if (!network) {
    logger_.Error("there is no transport to read from");
    return false;
  }
  if (!GetTranslator()) {
    logger_.Error("there is no translator to work with");
    return false;
  }
  ReadNextHeader(network);
  return true;
}

void TolmUSBTransport::ReadNextHeader(const std::shared_ptr<IO::Transport>& network) {
  // The completion waits in the link's own queue: it holds the link weakly,
  // or a link never terminated would keep itself.
  const bool queued = network->RecvExact(
      Packet::kHeaderBytes, [weak = weak_from_this(), link = std::weak_ptr<IO::Transport>(network)](
                                const uint8_t* data, size_t size, int error) {
        auto self = weak.lock();
        auto network = link.lock();
        if (self && network) self->OnHeader(network, data, size, error);
      });
  // A link that ended between two reads refuses the next one: that is its
  // failure too.
  if (!queued && network == GetNetwork()) MaybeReconnect(network);
}

void TolmUSBTransport::OnHeader(const std::shared_ptr<IO::Transport>& network, const uint8_t* data, size_t size,
                                int error) {
  if (network != GetNetwork()) return;
  if (error != 0 || size != Packet::kHeaderBytes) {
    logger_.Error("socket error %d or no data (%d)", error, static_cast<int>(size));
    MaybeReconnect(network);
    return;
  }
  if (idle_seconds_ != 0) RestartIdleTimer();
  const uint32_t type_word = Packet::ReadU32(data);
  const int32_t body_size = static_cast<int32_t>(Packet::ReadU32(data + 4));
  if (body_size <= 0) {
    HandlePacket(network, type_word, nullptr, 0);
    return;
  }
  if (static_cast<size_t>(body_size) > PacketCodec::kMaxWireBodyBytes) {
    logger_.Error("packet body of %d bytes over the limit - force disconnect", body_size);
    ForceDisconnect();
    return;
  }
  const bool queued = network->RecvExact(
      static_cast<size_t>(body_size),
      [weak = weak_from_this(), link = std::weak_ptr<IO::Transport>(network), type_word](
          const uint8_t* body, size_t count, int failure) {
        auto self = weak.lock();
        auto network = link.lock();
        if (self && network) self->OnBody(network, type_word, body, count, failure);
      });
  if (!queued) MaybeReconnect(network);
}

void TolmUSBTransport::OnBody(const std::shared_ptr<IO::Transport>& network, uint32_t type_word,
                              const uint8_t* data, size_t size, int error) {
  if (network != GetNetwork()) return;
  if (error != 0 || size == 0) {
    logger_.Error("socket error %d or no data", error);
    MaybeReconnect(network);
    return;
  }
  // The receive buffer is ours until this completion returns; the codec
  // decrypts in place there rather than copying every body.
  HandlePacket(network, type_word, const_cast<uint8_t*>(data), size);
}

void TolmUSBTransport::HandlePacket(const std::shared_ptr<IO::Transport>& network, uint32_t type_word,
                                    uint8_t* body, size_t length) {
  switch (codec_.Dispatch(type_word, body, length)) {
    case PacketCodec::Result::kContinue:
      ReadNextHeader(network);
      return;
    case PacketCodec::Result::kStop:
      return;
    case PacketCodec::Result::kError:
      logger_.Error("error during handling incoming packet - force disconnect");
      ForceDisconnect();
      return;
    case PacketCodec::Result::kDropLink:
      // Not the peer's doing, as far as anyone can tell: a kept device goes
      // on over a new link, which carries every parcel not acknowledged.
      logger_.Error("a packet of no sealed stream of the peer - dropping the link");
      MaybeReconnect(network);
      return;
  }
}

void TolmUSBTransport::OnRecord(const uint8_t* record, size_t length) {
  auto translator = GetTranslator();
  if (!translator) {
    logger_.Error("#UT No translator to write IRP!");
    return;
  }
  // Dispatch bounds every body well below 4 GiB.
  translator->SendDataToDriver(record, static_cast<uint32_t>(length));
}

uint8_t* TolmUSBTransport::RecordRoom(size_t length) {
  auto translator = GetTranslator();
  // Dispatch bounds every body well below 4 GiB.
  uint8_t* room = translator ? translator->BeginRecordToDriver(static_cast<uint32_t>(length)) : nullptr;
  // The room is ended with the translator that gave it, whichever is current then.
  if (room) room_translator_ = std::move(translator);
  return room;
}

void TolmUSBTransport::EndRecordRoom(bool filled) {
  if (auto translator = std::move(room_translator_)) translator->EndRecordToDriver(filled);
}

void TolmUSBTransport::OnSetCompress(int kind) { ApplyCompressionKind(kind, false); }

void TolmUSBTransport::OnAcknowledge(uint64_t number) {
  auto network = GetNetwork();
  if (!network) return;
  // Queued rather than written here: a receive loop that waited for its own
  // link's writes could wait for a peer that waits for it.
  std::call_once(acks_made_, [this] {
    acks_ = std::make_shared<AckQueue>([weak = weak_from_this()](const std::vector<uint64_t>& numbers) {
      auto self = weak.lock();
      return self ? self->codec_.MakeAcks(numbers) : nullptr;
    });
  });
  if (!acks_->Add(network, number)) {
    logger_.Error("#UT the peer reads none of %zu acknowledgements - dropping the link", AckQueue::kMaxWaiting);
    network->Terminate();
  }
}

void TolmUSBTransport::DriverWorker(uint64_t generation) {
  Core::Tools::SetThreadName("driver:" + ConnectionName(id_));
  logger_.Debug("#UT driver worker started");
  auto buffer = CBufferPool::Instance()->GetBuffer(Packet::kDriverBufferBytes);
  while (!terminating_ && generation == generation_) {
    auto translator = GetTranslator();
    if (!translator) {
      logger_.Info("no translator.");
      break;
    }
    // A packet sealed as it goes is read where the driver put it.
    std::span<const uint8_t> rest;
    bool have_data = codec_.SealsWhereItLies() ? translator->GetDataFromDriverInPlace(*buffer, rest)
                                               : translator->GetDataFromDriver(*buffer);
    if (!have_data) {
      logger_.Info("no data.");
      if (generation != generation_ || translator_restarting_) break;
      // Terminate signals the waiter too; only a device back in place counts.
      if (sharing_ && !terminating_ && device_waiter_.Wait(options_.attach_timeout_ms) && !terminating_) {
        SendReset();
        for (int attempt = 0; attempt < 3 && !terminating_ && !have_data; ++attempt) {
          translator = GetTranslator();
          if (!translator) break;
          have_data = translator->GetDataFromDriver(*buffer);
          if (!have_data) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      }
      if (terminating_) break;
      if (!have_data) {
        if (!translator_restarting_ && generation == generation_) {
          logger_.Error("failed to wait device, terminating connection");
          ForceDisconnect();
        }
        break;
      }
    }
    const int sent = SendPacket(*buffer, {rest, translator.get()});
    translator->ReleaseDataFromDriver();
    if (sent != 0) HandleFailedSend();
  }
  CBufferPool::Instance()->ReturnBuffer(std::move(buffer));
  logger_.Debug("#UT driver worker stopped");
}

void TolmUSBTransport::HandleFailedSend() {
  logger_.Error("#UT send failed");
  if (!keep_device_) {
    logger_.Info("send failed - no keep dev.");
    ForceDisconnect();
    return;
  }
  bool reconnecting, have_network;
  {
    std::lock_guard lock(reconnect_lock_);
    reconnecting = reconnecting_;
    have_network = network_ != nullptr;
  }
  if (reconnecting) {
    logger_.Info("#UT send failed, waiting for reconnect.");
  } else if (have_network) {
    logger_.Info("#UT send failed - but probably we have a new transport.");
  } else {
    logger_.Info("#UT send failed - no reconnect in progress and no transport.");
    logger_.Warning("#UT force disconnect.");
    ForceDisconnect();
  }
}

bool TolmUSBTransport::DriverRest::JoinTo(CBuffer& packet) {
  const bool joined = PacketCodec::JoinRest(packet, bytes);
  Release();
  return joined;
}

void TolmUSBTransport::DriverRest::Release() {
  bytes = {};
  if (source) source->ReleaseDataFromDriver();
}

int TolmUSBTransport::SendPacket(CBuffer& packet, DriverRest rest) {
  if (!codec_.SealsWhereItLies() && !rest.JoinTo(packet)) {
    logger_.Error("no memory for a record - force disconnect");
    ForceDisconnect();
    return kNoTransport;
  }
  // Only a whole packet is compressed: one whose rest is still in place was
  // read so while the kind was "no", and goes out so.
  std::shared_ptr<CBuffer> compressed;
  if (rest.bytes.empty() && codec_.CompressRequest(packet, compressed) != 0) {
    logger_.Error("compression failed - force disconnect");
    ForceDisconnect();
    return kNoTransport;
  }
  const int result = SendParcel(compressed ? *compressed : packet, true, rest);
  if (compressed) CBufferPool::Instance()->ReturnBuffer(std::move(compressed));
  return result;
}

int TolmUSBTransport::SendParcel(CBuffer& packet, bool request, DriverRest rest) {
  if (packet.GetSize() == 0) return 0;
  if (keep_device_) return SendWrapped(packet, request, rest);
  // Unwrapped packets take their numbers in the order they are written, so
  // sealed ones reach the peer with growing counters.
  std::shared_ptr<IO::Transport> network;
  int error = 0;
  {
    // The driver's block is not held while another write waits for the
    // link: the rest is copied out first then.
    std::unique_lock order(send_lock_, std::try_to_lock);
    const bool joined = order.owns_lock() || rest.JoinTo(packet);
    if (!order.owns_lock()) order.lock();
    const bool prepared = joined && codec_.PrepareUnwrapped(packet, request, rest.bytes);
    rest.Release();
    if (!prepared) {
      logger_.Error("encryption failed - force disconnect");
      ForceDisconnect();
      return kNoTransport;
    }
    network = GetNetwork();
    if (!network) return kNoTransport;
    if (network->Send(packet.GetData(), packet.GetSize(), &error) < 0 && error == 0) error = kNoTransport;
  }
  if (error != 0) MaybeReconnect(network);
  return error;
}

int TolmUSBTransport::SendWrapped(CBuffer& packet, bool request, DriverRest rest) {
  uint64_t number = 0;
  auto parcel = codec_.MakeOutgoingParcel(packet, request, number, rest.bytes);
  rest.Release();
  if (!parcel) {
    logger_.Error("encryption failed - force disconnect");
    ForceDisconnect();
    return kNoTransport;
  }
  const bool stored = codec_.sent().Add(number, parcel, [this] { return !terminating_ && keep_device_; });
  if (!stored && terminating_) {
    CBufferPool::Instance()->ReturnBuffer(std::move(parcel));
    return kNoTransport;
  }
  // Kept or not (keeping was switched off while waiting for room), the
  // parcel goes out unless a resend will carry it.
  std::shared_ptr<IO::Transport> network;
  int error = 0;
  bool resend_pending;
  {
    std::lock_guard lock(reconnect_lock_);
    network = network_;
    resend_pending = resend_pending_;
    // Taken before a parcel the resend already wrote, this one would be
    // missed by its next step: it is named to it.
    if (resend_pending && stored) held_.push_back(number);
  }
  if (!network || resend_pending) {
    logger_.Trace("no transport to send parcel, pretend it's ok");
  } else if (network->Send(parcel->GetData(), parcel->GetSize(), &error) < 0 && error == 0) {
    error = kNoTransport;
  }
  if (!stored) CBufferPool::Instance()->ReturnBuffer(std::move(parcel));
  if (error != 0) MaybeReconnect(network);
  return error;
}

void TolmUSBTransport::SendReset() {
  logger_.Info("#UT sending reset");
  uint8_t bytes[Packet::kHeaderBytes];
  Packet::WriteHeader(bytes, Packet::kReset, 0);
  CBuffer packet(bytes, sizeof bytes);
  SendParcel(packet, false, {});
}

void TolmUSBTransport::SetCompression(int kind) { ApplyCompressionKind(kind, true); }

void TolmUSBTransport::ApplyCompressionKind(int kind, bool send) {
  codec_.SetKind(kind);
  Json::Value parameters;
  parameters["zip"] = Packet::KindName(kind);
  PostOwnerReport([this, parameters] {
    if (const auto delegate = delegate_.lock()) delegate->UTUpdated(id_, parameters);
  });
  if (!send) return;
  uint8_t bytes[Packet::kHeaderBytes];
  Packet::WriteHeader(bytes, Packet::SetCompressWord(kind), 0);
  CBuffer packet(bytes, sizeof bytes);
  SendParcel(packet, false, {});
}

void TolmUSBTransport::SetEncryptionKey(const std::string& key) {
  logger_.Debug("#UT set & enable encryption key");
  codec_.SetKey(key, true);
  codec_.SetEncryption(true);
}

void TolmUSBTransport::SetCipher(Packet::Cipher cipher) { codec_.SetCipher(cipher); }

void TolmUSBTransport::GetTrafficCounters(uint64_t& received, uint64_t& sent) {
  received = traffic_received_;
  sent = traffic_sent_;
  if (auto network = GetNetwork()) {
    uint64_t in = 0, out = 0;
    network->GetTraffic(in, out);
    received += in;
    sent += out;
  }
}

void TolmUSBTransport::Terminate() {
  CancelIdleTimer();
  {
    std::lock_guard lock(translator_lock_);
    if (translator_) {
      logger_.Debug("Interrupting translator...");
      translator_->Interrupt();
      logger_.Debug("Translator interrupted.");
    }
    // A port still being opened gives up its attempts.
    if (com_) com_->translator().Interrupt();
  }
  // The using side's network goes first, as its end on the loop orders it
  // too: the loop may be waiting for a send to a peer that reads nothing (a
  // rename of the port or a restart of the translator waits for the old
  // one's last send), and only the network's end ends that send.
  if (!sharing_) {
    if (auto network = GetNetwork()) network->Terminate();
  }
  if (!loop_->IsCurrentThread()) {
    auto self = shared_from_this();
    if (loop_->PostAndWait([self] { self->TerminateOnLoop(); })) return;
  }
  TerminateOnLoop();
}

void TolmUSBTransport::TerminateOnLoop() {
  CancelIdleTimer();
  const char* side = sharing_ ? "Server" : "Client";
  logger_.Debug("About to terminate %s...", side);
  const bool was_terminating = terminating_.exchange(true);
  keep_device_ = false;
  // A driver worker waiting for room among the kept parcels gives up.
  codec_.sent().WakeWaiters();
  std::shared_ptr<NetTranslator> translator;
  {
    std::lock_guard lock(translator_lock_);
    translator = std::move(translator_);
  }
  if (std::shared_ptr<COM::ComConnection> com = TakeCom()) {
    logger_.Debug("Shutting down the serial port's connection...");
    com->Terminate();
  }
  if (!sharing_) {
    if (auto network = GetNetwork()) {
      logger_.Trace("trying to shutdown a transport...");
      network->Terminate();
    }
    if (translator) {
      logger_.Info("Shutting down Device Client...");
      translator->Shutdown();
      logger_.Info("Device Client terminated.");
    }
  } else {
    device_waiter_.Signal();
    if (device_ && device_->GetOwner().get() == this) device_->ClearOwner();
    if (translator) {
      logger_.Debug("Shutting down Device Server...");
      translator->Shutdown();
      translators_->DestroyServerTranslator(device_id_, translator);
      logger_.Debug("Device Server terminated.");
    }
    if (!was_terminating) OnDeviceReleased();
  }
  if (!was_terminating) loop_->Post([self = shared_from_this()] { self->ReportTerminated(); });
  logger_.Debug("stop reconnect automata...");
  {
    std::lock_guard lock(reconnect_lock_);
    options_.clock->Cancel(loop_, reconnect_timer_);
    reconnecting_ = false;
  }
  logger_.Debug("finished with reconnect automata...");
  logger_.Debug("%s is completely terminated.", side);
}

void TolmUSBTransport::ForceDisconnect() {
  if (!loop_->IsCurrentThread()) {
    PostToLoop([](TolmUSBTransport& self) { self.ForceDisconnect(); });
    return;
  }
  if (!terminating_) Terminate();
}

}  // namespace tarvo::USB

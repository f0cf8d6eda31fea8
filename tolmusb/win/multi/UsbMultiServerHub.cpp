#include "tolmusb/win/multi/UsbMultiServerHub.h"

#include <algorithm>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Core/LoopCheck.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/multi/RequestRecord.h"
#include "tolmusb/win/multi/UsbMultiServerAdapter.h"

namespace tarvo::USB {

namespace {

namespace Record = RequestRecord;

constexpr size_t kPacketHeaderBytes = 8;
constexpr uint32_t kRequestPacket = 3;
// How long the reader rests after a failed read before it tries again, so
// that a device that stays away does not flood the clients.
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// The URB of a record that carries one whole: its data, its length and its
// function; false for any other record.
struct Urb {
  uint8_t* data = nullptr;
  long data_length = 0;
  uint16_t length = 0;
  uint16_t function = 0;
};

bool ReadUrb(const uint8_t* record, size_t length, Urb& urb) {
  const long data_length = Record::DataBytes(record, length);
  if (data_length <= 20 || record[Record::kMajorFunctionOffset] != Record::kInternalDeviceControl) return false;
  urb.data = const_cast<uint8_t*>(record) + Record::kHeaderBytes;
  urb.data_length = data_length;
  urb.length = Record::ReadU16(urb.data);
  urb.function = Record::ReadU16(urb.data + 2);
  return urb.length >= 4 && urb.length <= data_length;
}

}  // namespace

UsbMultiServerHub::UsbMultiServerHub(std::shared_ptr<BaseDevice> device, TranslatorMaker maker, Options options)
    : options_(options), maker_(std::move(maker)), device_(std::move(device)), device_id_(device_->GetId()) {
  loop_ = Core::WorkLoop::Create(("multi:" + device_id_).c_str());
  loop_->Launch(1);
}

UsbMultiServerHub::UsbMultiServerHub(std::shared_ptr<BaseDevice> device, TranslatorMaker maker)
    : UsbMultiServerHub(std::move(device), std::move(maker), Options()) {}

UsbMultiServerHub::~UsbMultiServerHub() { loop_->Terminate(true); }

bool UsbMultiServerHub::IsTerminated() {
  std::lock_guard lock(hub_lock_);
  return terminated_;
}

bool UsbMultiServerHub::IsClient(int32_t client) {
  std::lock_guard lock(hub_lock_);
  return clients_.count(client) != 0;
}

std::shared_ptr<ServerTranslator> UsbMultiServerHub::GetTranslator() {
  std::lock_guard lock(hub_lock_);
  return translator_;
}

std::shared_ptr<UsbMultiServerAdapter> UsbMultiServerHub::AddAdapter() {
  std::lock_guard lock(hub_lock_);
  if (terminated_) return nullptr;
  if (!translator_) translator_ = maker_(device_);
  if (!translator_) return nullptr;
  do {
    if (++last_client_ == 0) last_client_ = 1;
  } while (clients_.count(last_client_) != 0);
  auto adapter = std::make_shared<UsbMultiServerAdapter>(*this, last_client_);
  adapters_.push_back(adapter);
  clients_[last_client_] = adapter.get();
  return adapter;
}

bool UsbMultiServerHub::RemoveAdapter(const std::shared_ptr<NetTranslator>& adapter) {
  std::shared_ptr<ServerTranslator> translator;
  int32_t client = 0;
  bool last = false;
  {
    std::lock_guard lock(hub_lock_);
    if (terminated_) return false;
    const auto place = std::find(adapters_.begin(), adapters_.end(), adapter);
    if (place == adapters_.end()) return false;
    client = (*place)->client_number();
    clients_.erase(client);
    adapters_.erase(place);
    last = adapters_.empty();
    if (last) {
      terminated_ = true;
      translator = std::move(translator_);
    }
  }
  {
    // Nobody is left to read the answers of its waiting records.
    std::lock_guard queue(queue_lock_);
    std::erase_if(queue_, [client](const Waiting& waiting) { return waiting.client == client; });
    queued_bytes_.erase(client);
  }
  if (!last) return true;
  ended_.notify_all();
  CancelReleaseTimer();
  if (translator) translator->Shutdown();
  return true;
}

int UsbMultiServerHub::Startup() {
  std::shared_ptr<ServerTranslator> translator;
  {
    std::lock_guard lock(hub_lock_);
    if (started_ || !translator_) return 0;
    started_ = true;
    translator = translator_;
  }
  const int result = translator->Startup();
  if (result == 0) std::thread([self = shared_from_this()] { self->DriverWorker(); }).detach();
  return result;
}

void UsbMultiServerHub::Interrupt(UsbMultiServerAdapter& adapter) {
  std::shared_ptr<ServerTranslator> translator;
  {
    std::lock_guard lock(hub_lock_);
    const bool alone = clients_.size() == 1 && clients_.count(adapter.client_number()) == 1;
    if (alone) translator = translator_;
  }
  if (translator) translator->Interrupt();
}

bool UsbMultiServerHub::TakeOwnership(int32_t client) {
  int32_t expected = 0;
  return owner_.compare_exchange_strong(expected, client) || expected == client;
}

bool UsbMultiServerHub::SendFromAdapter(UsbMultiServerAdapter& adapter, const uint8_t* record, size_t length) {
  TARVO_LOGGER(logger);
  if (length < kMinimumRecordBytes) return false;
  const int32_t client = adapter.client_number();
  std::vector<uint8_t> copy(record, record + length);
  bool owner = false;
  {
    std::lock_guard lock(queue_lock_);
    size_t& queued = queued_bytes_[client];
    // An owner whose records still wait sends behind them.
    owner = queued == 0 && TakeOwnership(client);
    if (!owner) {
      if (length > options_.max_queued_bytes - std::min(queued, options_.max_queued_bytes)) {
        logger.Warning("client %d has %zu bytes of records waiting; a record of %zu bytes is refused",
                       static_cast<int>(client), queued, length);
        if (queued == 0) queued_bytes_.erase(client);
        return false;
      }
      queued += length;
      queue_.push_back({client, std::move(copy)});
    } else {
      queued_bytes_.erase(client);
    }
  }
  if (owner) return SendToDriver(client, copy.data(), copy.size());
  PostProcessQueue();
  return true;
}

UsbMultiServerHub::Waiting UsbMultiServerHub::PopFront() {
  Waiting first = std::move(queue_.front());
  queue_.pop_front();
  const auto bytes = queued_bytes_.find(first.client);
  if (bytes != queued_bytes_.end()) {
    bytes->second -= std::min(bytes->second, first.record.size());
    if (bytes->second == 0) queued_bytes_.erase(bytes);
  }
  return first;
}

bool UsbMultiServerHub::SendToDriver(int32_t client, uint8_t* record, size_t length) {
  if (length < kMinimumRecordBytes) return false;
  Record::WriteU32(record, Record::kTagOffset, static_cast<uint32_t>(client));
  ArmReleaseTimer(options_.idle_ms);
  std::lock_guard order(send_lock_);
  if (PreProcessIrpToDriver(record, length)) {
    std::lock_guard lock(hub_lock_);
    const auto place = clients_.find(client);
    if (place != clients_.end()) {
      CBuffer packet(length + kPacketHeaderBytes);
      Record::WriteU32(packet.GetData(), 0, kRequestPacket);
      Record::WriteU32(packet.GetData(), 4, static_cast<uint32_t>(length));
      std::memcpy(packet.GetData() + kPacketHeaderBytes, record, length);
      UsbMultiServerAdapter::PushDataFromDriverToAdapter(*place->second, true, packet);
    }
    return true;
  }
  auto translator = GetTranslator();
  return translator && translator->SendDataToDriver(record, length);
}

bool UsbMultiServerHub::PreProcessIrpToDriver(uint8_t* record, size_t length) {
  TARVO_LOGGER(logger);
  Urb urb;
  if (!ReadUrb(record, length, urb) || urb.function != Record::kUrbSelectConfiguration) return false;
  logger.Debug("#multi try to get saved SELECT_CONFIGURATION");
  std::lock_guard lock(saved_lock_);
  const auto answer_from = [&](const CBuffer& saved, const char* missing, const char* used) {
    if (saved.IsEmpty()) {
      logger.Debug("%s", missing);
      return false;
    }
    if (Record::ReadU16(saved.GetData()) != urb.length || Record::ReadU16(saved.GetData() + 2) != urb.function) {
      return false;
    }
    logger.Debug("%s", used);
    std::memcpy(urb.data, saved.GetData(), urb.length);
    return true;
  };
  return answer_from(saved_configuration_, "#multi AutoReply URB_FUNCTION_SELECT_CONFIGURATION is not saved",
                     "#multi AutoReply URB_FUNCTION_SELECT_CONFIGURATION") ||
         answer_from(other_configuration_, "#multi AutoReply URB_FUNCTION_SELECT_CONFIGURATION diff is not saved",
                     "#multi AutoReply URB_FUNCTION_SELECT_CONFIGURATION diff");
}

void UsbMultiServerHub::PostProcessIrpFromDriver(const uint8_t* record, size_t length) {
  TARVO_LOGGER(logger);
  Urb urb;
  if (!ReadUrb(record, length, urb)) {
    ArmReleaseTimer(options_.idle_ms);
    return;
  }
  if (urb.function == Record::kUrbSelectConfiguration) {
    std::unique_lock lock(saved_lock_);
    if (saved_configuration_.IsEmpty()) {
      logger.Debug("#multi URB_FUNCTION_SELECT_CONFIGURATION: remember data");
      saved_configuration_.Append(urb.data, urb.length);
      lock.unlock();
      CBuffer other;
      auto translator = GetTranslator();
      if (translator && translator->CancelIrpToAnswer(record, length, other) && other.GetSize() >= 4 &&
          Record::ReadU16(other.GetData()) <= other.GetSize()) {
        // Only the URB's own bytes are kept, whatever the filter returned.
        std::lock_guard relock(saved_lock_);
        other_configuration_.Append(other.GetData(), Record::ReadU16(other.GetData()));
      }
    } else {
      logger.Debug("#multi URB_FUNCTION_SELECT_CONFIGURATION: second initialization");
    }
    ArmReleaseTimer(options_.idle_ms);
    return;
  }
  if (urb.function == Record::kUrbControlTransfer && urb.data_length - urb.length == 1 && urb.data[urb.length] == 0) {
    logger.Debug("#multi URB_FUNCTION_CONTROL_TRANSFER: data=0, IRP #%d",
                 static_cast<int>(Record::ReadU32(record, Record::kIrpNumberOffset)));
    ArmReleaseTimer(options_.short_idle_ms);
    return;
  }
  ArmReleaseTimer(options_.idle_ms);
}

void UsbMultiServerHub::DriverWorker() {
  TARVO_LOGGER(logger);
  logger.Debug("starting worker thread to read from driver");
  CBuffer buffer;
  for (;;) {
    auto translator = GetTranslator();
    if (!translator || IsTerminated()) break;
    buffer.Clear();
    const bool ok = translator->GetDataFromDriver(buffer);
    const uint8_t* record = buffer.GetData() + kPacketHeaderBytes;
    if (ok && buffer.GetSize() >= kPacketHeaderBytes + Record::kHeaderBytes) {
      const size_t length = buffer.GetSize() - kPacketHeaderBytes;
      PostProcessIrpFromDriver(record, length);
      const int32_t tag = static_cast<int32_t>(Record::ReadU32(record, Record::kTagOffset));
      logger.Debug("#multi indef service %d", tag);
      std::lock_guard lock(hub_lock_);
      const auto place = clients_.find(tag);
      if (place != clients_.end()) UsbMultiServerAdapter::PushDataFromDriverToAdapter(*place->second, ok, buffer);
    } else {
      logger.Debug("#multi bad irp answer");
      std::unique_lock lock(hub_lock_);
      for (const auto& [client, adapter] : clients_) {
        CBuffer copy(buffer);
        UsbMultiServerAdapter::PushDataFromDriverToAdapter(*adapter, ok, copy);
      }
      if (!ok) ended_.wait_for(lock, kRetryPause, [this] { return terminated_; });
    }
    PostProcessQueue();
  }
  logger.Debug("finishing worker thread to read from driver");
}

void UsbMultiServerHub::PostProcessQueue() {
  loop_->Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ProcessQueue();
  });
}

void UsbMultiServerHub::ProcessQueue() {
  TARVO_CHECK_ON_LOOP(loop_);
  Waiting next;
  {
    std::lock_guard lock(queue_lock_);
    if (IsTerminated()) return;
    // A record queued while its client was leaving is dropped.
    while (!queue_.empty() && !IsClient(queue_.front().client)) PopFront();
    if (queue_.empty() || !TakeOwnership(queue_.front().client)) return;
    next = PopFront();
  }
  SendToDriver(next.client, next.record.data(), next.record.size());
}

void UsbMultiServerHub::ReleaseOwner() {
  TARVO_CHECK_ON_LOOP(loop_);
  owner_ = 0;
  CancelReleaseTimer();
  PostProcessQueue();
}

void UsbMultiServerHub::ArmReleaseTimer(uint32_t milliseconds) {
  std::lock_guard lock(timer_lock_);
  loop_->Cancel(release_timer_);
  release_timer_ = loop_->PostDelayed(milliseconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ReleaseOwner();
  });
}

void UsbMultiServerHub::CancelReleaseTimer() {
  std::lock_guard lock(timer_lock_);
  loop_->Cancel(release_timer_);
}

}  // namespace tarvo::USB

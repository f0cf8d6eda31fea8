#include "tolmusb/win/multi/UsbMultiServerAdapter.h"

#include "common/Core/Buffer.h"
#include "common/Core/Logging.h"
#include "tolmusb/win/multi/UsbMultiServerHub.h"

namespace tarvo::USB {

UsbMultiServerAdapter::UsbMultiServerAdapter(UsbMultiServerHub& hub, int32_t client_number)
    : client_number_(client_number), hub_(hub) {}

UsbMultiServerAdapter::~UsbMultiServerAdapter() = default;

int UsbMultiServerAdapter::Startup() { return hub_.Startup(); }

int UsbMultiServerAdapter::Shutdown() { return 0; }

void UsbMultiServerAdapter::Interrupt() {
  {
    std::lock_guard lock(inbox_lock_);
    interrupted_ = true;
  }
  inbox_count_.Post();
  hub_.Interrupt(*this);
}

bool UsbMultiServerAdapter::GetDataFromDriver(CBuffer& buffer) {
  TARVO_LOGGER(logger);
  inbox_count_.Wait();
  std::lock_guard lock(inbox_lock_);
  if (interrupted_) {
    inbox_count_.Post();  // every later read ends too
    return false;
  }
  if (inbox_.empty()) {
    logger.Debug("wtf? from driver is still empty?");
    return false;
  }
  auto [ok, packet] = std::move(inbox_.front());
  inbox_.pop_front();
  packet->MoveTo(buffer);
  if (!ok) logger.Debug("#multi from driver: result is false, buf size %d", static_cast<int>(buffer.GetSize()));
  return ok;
}

bool UsbMultiServerAdapter::SendDataToDriver(const uint8_t* data, uint32_t length) {
  return hub_.SendFromAdapter(*this, data, length);
}

void UsbMultiServerAdapter::PushDataFromDriverToAdapter(UsbMultiServerAdapter& adapter, bool ok, CBuffer& packet) {
  TARVO_LOGGER(logger);
  auto moved = std::make_shared<CBuffer>();
  packet.MoveTo(*moved);
  size_t count;
  {
    std::lock_guard lock(adapter.inbox_lock_);
    adapter.inbox_.emplace_back(ok, std::move(moved));
    count = adapter.inbox_.size();
  }
  logger.Debug("#multi from driver data size %d", static_cast<int>(count));
  adapter.inbox_count_.Post();
}

size_t UsbMultiServerAdapter::GetInboxSize() {
  std::lock_guard lock(inbox_lock_);
  return inbox_.size();
}

}  // namespace tarvo::USB

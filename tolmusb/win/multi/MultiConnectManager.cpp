#include "tolmusb/win/multi/MultiConnectManager.h"

#include "common/Core/Logging.h"
#include "tolmusb/win/devices/BaseDevice.h"
#include "tolmusb/win/multi/UsbMultiServerAdapter.h"

namespace tarvo::USB {

MultiConnectManager::MultiConnectManager(UsbMultiServerHub::TranslatorMaker maker, UsbMultiServerHub::Options options)
    : options_(options), maker_(std::move(maker)) {}

std::shared_ptr<MultiConnectManager> MultiConnectManager::Instance() {
  static const auto instance = std::make_shared<MultiConnectManager>(nullptr);
  return instance;
}

void MultiConnectManager::SetTranslatorMaker(UsbMultiServerHub::TranslatorMaker maker) {
  std::lock_guard lock(lock_);
  maker_ = std::move(maker);
}

std::shared_ptr<NetTranslator> MultiConnectManager::GetServerTranslator(const std::shared_ptr<BaseDevice>& device) {
  TARVO_LOGGER(logger);
  const bool multi = device->IsKnownDongle();
  const std::string id = device->GetId();
  logger.Debug("get server translator for device: %s", id.c_str());
  std::lock_guard lock(lock_);
  if (!maker_) return nullptr;
  std::shared_ptr<UsbMultiServerHub> hub;
  const auto place = devices_.find(id);
  if (place != devices_.end()) {
    logger.Debug("translator is already created");
    if (!multi) {
      logger.Debug("device does not allow multi connection");
      return nullptr;
    }
    hub = place->second;
  } else if (!multi) {
    logger.Debug("create a new translator for single connection");
    auto translator = maker_(device);
    if (translator) devices_[id] = nullptr;
    return translator;
  } else {
    logger.Debug("create a new translator for multi connection");
    hub = std::make_shared<UsbMultiServerHub>(device, maker_, options_);
    devices_[id] = hub;
  }
  if (!hub) return nullptr;
  return hub->AddAdapter();
}

void MultiConnectManager::DestroyServerTranslator(const std::string& device_id,
                                                  const std::shared_ptr<NetTranslator>& translator) {
  TARVO_LOGGER(logger);
  logger.Debug("destroy server translator for device: %s", device_id.c_str());
  std::lock_guard lock(lock_);
  const auto place = devices_.find(device_id);
  if (place == devices_.end()) {
    logger.Debug("no translator found for device: %s", device_id.c_str());
    return;
  }
  if (!place->second) {
    logger.Debug("removed single connect server translator for device: %s", device_id.c_str());
    devices_.erase(place);
    return;
  }
  logger.Debug("remove adapter from multi connect hub for device: %s", device_id.c_str());
  place->second->RemoveAdapter(translator);
  if (place->second->IsTerminated()) {
    logger.Debug("multi connect hub is terminated for device: %s", device_id.c_str());
    devices_.erase(place);
  }
}

}  // namespace tarvo::USB

#include "tolmusb/win/multi/UsbTranslators.h"

#include "tolmusb/win/multi/MultiConnectManager.h"
#include "tolmusb/win/usb/ClientUsbTranslator.h"

namespace tarvo::USB {

std::shared_ptr<NetTranslator> UsbTranslators::MakeClientTranslator() {
  return std::make_shared<ClientUsbTranslator>();
}

std::shared_ptr<NetTranslator> UsbTranslators::GetServerTranslator(const std::shared_ptr<BaseDevice>& device) {
  return MultiConnectManager::Instance()->GetServerTranslator(device);
}

void UsbTranslators::DestroyServerTranslator(const std::string& device_id,
                                             const std::shared_ptr<NetTranslator>& translator) {
  MultiConnectManager::Instance()->DestroyServerTranslator(device_id, translator);
}

}  // namespace tarvo::USB

/*
 * Binds the translator interface to its USB implementations. A new client translator is built on
 * each call, while server translators are obtained from the process-wide MultiConnectManager and
 * handed back to it for destruction.
 */
#include "tolmusb/win/multi/UsbTranslators.h"

#include "tolmusb/win/devices/WinDevice.h"
#include "tolmusb/win/multi/MultiConnectManager.h"
#include "tolmusb/win/usb/ClientUsbTranslator.h"
#include "tolmusb/win/usb/ServerUsbTranslator.h"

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

std::shared_ptr<ServerTranslator> MakeServerUsbTranslator(const std::shared_ptr<BaseDevice>& device) {
  auto port_device = std::dynamic_pointer_cast<WinDevice>(device);
  // The cast gives null for a null device as well as for one of another type, so both cases end
  // here with an empty result.
  if (!port_device) return nullptr;
  return std::make_shared<ServerUsbTranslator>(std::move(port_device));
}

}  // namespace tarvo::USB

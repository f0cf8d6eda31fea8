// The requests a USB tree walker sends to a host controller (its root hub's
// name, its driver key) and to a hub (its ports, what is connected to each,
// the names and descriptors of a port's device), answered from the bus
// driver's own state and the port's device model. Buffered requests: the
// input and the answer share the system buffer.

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/usb/UsbBusState.h"

namespace ksim {
namespace usbsim {
namespace {

constexpr uint32_t kGetNodeInformation = 0x220408;  // on a hub
constexpr uint32_t kGetRootHubName = 0x220408;      // on a controller: the same code
constexpr uint32_t kGetNodeConnectionInformation = 0x22040C;
constexpr uint32_t kGetDescriptorFromNodeConnection = 0x220410;
constexpr uint32_t kGetNodeConnectionName = 0x220414;
constexpr uint32_t kGetNodeConnectionDriverKeyName = 0x220420;
constexpr uint32_t kGetHcdDriverKeyName = 0x220424;
constexpr uint32_t kGetNodeConnectionInformationEx = 0x220448;

constexpr size_t kNodeInformationSize = 76;
constexpr size_t kConnectionInformationSize = 35;
constexpr size_t kDescriptorRequestSize = 12;
constexpr uint32_t kDeviceConnected = 1;
// How long a descriptor request may take on the model.
constexpr auto kDescriptorWait = std::chrono::seconds(2);

NtStatus Finish(Irp* irp, NtStatus result, uint64_t information) {
  irp->io_status.status = result;
  irp->io_status.information = information;
  io::CompleteRequest(irp, kIoNoIncrement);
  return result;
}

void Put32(uint8_t* at, uint32_t value) { memcpy(at, &value, sizeof(value)); }

// "\??\USB#ROOT_HUB20#0#{guid}" → "USB#ROOT_HUB20#0#{guid}".
std::u16string WithoutPrefix(const std::u16string& link) {
  const std::u16string prefix = u"\\??\\";
  return link.compare(0, prefix.size(), prefix) == 0 ? link.substr(prefix.size()) : link;
}

std::u16string DriverKey(DeviceObject* pdo) {
  // A PDO the plug-and-play manager has not taken up yet has no driver key.
  if (!pdo || !(pdo->flags & DeviceFlags::kBusEnumeratedDevice)) return {};
  uint32_t needed = 0;
  if (io::GetDeviceProperty(pdo, DeviceProperty::kDriverKeyName, 0, nullptr, &needed) !=
      status::kBufferTooSmall) {
    return {};
  }
  std::u16string text(needed / sizeof(char16_t), u'\0');
  if (!NtSuccess(io::GetDeviceProperty(pdo, DeviceProperty::kDriverKeyName, needed, text.data(), &needed))) {
    return {};
  }
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

// A name answer: a u32 length then the text, after `offset` bytes kept from
// the input. The length is of the whole answer, so that a caller with a
// small buffer learns what to ask for; the text is cut to the buffer.
NtStatus AnswerName(Irp* irp, uint32_t output_length, size_t offset, const std::u16string& name,
                    size_t shorten) {
  if (name.empty()) return Finish(irp, status::kUnsuccessful, 0);
  if (output_length < offset + 2) return Finish(irp, status::kBufferTooSmall, 0);
  auto* buffer = static_cast<uint8_t*>(irp->system_buffer);
  const size_t actual = offset + (name.size() + 1) * sizeof(char16_t);
  Put32(buffer + offset - 4, static_cast<uint32_t>(actual));
  const size_t room = output_length - offset;
  std::u16string terminated = name + u'\0';
  const size_t copy = std::min(room, terminated.size() * sizeof(char16_t));
  memcpy(buffer + offset, terminated.data(), copy);
  const size_t returned = offset + copy;
  return Finish(irp, status::kSuccess, returned > shorten + offset ? returned - shorten : offset);
}

void CancelHeld(DeviceObject*, Irp* irp) {
  io::ReleaseCancelSpinLock(irp->cancel_irql);
  Finish(irp, status::kCancelled, 0);
}

// Leaves the request pending until its sender cancels it.
NtStatus Hold(Irp* irp) {
  io::MarkIrpPending(irp);
  io::SetCancelRoutine(irp, &CancelHeld);
  if (irp->cancel && io::SetCancelRoutine(irp, nullptr)) Finish(irp, status::kCancelled, 0);
  return status::kPending;
}

struct PortView {
  std::shared_ptr<DeviceModel> model;
  DeviceObject* pdo = nullptr;
  std::u16string hub_link;  // of the hub plugged here
};

// The port `index` (1-based) of the hub; false when there is none.
bool ViewPort(Controller* controller, Hub* hub, uint32_t index, PortView* view) {
  std::lock_guard<std::mutex> lock(controller->mutex);
  if (index < 1 || index > hub->ports.size()) return false;
  Port& port = hub->ports[index - 1];
  view->model = port.model;
  view->pdo = port.pdo;
  if (port.hub) view->hub_link = port.hub->link;
  return true;
}

NtStatus ConnectionInformation(Irp* irp, uint32_t output_length, const PortView& port, uint32_t index) {
  if (output_length < kConnectionInformationSize) return Finish(irp, status::kBufferTooSmall, 0);
  auto* buffer = static_cast<uint8_t*>(irp->system_buffer);
  memset(buffer, 0, kConnectionInformationSize);
  Put32(buffer, index);
  if (port.model && port.model->connected()) {
    std::vector<uint8_t> descriptor = DeviceDescriptor(port.model->description());
    memcpy(buffer + 4, descriptor.data(), std::min<size_t>(descriptor.size(), 18));
    buffer[22] = port.model->configuration();
    buffer[23] = 2;  // high speed
    buffer[24] = port.model->hub_ports() > 0 ? 1 : 0;
    buffer[25] = static_cast<uint8_t>(index);
    Put32(buffer + 31, kDeviceConnected);
  }
  return Finish(irp, status::kSuccess, kConnectionInformationSize);
}

// GET_DESCRIPTOR on the port's device, waited for.
NtStatus Descriptor(Irp* irp, uint32_t output_length, const PortView& port) {
  if (output_length < kDescriptorRequestSize) return Finish(irp, status::kBufferTooSmall, 0);
  if (!port.model || !port.model->connected()) return Finish(irp, status::kDeviceNotConnected, 0);
  auto* buffer = static_cast<uint8_t*>(irp->system_buffer);
  SetupPacket setup{};
  memcpy(&setup.value, buffer + 6, 2);
  memcpy(&setup.index, buffer + 8, 2);
  memcpy(&setup.length, buffer + 10, 2);
  setup.request_type = 0x80;
  setup.request = usb::StandardRequest::kGetDescriptor;
  setup.length = static_cast<uint16_t>(std::min<size_t>(setup.length, output_length - kDescriptorRequestSize));
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Completion completion;
  port.model->Control(setup, {}, [&](Completion result) {
    std::lock_guard<std::mutex> lock(mutex);
    completion = std::move(result);
    finished = true;
    done.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  if (!done.wait_for(lock, kDescriptorWait, [&] { return finished; })) {
    return Finish(irp, status::kUnsuccessful, 0);
  }
  if (completion.usbd_status != 0) return Finish(irp, status::kUnsuccessful, 0);
  size_t length = completion.data.size();
  // A hub that answers short: the last bytes of the descriptor go missing.
  if (port.model->Has(Fault::kShortHubAnswers)) length = length > 2 ? length - 2 : 0;
  memcpy(buffer + kDescriptorRequestSize, completion.data.data(), length);
  return Finish(irp, status::kSuccess, kDescriptorRequestSize + length);
}

bool ControllerRequest(Extension* extension, Irp* irp, uint32_t code, uint32_t output_length, NtStatus* result) {
  Controller* controller = extension->controller;
  std::u16string name;
  if (code == kGetRootHubName) {
    std::lock_guard<std::mutex> lock(controller->mutex);
    name = WithoutPrefix(controller->root.link);
  } else if (code == kGetHcdDriverKeyName) {
    name = DriverKey(controller->pdo);
  } else {
    return false;
  }
  *result = AnswerName(irp, output_length, 4, name, 0);
  return true;
}

bool HubRequest(Extension* extension, Irp* irp, uint32_t code, uint32_t input_length, uint32_t output_length,
                NtStatus* result) {
  Controller* controller = extension->controller;
  auto* buffer = static_cast<uint8_t*>(irp->system_buffer);
  if (code == kGetNodeInformation) {
    if (output_length < kNodeInformationSize) {
      *result = Finish(irp, status::kBufferTooSmall, 0);
      return true;
    }
    size_t ports = 0;
    {
      std::lock_guard<std::mutex> lock(controller->mutex);
      ports = extension->hub->ports.size();
    }
    memset(buffer, 0, kNodeInformationSize);
    buffer[4] = 9;     // bDescriptorLength
    buffer[5] = 0x29;  // hub descriptor
    buffer[6] = static_cast<uint8_t>(ports);
    *result = Finish(irp, status::kSuccess, kNodeInformationSize);
    return true;
  }
  if (code != kGetNodeConnectionInformation && code != kGetNodeConnectionInformationEx &&
      code != kGetDescriptorFromNodeConnection && code != kGetNodeConnectionName &&
      code != kGetNodeConnectionDriverKeyName) {
    return false;
  }
  uint32_t index = 0;
  PortView port;
  if (input_length < 4 || (memcpy(&index, buffer, 4), !ViewPort(controller, extension->hub, index, &port))) {
    *result = Finish(irp, status::kInvalidParameter, 0);
    return true;
  }
  const size_t shorten = port.model && port.model->Has(Fault::kShortHubAnswers) ? 2 : 0;
  if (code == kGetNodeConnectionInformationEx && port.model && port.model->Has(Fault::kOlderHub)) {
    *result = Finish(irp, status::kInvalidDeviceRequest, 0);
    return true;
  }
  if ((code == kGetNodeConnectionInformation || code == kGetNodeConnectionInformationEx) && port.model &&
      port.model->Has(Fault::kHungHub)) {
    *result = Hold(irp);
    return true;
  }
  switch (code) {
    case kGetNodeConnectionInformation:
    case kGetNodeConnectionInformationEx:
      *result = ConnectionInformation(irp, output_length, port, index);
      break;
    case kGetDescriptorFromNodeConnection:
      *result = Descriptor(irp, output_length, port);
      break;
    case kGetNodeConnectionName:
      *result = AnswerName(irp, output_length, 8, WithoutPrefix(port.hub_link), shorten);
      break;
    default:
      *result = AnswerName(irp, output_length, 8, DriverKey(port.pdo), shorten);
      break;
  }
  return true;
}

}  // namespace

bool AnswerTreeRequest(DeviceObject* fdo, Irp* irp, NtStatus* result) {
  Extension* extension = ExtensionOf(fdo);
  auto& parameters = io::GetCurrentIrpStackLocation(irp)->parameters.device_io_control;
  if (extension->role == Role::kControllerFdo) {
    return ControllerRequest(extension, irp, parameters.io_control_code, parameters.output_buffer_length, result);
  }
  return HubRequest(extension, irp, parameters.io_control_code, parameters.input_buffer_length,
                    parameters.output_buffer_length, result);
}

}  // namespace usbsim
}  // namespace ksim

// The service's answer to a forwarded URB, copied back into the caller's
// URB: the answer (an URB as the sharing side returned it, then the bytes it
// brought) comes from the remote node through the service. The first bytes
// describe the caller's URB, which is ours and sound: its function, its
// transfer flags and the size of its buffer; the rest is the answer. The
// caller's next request is then marshalled from the same URB.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/usbforward/InterfaceTable.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ThreadContext.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

using namespace ksim::usb;

struct CallerShape {
  uint16_t function;
  uint16_t length;  // the caller's URB header length
};

constexpr CallerShape kShapes[] = {
    {UrbFunction::kSelectConfiguration, offsetof(UrbSelectConfiguration, interface)},
    {UrbFunction::kSelectInterface, sizeof(UrbSelectInterface)},
    {UrbFunction::kAbortPipe, sizeof(UrbPipeRequest)},
    {UrbFunction::kGetCurrentFrameNumber, sizeof(UrbGetCurrentFrameNumber)},
    {UrbFunction::kControlTransfer, sizeof(UrbControlTransfer)},
    {UrbFunction::kBulkOrInterruptTransfer, sizeof(UrbBulkOrInterruptTransfer)},
    {UrbFunction::kIsochTransfer, offsetof(UrbIsochTransfer, iso_packet)},
    {UrbFunction::kGetDescriptorFromDevice, sizeof(UrbControlDescriptorRequest)},
    {UrbFunction::kSetDescriptorToDevice, sizeof(UrbControlDescriptorRequest)},
    {UrbFunction::kGetStatusFromDevice, sizeof(UrbControlGetStatusRequest)},
    {UrbFunction::kSetFeatureToDevice, sizeof(UrbControlFeatureRequest)},
    {UrbFunction::kVendorDevice, sizeof(UrbControlVendorOrClassRequest)},
    {UrbFunction::kClassInterface, sizeof(UrbControlVendorOrClassRequest)},
    {UrbFunction::kGetConfiguration, sizeof(UrbControlTransfer)},
    {UrbFunction::kGetInterface, sizeof(UrbControlTransfer)},
    {UrbFunction::kGetMsFeatureDescriptor, sizeof(UrbControlDescriptorRequest)},
    {UrbFunction::kControlTransferEx, sizeof(UrbControlTransferEx)},
    {UrbFunction::kSyncResetPipeAndClearStall, sizeof(UrbPipeRequest)},
};
constexpr size_t kSetupBytes = 4;

// Driver code runs in a driver image of a running kernel stand-in (the
// interface table allocates from its pool); both live until the process
// ends.
bool EnterKernel() {
  static ksim::Kernel* kernel = [] {
    velmora::fuzz::UseScratchMachineRoot();
    return ksim::Kernel::Create(ksim::Kernel::Options{}).release();
  }();
  ksim::thread::SetImage(kernel->CreateImage("urb-answer-fuzz"));
  ksim::thread::SetIrql(ksim::kPassiveLevel);
  ksim::thread::SetProcess(kernel->SystemProcess());
  return true;
}
// Interfaces (select configuration) and pipes (select interface) or
// packets (isochronous) the caller's URB has room for.
constexpr uint32_t kMaxEntries = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool entered = EnterKernel();
  (void)entered;
  if (size < kSetupBytes) return 0;
  const CallerShape& shape = kShapes[data[0] % std::size(kShapes)];
  const uint8_t flags = data[1];
  const uint32_t entries = (flags >> 4) % (kMaxEntries + 1);
  const uint32_t buffer_length = data[2] | data[3] << 8;

  // The caller's URB with room for its entries, and the buffer it points to.
  uint32_t caller_length = shape.length;
  if (shape.function == UrbFunction::kSelectConfiguration) caller_length += entries * sizeof(InterfaceInformation);
  if (shape.function == UrbFunction::kSelectInterface) caller_length += entries * sizeof(PipeInformation);
  if (shape.function == UrbFunction::kIsochTransfer) caller_length += entries * sizeof(IsoPacketDescriptor);
  std::vector<uint64_t> caller_words((std::max<size_t>(caller_length, sizeof(Urb)) + 7) / 8);
  auto* urb = reinterpret_cast<Urb*>(caller_words.data());
  urb->hdr.length = static_cast<uint16_t>(caller_length);
  urb->hdr.function = shape.function;
  std::vector<uint8_t> buffer(std::max<uint32_t>(buffer_length, 9));
  if (shape.function == UrbFunction::kSelectConfiguration) {
    // A configuration descriptor whose total length is the buffer's.
    const uint32_t total = static_cast<uint32_t>(buffer.size());
    buffer[0] = 9;
    buffer[1] = 2;
    buffer[2] = static_cast<uint8_t>(total);
    buffer[3] = static_cast<uint8_t>(total >> 8);
    buffer[4] = static_cast<uint8_t>(entries);
    urb->select_configuration.configuration_descriptor = buffer.data();
  } else if (shape.function == UrbFunction::kSelectInterface) {
    urb->select_interface.interface.length =
        static_cast<uint16_t>(offsetof(InterfaceInformation, pipes) + entries * sizeof(PipeInformation));
    urb->select_interface.interface.number_of_pipes = entries;
  } else {
    urb->transfer.transfer_flags = flags & 0x7;
    urb->transfer.transfer_buffer = buffer.data();
    urb->transfer.transfer_buffer_length = buffer_length;
    if (shape.function == UrbFunction::kIsochTransfer) urb->isoch.number_of_packets = entries;
  }

  // The answer in a buffer of its own size, so that a read past it shows.
  const size_t answer_length = size - kSetupBytes;
  std::unique_ptr<uint8_t[]> answer(new uint8_t[answer_length]);
  std::memcpy(answer.get(), data + kSetupBytes, answer_length);
  pemk::CInterfaceTable interfaces;
  uint16_t usb_version = 0;
  pemk::UrbFillNewData(urb, answer.get(), static_cast<uint32_t>(answer_length), &interfaces, &usb_version);
  // The caller's next request from the same URB: nothing the answer wrote
  // may make it read past the URB or its buffer.
  bool isochronous = false;
  const uint32_t next = pemk::UrbBufferSize(urb, &interfaces, &isochronous);
  std::unique_ptr<uint8_t[]> request(new uint8_t[next ? next : 1]);
  pemk::UrbFillBuffer(urb, request.get(), next);
  return 0;
}

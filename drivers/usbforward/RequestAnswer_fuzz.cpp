// A request that is not an URB, its answer from the sharing node, and the
// next request from the same caller's structure: what the answer may change
// in the caller's memory must never decide how much a later request reads
// or an answer writes. The first byte picks the request (capabilities, whose
// structure the plug and play manager asks with again, or a tree walker's
// port question), the next two its lengths; the rest is the answer. The caller's structures are exactly their size, so a
// read or write past them shows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/usbforward/RequestMarshal.h"
#include "drivers/usbforward/UsbIoctls.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/ThreadContext.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

using namespace ksim;

constexpr size_t kSetupBytes = 3;

bool EnterKernel() {
  static Kernel* kernel = [] {
    velmora::fuzz::UseScratchMachineRoot();
    return Kernel::Create(Kernel::Options{}).release();
  }();
  thread::SetImage(kernel->CreateImage("request-answer-fuzz"));
  thread::SetIrql(kPassiveLevel);
  thread::SetProcess(kernel->SystemProcess());
  return true;
}

// The request's data as it would go to the service.
void Marshal(const Irp* irp) {
  const uint32_t size = pemk::RequestBufferSize(irp);
  std::unique_ptr<uint8_t[]> data(new uint8_t[size ? size : 1]);
  pemk::RequestFillBuffer(irp, data.get(), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool entered = EnterKernel();
  (void)entered;
  if (size < kSetupBytes) return 0;
  const uint8_t kind = data[0] % 2;
  const uint32_t in_length = data[1];
  const uint32_t out_length = data[2];
  const uint8_t* answer = data + kSetupBytes;
  const auto answer_length = static_cast<uint32_t>(size - kSetupBytes);

  Irp* irp = io::AllocateIrp(1, false);
  if (!irp) return 0;
  io::SetNextIrpStackLocation(irp);
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  std::unique_ptr<DeviceCapabilities> capabilities;
  std::vector<uint8_t> system_buffer;
  if (kind == 0) {
    // The plug and play manager's structure, its size and version set.
    capabilities = std::make_unique<DeviceCapabilities>();
    capabilities->size = sizeof(DeviceCapabilities);
    capabilities->version = 1;
    stack->major_function = MajorFunction::kPnp;
    stack->minor_function = PnpMinor::kQueryCapabilities;
    stack->parameters.device_capabilities.capabilities = capabilities.get();
  } else {
    // A buffered request: the system buffer holds the larger length.
    system_buffer.assign(in_length > out_length ? in_length : out_length, 0);
    stack->major_function = MajorFunction::kDeviceControl;
    stack->parameters.device_io_control.io_control_code = pemk::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION;
    stack->parameters.device_io_control.input_buffer_length = in_length;
    stack->parameters.device_io_control.output_buffer_length = out_length;
    irp->system_buffer = system_buffer.empty() ? nullptr : system_buffer.data();
  }

  Marshal(irp);
  if (kind == 0) {
    pemk::CapabilitiesFillNewData(capabilities.get(), answer, answer_length);
  } else {
    pemk::UsbFillNewData(irp, answer, answer_length);
  }
  // The same caller's next request.
  Marshal(irp);
  io::FreeIrp(irp);
  return 0;
}

// A virtual device whose URBs are marshalled into request records, run by
// the sharing side on a real (simulated) device, and completed from the
// answers: the loopback script gives the same results through it as on
// the local device.

#include <gmock/gmock.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/common/IrpSave.h"
#include "drivers/usbforward/InterfaceTable.h"
#include "drivers/usbforward/UrbMarshal.h"
#include "drivers/usbforward/testing/RecordExecutor.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/Usb.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/kernel/usb/testing/LoopbackScript.h"

namespace pemk {
namespace {

using namespace ksim;
using ::testing::ElementsAreArray;

constexpr uint32_t kTag = MakeTag("Vdev");

// The virtual device: a root PDO with the loopback's ids whose URBs go to
// the sharing side as records. It keeps the requests waiting for their
// answers by number; a cancelled one is completed at once and the sharing
// side gets a cancel notice.
class VirtualDevice {
 public:
  static VirtualDevice* current;

  explicit VirtualDevice(DeviceObject* real)
      : executor_(real, [this](std::vector<uint8_t> answer) { OnAnswer(answer); }) {}

  testing::RecordExecutor& executor() { return executor_; }

  NtStatus Forward(Irp* irp) {
    IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
    auto* urb = static_cast<usb::Urb*>(stack->parameters.others.argument1);
    uint32_t size = UrbBufferSize(urb, &interfaces_, nullptr);
    std::vector<uint8_t> record(sizeof(IRP_SAVE) + size);
    IRP_SAVE header{};
    header.Length = header.TotalLength = static_cast<uint32_t>(record.size());
    header.Flags = IRP_SAVE_X64;
    header.Status = ToU32(irp->io_status.status);
    header.Information = static_cast<uint32_t>(irp->io_status.information);
    header.MajorFunction = stack->major_function;
    header.MinorFunction = stack->minor_function;
    memcpy(header.Parameters, stack->parameters.words, sizeof(header.Parameters));
    header.DataLength = size;
    UrbFillBuffer(urb, &interfaces_, record.data() + sizeof(header), size);
    io::MarkIrpPending(irp);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      header.IrpNumber = ++next_number_;
      waiting_[header.IrpNumber] = irp;
    }
    memcpy(record.data(), &header, sizeof(header));
    irp->driver_context[0] = reinterpret_cast<void*>(uintptr_t{header.IrpNumber});
    io::SetCancelRoutine(irp, &VirtualDevice::Cancel);
    if (irp->cancel && io::SetCancelRoutine(irp, nullptr)) {
      CancelWaiting(irp);
      return status::kPending;
    }
    executor_.Submit(record);
    return status::kPending;
  }

 private:
  static void Cancel(DeviceObject*, Irp* irp) {
    io::ReleaseCancelSpinLock(irp->cancel_irql);
    current->CancelWaiting(irp);
  }

  void CancelWaiting(Irp* irp) {
    uint32_t number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(irp->driver_context[0]));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!waiting_.erase(number)) return;  // the answer is completing it
    }
    IRP_SAVE notice{};
    notice.Length = notice.TotalLength = sizeof(notice);
    notice.Flags = IRP_SAVE_X64;
    notice.IrpNumber = number;
    notice.Cancel = 1;
    std::vector<uint8_t> record(sizeof(notice));
    memcpy(record.data(), &notice, sizeof(notice));
    executor_.Submit(record);
    auto* urb = static_cast<usb::Urb*>(io::GetCurrentIrpStackLocation(irp)->parameters.others.argument1);
    urb->hdr.status = usb::UsbdStatus::kCanceled;
    urb->transfer.transfer_buffer_length = 0;
    irp->io_status.status = status::kCancelled;
    io::CompleteRequest(irp, kIoNoIncrement);
  }

  void OnAnswer(const std::vector<uint8_t>& answer) {
    IRP_SAVE header;
    memcpy(&header, answer.data(), sizeof(header));
    Irp* irp = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = waiting_.find(header.IrpNumber);
      if (it == waiting_.end()) return;  // cancelled meanwhile
      irp = it->second;
      waiting_.erase(it);
    }
    // A cancel routine already running finds nothing left to do.
    io::SetCancelRoutine(irp, nullptr);
    auto* urb = static_cast<usb::Urb*>(io::GetCurrentIrpStackLocation(irp)->parameters.others.argument1);
    UrbFillNewData(urb, answer.data() + sizeof(header), header.DataLength, &interfaces_, &usb_version_);
    irp->io_status.status = NtStatus{header.Status};
    irp->io_status.information = header.Information;
    io::CompleteRequest(irp, kIoNoIncrement);
  }

  testing::RecordExecutor executor_;
  CInterfaceTable interfaces_;
  uint16_t usb_version_ = 0x200;
  std::mutex mutex_;
  uint32_t next_number_ = 0;
  std::map<uint32_t, Irp*> waiting_;
};

VirtualDevice* VirtualDevice::current = nullptr;

uint64_t Text(const std::u16string& text) {
  auto* copy = static_cast<Wchar*>(
      ex::AllocatePool(PoolType::kPaged, (text.size() + 2) * sizeof(Wchar), kTag));
  memcpy(copy, text.data(), text.size() * sizeof(Wchar));
  copy[text.size()] = copy[text.size() + 1] = 0;
  return reinterpret_cast<uint64_t>(copy);
}

NtStatus Complete(Irp* irp, NtStatus result, uint64_t information) {
  irp->io_status.status = result;
  irp->io_status.information = information;
  io::CompleteRequest(irp, kIoNoIncrement);
  return result;
}

NtStatus VirtualDispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
  if (stack->major_function == MajorFunction::kInternalDeviceControl &&
      stack->parameters.device_io_control.io_control_code == usb::kIoctlInternalSubmitUrb) {
    return VirtualDevice::current->Forward(irp);
  }
  if (stack->major_function != MajorFunction::kPnp) return Complete(irp, status::kSuccess, 0);
  switch (stack->minor_function) {
    case PnpMinor::kQueryId: {
      const std::u16string ids[] = {u"USB\\VID_FEE0&PID_0001", u"USB\\VID_FEE0&PID_0001",
                                    u"USB\\Class_FF", u"VIRTUAL1"};
      uint32_t type = stack->parameters.query_id.id_type;
      if (type > 3) return Complete(irp, irp->io_status.status, irp->io_status.information);
      return Complete(irp, status::kSuccess, Text(ids[type]));
    }
    case PnpMinor::kRemoveDevice:
      Complete(irp, status::kSuccess, 0);
      io::DeleteDevice(device);
      return status::kSuccess;
    case PnpMinor::kStartDevice:
    case PnpMinor::kQueryCapabilities:
    case PnpMinor::kSurpriseRemoval:
    case PnpMinor::kQueryPnpDeviceState:
      return Complete(irp, status::kSuccess, irp->io_status.information);
    default:
      return Complete(irp, irp->io_status.status, irp->io_status.information);
  }
}

NtStatus VirtualEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &VirtualDispatch;
  return status::kSuccess;
}

class ForwardingTest : public ksim::testing::KernelFixture, public usbsim::UrbScript::Delegate {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    Image* usb = LoadDriver("ksimusb", &usbsim::UsbDriverEntry);
    Image* fn = LoadDriver("ksimfn", &usbsim::FunctionDriverEntry);
    virtual_ = LoadDriver("vdev", &VirtualEntry);
    usbsim::RegisterUsbDriver(&kernel(), usb->driver());
    kernel().pnp().RegisterDriver(u"USB\\Class_FF", fn->driver());
    controller_ = usbsim::AddController(usb->driver(), 2);
    model_ = std::make_shared<usbsim::LoopbackModel>(u"REAL0001");
    kernel().pnp().Flush();
    ASSERT_TRUE(usbsim::Plug(controller_, 1, model_));
    kernel().pnp().Flush();
    DeviceObject* real = usbsim::PortPdo(controller_, 1);
    ASSERT_NE(real, nullptr);

    EnterTestImage("sharing-side");
    device_ = std::make_unique<VirtualDevice>(real);
    VirtualDevice::current = device_.get();
    DeviceObject* pdo = nullptr;
    ASSERT_EQ(io::CreateDevice(virtual_->driver(), 0, nullptr, DeviceType::kUsb, 0, false, &pdo),
              status::kSuccess);
    pdo->flags &= ~DeviceFlags::kDeviceInitializing;
    kernel().pnp().AddRootDevice(pdo);
    kernel().pnp().Flush();
    process_ = NewUserProcess("tool");
    // The real device's own function driver came first.
    ASSERT_EQ(process_->Open("\\Device\\KsimFn1", &handle_), status::kSuccess);
  }

  void TearDown() override {
    if (handle_) process_->Close(handle_);
    kernel().pnp().RemoveAll();
    kernel().Flush();
    device_.reset();
    VirtualDevice::current = nullptr;
    KernelFixture::TearDown();
  }

  void Inject(usbsim::Fault fault, uint8_t endpoint) override { model_->Inject(fault, endpoint); }
  // The sharing node loses the device: what runs there fails, later
  // requests are refused.
  void Unplug() override {
    device_->executor().Gone();
    usbsim::Unplug(controller_, 1);
  }

  Image* virtual_ = nullptr;
  usbsim::Controller* controller_ = nullptr;
  std::shared_ptr<usbsim::LoopbackModel> model_;
  std::unique_ptr<VirtualDevice> device_;
  std::shared_ptr<UserProcess> process_;
  Handle handle_ = nullptr;
};

TEST_F(ForwardingTest, TheLoopbackScriptGivesTheLocalResults) {
  std::vector<usbsim::ScriptStep> steps;
  std::string error;
  ASSERT_TRUE(usbsim::UrbScript::Parse(usbsim::kLoopbackScript, &steps, &error)) << error;
  EXPECT_THAT(usbsim::UrbScript(process_, handle_, this).Run(steps),
              ElementsAreArray(usbsim::LoopbackScriptResults()));
  EXPECT_EQ(device_->executor().Running(), 0u);
}

}  // namespace
}  // namespace pemk

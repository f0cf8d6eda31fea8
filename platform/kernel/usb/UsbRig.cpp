/*
 * Brings up a simulated USB machine in one call and takes it down in the destructor. Create hands
 * the rig back only when Start got through every step; a rig that failed half-way runs the same
 * destructor, which therefore checks for members that were never set. Scripts run through one
 * UrbScript, which calls back into Inject and Unplug for the model in port 1.
 */
#include "platform/kernel/usb/UsbRig.h"

#include "platform/kernel/Image.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/UsbBus.h"

namespace ksim {
namespace usbsim {

std::unique_ptr<UsbRig> UsbRig::Create(Kernel* kernel, std::shared_ptr<DeviceModel> model) {
  std::unique_ptr<UsbRig> rig(new UsbRig(kernel));
  if (!rig->Start(std::move(model))) return nullptr;
  return rig;
}

bool UsbRig::Start(std::shared_ptr<DeviceModel> model) {
  NtStatus status = status::kSuccess;
  usb_ = kernel_->LoadDriver("ksimusb", &UsbDriverEntry, &status);
  fn_ = kernel_->LoadDriver("ksimfn", &FunctionDriverEntry, &status);
  if (!usb_ || !fn_) return false;
  RegisterUsbDriver(kernel_, usb_->driver());
  for (const char16_t* id : {u"USB\\Class_FF", u"USB\\Class_03"}) {
    kernel_->pnp().RegisterDriver(id, fn_->driver());
  }
  controller_ = AddController(usb_->driver(), 4);
  kernel_->pnp().Flush();
  // Keeps a reference for Inject before the next line moves `model` away.
  model_ = model;
  if (!controller_ || !Plug(controller_, 1, std::move(model))) return false;
  kernel_->pnp().Flush();
  process_ = kernel_->NewUserProcess("ksimfn");
  if (process_->Open("\\Device\\KsimFn0", &handle_) != status::kSuccess) return false;
  script_ = std::make_unique<UrbScript>(process_, handle_, this);
  return true;
}

UsbRig::~UsbRig() {
  // Closes the handle while its process still lives, and removes the devices before unloading the
  // images whose code serves them.
  if (handle_) process_->Close(handle_);
  if (process_) process_->Kill();
  kernel_->pnp().RemoveAll();
  kernel_->Flush();
  if (fn_) kernel_->UnloadImage(fn_);
  if (usb_) kernel_->UnloadImage(usb_);
}

std::vector<std::string> UsbRig::Run(const std::vector<ScriptStep>& steps) {
  return script_->Run(steps);
}

DeviceObject* UsbRig::DevicePdo() { return PortPdo(controller_, 1); }

void UsbRig::Inject(Fault fault, uint8_t endpoint) { model_->Inject(fault, endpoint); }

void UsbRig::Unplug() {
  usbsim::Unplug(controller_, 1);
  kernel_->pnp().Flush();
}

}  // namespace usbsim
}  // namespace ksim

// The simulated USB stack end to end: a controller and its root hub
// enumerate plugged models, the generic function driver binds them, and a
// user process runs URB scripts through it.

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbScript.h"
#include "platform/kernel/usb/UsbBus.h"
#include "platform/kernel/usb/testing/LoopbackScript.h"

namespace ksim {
namespace usbsim {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Sends `urb` straight to the device's PDO and waits (below).
NtStatus SendUrb(DeviceObject* pdo, usb::Urb* urb, Irql* irql);

// Each test starts with both drivers loaded and a four-port controller with nothing plugged in.
// The fixture is the script's delegate as well, so a script's faults reach model_ and its
// unplugging port 1; a test that plugs by hand has to set model_ itself before it injects faults.
class UsbStackTest : public testing::KernelFixture, public UrbScript::Delegate {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    usb_ = LoadDriver("ksimusb", &UsbDriverEntry);
    fn_ = LoadDriver("ksimfn", &FunctionDriverEntry);
    RegisterUsbDriver(&kernel(), usb_->driver());
    // FF is the USB class code for vendor-specific devices and 03 the one for HID. Both are bound
    // before anything is plugged in, so that PnP knows the function driver by the time a model's
    // PDO appears.
    for (const char16_t* id : {u"USB\\Class_FF", u"USB\\Class_03"}) {
      kernel().pnp().RegisterDriver(id, fn_->driver());
    }
    controller_ = AddController(usb_->driver(), 4);
    // A fatal failure in SetUp makes gtest skip the test body, but TearDown still runs; handle_ is
    // null then, so TearDown does not touch the missing process.
    ASSERT_NE(controller_, nullptr);
    kernel().pnp().Flush();
    process_ = NewUserProcess("tool");
  }

  void TearDown() override {
    // Tests that close the handle themselves set handle_ back to null, or it would be closed a
    // second time here.
    if (handle_) process_->Close(handle_);
    KernelFixture::TearDown();
  }

  // Plugs `model` into port 1 and opens the function driver's device.
  void PlugAndOpen(std::shared_ptr<DeviceModel> model, const std::string& device = "\\Device\\KsimFn0") {
    // Copied before the move below, for Inject and SelectPipes.
    model_ = model;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(Plug(controller_, 1, std::move(model)));
    kernel().pnp().Flush();
    // The number in the device name counts on within a test: a second plug, or a restart of the
    // first device, is opened as KsimFn1 even though KsimFn0 is gone.
    ASSERT_EQ(process_->Open(device, &handle_), status::kSuccess);
  }

  std::vector<std::string> RunScript(const std::string& text) {
    std::vector<ScriptStep> steps;
    std::string error;
    EXPECT_TRUE(UrbScript::Parse(text, &steps, &error)) << error;
    // Each call makes a new UrbScript, so a script that uses pipes selects the configuration
    // itself rather than count on an earlier call.
    return UrbScript(process_, handle_, this).Run(steps);
  }

  // Selects the first configuration by an URB of the test's own, sent to
  // the PDO: the handles of its OUT and IN pipes.
  std::pair<uint64_t, uint64_t> SelectPipes() {
    EnterTestImage("urb-sender");
    std::vector<uint8_t> configuration = ConfigurationDescriptor(model_->description(), 1);
    std::vector<uint8_t> bytes(200);
    auto* select = reinterpret_cast<usb::Urb*>(bytes.data());
    // 40 bytes come before the interface information, which takes 24 bytes plus 24 for each of the
    // two pipes: 24 + 48 = 72, so 112 of the 200 bytes are used.
    select->hdr.length = 40 + 72;
    select->hdr.function = usb::UrbFunction::kSelectConfiguration;
    select->select_configuration.configuration_descriptor = configuration.data();
    select->select_configuration.interface.length = 72;
    Irql irql;
    EXPECT_EQ(SendUrb(PortPdo(controller_, 1), select, &irql), status::kSuccess);
    // On the loopback, pipe 0 is the OUT and pipe 1 the IN, so the pair is {OUT, IN}. A model with
    // other pipes needs another order and another length above.
    const usb::PipeInformation* pipes = select->select_configuration.interface.pipes;
    return {pipes[0].pipe_handle, pipes[1].pipe_handle};
  }

  void Inject(Fault fault, uint8_t endpoint) override { model_->Inject(fault, endpoint); }
  void Unplug() override { usbsim::Unplug(controller_, 1); }

  Image* usb_ = nullptr;
  Image* fn_ = nullptr;
  Controller* controller_ = nullptr;
  std::shared_ptr<UserProcess> process_;
  std::shared_ptr<DeviceModel> model_;
  Handle handle_ = nullptr;
};

TEST_F(UsbStackTest, LoopbackScriptFromDescriptorsToUnplug) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"LB0001"));
  // Results are matched one for one with the script's steps, so a step added to the script needs
  // its line in the results. The port-cycle and restart tests below rely on the first five lines.
  EXPECT_THAT(RunScript(kLoopbackScript), ElementsAreArray(LoopbackScriptResults()));
}

// Sends `urb` straight to the device's PDO and waits; `irql` receives the
// IRQL the completion routine ran at.
struct UrbCall {
  Event done;
  // Starts at a level other than the DISPATCH_LEVEL the test looks for, so a routine that recorded
  // nothing cannot pass.
  Irql irql = kHighLevel;
};

NtStatus UrbCompleted(DeviceObject*, Irp*, void* context) {
  auto* call = static_cast<UrbCall*>(context);
  // Recorded before the event is set: `call` is on the waiter's stack and may be gone as soon as
  // the waiter wakes.
  call->irql = ke::GetCurrentIrql();
  ke::SetEvent(&call->done, 0, false);
  // Stops the I/O manager's completion of the IRP here, which leaves it to SendUrb to read and
  // free.
  return status::kMoreProcessingRequired;
}

NtStatus SendUrb(DeviceObject* pdo, usb::Urb* urb, Irql* irql) {
  UrbCall call;
  ke::InitializeEvent(&call.done, EventType::kNotification, false);
  Irp* irp = io::AllocateIrp(pdo->stack_size, false);
  // A freshly allocated IRP has no current location for its sender; the next one is what the PDO's
  // driver will see as its own.
  IoStackLocation* next = io::GetNextIrpStackLocation(irp);
  next->major_function = MajorFunction::kInternalDeviceControl;
  next->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
  next->parameters.others.argument1 = urb;
  // The three flags ask for the routine on success, error and cancel alike. Were one missing, that
  // outcome would leave SendUrb waiting for good.
  io::SetCompletionRoutine(irp, &UrbCompleted, &call, true, true, true);
  // The return value is dropped because it may only say that the request is pending. The final
  // status is in the IRP once the event is set, whether the driver completed it at once or later.
  io::CallDriver(pdo, irp);
  ke::WaitForSingleObject(&call.done, WaitReason::kExecutive, ProcessorMode::kKernel, false, nullptr);
  NtStatus result = irp->io_status.status;
  io::FreeIrp(irp);
  *irql = call.irql;
  return result;
}

TEST_F(UsbStackTest, TransfersCompleteAtDispatchAndShortUrbsAreRefused) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"LB0002"));
  DeviceObject* pdo = PortPdo(controller_, 1);
  ASSERT_NE(pdo, nullptr);
  EnterTestImage("urb-sender");

  usb::Urb urb{};
  // 18 bytes is the full length of a USB device descriptor. Its second byte is the descriptor
  // type, so the check on descriptor[1] shows that data really arrived in the buffer.
  uint8_t descriptor[18] = {};
  urb.descriptor.hdr.length = sizeof(usb::UrbControlDescriptorRequest);
  urb.descriptor.hdr.function = usb::UrbFunction::kGetDescriptorFromDevice;
  urb.descriptor.descriptor_type = usb::DescriptorType::kDevice;
  urb.descriptor.transfer_buffer = descriptor;
  urb.descriptor.transfer_buffer_length = sizeof(descriptor);
  Irql irql = kHighLevel;
  EXPECT_EQ(SendUrb(pdo, &urb, &irql), status::kSuccess);
  EXPECT_EQ(irql, kDispatchLevel);
  EXPECT_EQ(descriptor[1], usb::DescriptorType::kDevice);

  // `status` is what the IRP completes with and `usbd_status` what the driver writes into the
  // URB's own header; a refusal has to set both.
  struct Case {
    uint16_t function;
    uint16_t length;
    NtStatus status;
    uint32_t usbd_status;
  };
  // A bulk URB of 127 bytes is one short of the 128 that the last case shows to be enough, and 39
  // is one short of the part of a selection before its interface information. The 0x16 case is
  // given 200 bytes so that its function, not its length, is what gets refused.
  const Case cases[] = {
      {usb::UrbFunction::kBulkOrInterruptTransfer, 127, status::kInvalidParameter, usb::UsbdStatus::kInvalidParameter},
      {usb::UrbFunction::kGetDescriptorFromDevice, 128, status::kInvalidParameter, usb::UsbdStatus::kInvalidParameter},
      {usb::UrbFunction::kSelectConfiguration, 39, status::kInvalidParameter, usb::UsbdStatus::kInvalidParameter},
      {usb::UrbFunction::kAbortPipe, 31, status::kInvalidParameter, usb::UsbdStatus::kInvalidParameter},
      {0x16, 200, status::kInvalidParameter, usb::UsbdStatus::kInvalidUrbFunction},
      // Long enough, but the pipe handle is nobody's.
      {usb::UrbFunction::kBulkOrInterruptTransfer, 128, status::kInvalidParameter, usb::UsbdStatus::kInvalidPipeHandle},
  };
  for (const Case& c : cases) {
    usb::Urb bad{};
    bad.hdr.length = c.length;
    bad.hdr.function = c.function;
    // Written for every case, but only the last one is meant to get as far as having its handle
    // looked up.
    bad.bulk.pipe_handle = 0xB1BE000012345678;
    EXPECT_EQ(SendUrb(pdo, &bad, &irql), c.status) << "function " << c.function;
    EXPECT_EQ(bad.hdr.status, c.usbd_status) << "function " << c.function;
  }
}

TEST_F(UsbStackTest, SelectionHandsOutWideHandlesWithDistinctLowHalves) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"LB0003"));
  DeviceObject* pdo = PortPdo(controller_, 1);
  ASSERT_NE(pdo, nullptr);
  EnterTestImage("urb-sender");
  std::vector<uint8_t> configuration = ConfigurationDescriptor(model_->description(), 1);
  std::vector<uint8_t> bytes(88);
  auto* urb = reinterpret_cast<usb::Urb*>(bytes.data());
  urb->hdr.length = 88;
  urb->hdr.function = usb::UrbFunction::kSelectConfiguration;
  urb->select_configuration.configuration_descriptor = configuration.data();
  // 24 bytes for the interface and 24 for each of two pipes, 72 in all. The 88 bytes allocated so
  // far hold only one pipe: 40 + 24 + 24.
  urb->select_configuration.interface.length = 24 + 2 * 24;
  bytes.resize(200);  // room for the second pipe
  // resize may move the bytes, so the old pointer must not be used again. The fields already
  // written move along with them.
  urb = reinterpret_cast<usb::Urb*>(bytes.data());
  urb->hdr.length = 40 + 72;
  Irql irql;
  ASSERT_EQ(SendUrb(pdo, urb, &irql), status::kSuccess);
  const usb::InterfaceInformation& info = urb->select_configuration.interface;
  ASSERT_EQ(info.number_of_pipes, 2u);
  std::vector<uint64_t> handles = {urb->select_configuration.configuration_handle,
                                   info.interface_handle, info.pipes[0].pipe_handle,
                                   info.pipes[1].pipe_handle};
  // The upper half of each handle must have its top bit set, so a driver that keeps only 32 bits
  // loses part of the value. The lower halves must differ as well, so that handles cut short can
  // still be told apart. With j < i, the four handles are compared as six pairs, each once.
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_GE(handles[i] >> 32, 0x80000000u) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(uint32_t(handles[i]), uint32_t(handles[j])) << i << j;
  }
  EXPECT_EQ(info.pipes[0].endpoint_address, LoopbackModel::kBulkOut);
  EXPECT_EQ(info.pipes[1].endpoint_address, LoopbackModel::kBulkIn);
  EXPECT_EQ(info.pipes[1].pipe_type, usb::PipeType::kBulk);
}

TEST_F(UsbStackTest, AnUnpluggedDeviceGoesAndComesBackFresh) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"LB0004"));
  Unplug();
  kernel().pnp().Flush();
  // The PDO is off the port as soon as PnP has handled the unplugging, although the handle is
  // still open.
  EXPECT_EQ(PortPdo(controller_, 1), nullptr);
  // Its stack stays until the open handle closes.
  EXPECT_EQ(process_->Close(handle_), status::kSuccess);
  handle_ = nullptr;
  kernel().pnp().Flush();
  std::vector<std::string> log = kernel().pnp().Log();
  // Log lines begin with the device's instance path, which ends in the serial here, so searching
  // for the serial and the event together counts this device alone. Each test model has a serial
  // of its own for that reason.
  auto count = [&log](const std::string& what) {
    return std::count_if(log.begin(), log.end(),
                         [&what](const std::string& line) { return line.find(what) != std::string::npos; });
  };
  EXPECT_EQ(count("LB0004: SURPRISE_REMOVAL"), 1);
  EXPECT_EQ(count("LB0004: REMOVE_DEVICE"), 1);

  PlugAndOpen(std::make_shared<LoopbackModel>(u"LB0005"), "\\Device\\KsimFn1");
  EXPECT_THAT(RunScript("device-descriptor"), ElementsAreArray({HasSubstr("status=0x00000000")}));
}

// `make` builds the model only when its case runs, so no case starts with another's queues or
// faults. `results` has one line for each step of `script`.
struct ModelCase {
  const char* name;
  std::function<std::shared_ptr<DeviceModel>()> make;
  const char* script;
  std::vector<std::string> results;
};

// The loopback's configuration, read and selected.
#define SELECT "configuration-descriptor\nselect-configuration\n"
// The trailing comma is part of the macro: without it the next string literal would be joined to
// this one and the list would be an element short. The 32 bytes are a configuration (9), an
// interface (9) and two endpoint descriptors (7 each). A change to the loopback's descriptors
// changes the digest.
#define DESCRIPTOR "configuration-descriptor: status=0x00000000 usbd=0x00000000 bytes=32 data=fnv:7dfe1a92",
// Stands for two list elements, the descriptor's line and this one. Each pipe is shown as endpoint
// address/pipe type, where 2 is bulk and 3 interrupt.
#define SELECTED DESCRIPTOR "select-configuration: status=0x00000000 usbd=0x00000000 pipes=01/2,81/2",

TEST_F(UsbStackTest, ModelsAndTheirFaults) {
  // In the FIFO case, byte i of an OUT is i * 7 + 1, so the OUT of 3 sends 01 08 0f and the OUT of
  // 5 sends 01 08 0f 16 1d. The IN of 4 takes the first three and one byte of the second OUT, the
  // IN of 2 takes 08 0f, and the IN of 8 ends short with the last two, 16 1d.
  const std::vector<ModelCase> cases = {
      {"interrupt reports in order",
       [] {
         auto model = std::make_shared<InterruptInModel>();
         model->Poke({1, 2, 3});
         // Nine bytes against INs of eight: the second IN gets 04 to 0b, and the cancelled IN
         // after it is expected to find nothing, so the ninth byte is not carried over.
         model->Poke({4, 5, 6, 7, 8, 9, 10, 11, 12});
         return model;
       },
       "configuration-descriptor\nselect-configuration\nbulk-in 0x81 8\nbulk-in 0x81 8\n"
       "cancel-in 0x81 8",
       {"configuration-descriptor: status=0x00000000 usbd=0x00000000 bytes=25 data=fnv:4ad748fe",
        "select-configuration: status=0x00000000 usbd=0x00000000 pipes=81/3",
        "bulk-in 0x81 8: status=0x00000000 usbd=0x00000000 bytes=3 data=010203",
        "bulk-in 0x81 8: status=0x00000000 usbd=0x00000000 bytes=8 data=0405060708090a0b",
        "cancel-in 0x81 8: status=0xc0000120 usbd=0xc0010000 bytes=0"}},
      {"scripted answers and stalls",
       [] {
         // The rows answer vendor IN requests (type 0xC0): 0x10 with three bytes, 0x11 with a
         // stall. Request 0x12 has no row and is expected to stall too.
         return std::make_shared<ScriptedModel>(
             LoopbackModel::Describe(u"SC01"),
             std::vector<ScriptedModel::Row>{{0xC0, 0x10, 0, 0, false, {1, 2, 3}},
                                             {0xC0, 0x11, 0, 0, true, {}}});
       },
       "vendor-in 0x10 8\nvendor-in 0x11 8\nvendor-in 0x12 8",
       {"vendor-in 0x10 8: status=0x00000000 usbd=0x00000000 bytes=3 data=010203",
        "vendor-in 0x11 8: status=0xc0000001 usbd=0xc0000004 bytes=0",
        "vendor-in 0x12 8: status=0xc0000001 usbd=0xc0000004 bytes=0"}},
      {"a NAKing endpoint pends until cancelled",
       [] { return std::make_shared<LoopbackModel>(u"NK01"); },
       SELECT "bulk-out 0x01 8\nfault nak 0x81\ncancel-in 0x81 8",
       {SELECTED "bulk-out 0x01 8: status=0x00000000 usbd=0x00000000 bytes=8",
        "fault nak 0x81: injected", "cancel-in 0x81 8: status=0xc0000120 usbd=0xc0010000 bytes=0"}},
      {"the loopback FIFO hands out OUT transfers' bytes across and within them",
       [] { return std::make_shared<LoopbackModel>(u"FF01"); },
       SELECT "bulk-out 0x01 3\nbulk-out 0x01 5\nbulk-in 0x81 4\nbulk-in 0x81 2\nbulk-in 0x81 8\n"
              "bulk-out 0x01 3\nbulk-in 0x81 3",
       {SELECTED "bulk-out 0x01 3: status=0x00000000 usbd=0x00000000 bytes=3",
        "bulk-out 0x01 5: status=0x00000000 usbd=0x00000000 bytes=5",
        "bulk-in 0x81 4: status=0x00000000 usbd=0x00000000 bytes=4 data=01080f01",
        "bulk-in 0x81 2: status=0x00000000 usbd=0x00000000 bytes=2 data=080f",
        "bulk-in 0x81 8: status=0x00000000 usbd=0x00000000 bytes=2 data=161d",
        "bulk-out 0x01 3: status=0x00000000 usbd=0x00000000 bytes=3",
        "bulk-in 0x81 3: status=0x00000000 usbd=0x00000000 bytes=3 data=01080f"}},
      {"a failed selection",
       [] { return std::make_shared<LoopbackModel>(u"FS01"); },
       "configuration-descriptor\nfault selection 0\nselect-configuration",
       {DESCRIPTOR "fault selection 0: injected", "select-configuration: status=0xc0000001 usbd=0xc0000004"}},
      {"a disconnect in the middle of a transfer",
       [] { return std::make_shared<LoopbackModel>(u"DC01"); },
       SELECT "fault disconnect 0x81\nbulk-in 0x81 64\nbulk-in 0x81 64",
       {SELECTED "fault disconnect 0x81: injected",
        "bulk-in 0x81 64: status=0xc000000e usbd=0xc0007000 bytes=0",
        "bulk-in 0x81 64: status=0xc000000e usbd=0xc0007000 bytes=0"}},
  };
  int device = 0;
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one kernel, so each plug opens the next device number.
    PlugAndOpen(c.make(), "\\Device\\KsimFn" + std::to_string(device++));
    std::vector<std::string> results = RunScript(c.script);
    EXPECT_THAT(results, ElementsAreArray(c.results));
    process_->Close(handle_);
    handle_ = nullptr;
    // Needed after the disconnect case too: Plug fails on an occupied port, and the next case uses
    // the same one.
    Unplug();
    kernel().pnp().Flush();
  }
}

TEST_F(UsbStackTest, AnUrbSentWithATimeOutIsCancelledWhenItRunsOut) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"TO01"));
  ASSERT_THAT(RunScript("configuration-descriptor\nselect-configuration"),
              ElementsAre(HasSubstr("status=0x00000000"), HasSubstr("status=0x00000000")));
  ASSERT_NE(PortPdo(controller_, 1), nullptr);
  // The IN pipe's handle, from the device itself.
  const uint64_t in_pipe = SelectPipes().second;

  struct {
    // The second value is the time-out in milliseconds.
    FnRequestHeader header{0, 50};
    usb::UrbBulkOrInterruptTransfer urb{};
  } request;
  request.urb.hdr.length = sizeof(request.urb);
  request.urb.hdr.function = usb::UrbFunction::kBulkOrInterruptTransfer;
  request.urb.pipe_handle = in_pipe;
  request.urb.transfer_flags = usb::TransferFlags::kDirectionIn;
  request.urb.transfer_buffer_length = 16;
  // The answer is a result header, the URB as the driver left it, and then the data, here with
  // room for all 16 bytes.
  std::vector<uint8_t> output(sizeof(FnResultHeader) + sizeof(request.urb) + 16);
  Overlapped overlapped;
  // No OUT was sent before, so the IN has nothing to return and stays pending until the time-out
  // cancels it.
  ASSERT_EQ(process_->DeviceIoControl(handle_, kIoctlFnSubmitUrb, &request, sizeof(request),
                                      output.data(), static_cast<uint32_t>(output.size()), nullptr,
                                      &overlapped),
            status::kPending);
  Advance(49);
  // The time-out runs on the kernel's clock, which Advance moves. The 50 ms spent in this Wait do
  // not count towards it, so at 49 ms the request must still be waiting.
  EXPECT_FALSE(overlapped.Wait(std::chrono::milliseconds(50)));
  Advance(1);
  ASSERT_TRUE(overlapped.Wait(std::chrono::seconds(10)));
  FnResultHeader result;
  // Copied out, since a byte vector promises no alignment for these structs.
  memcpy(&result, output.data(), sizeof(result));
  EXPECT_EQ(NtStatus{result.status}, status::kCancelled);
  usb::UrbHeader urb;
  memcpy(&urb, output.data() + sizeof(result), sizeof(urb));
  EXPECT_EQ(urb.status, usb::UsbdStatus::kCanceled);
}

// The digest a result line shows for bytes longer than 18.
std::string Fnv(const std::vector<uint8_t>& bytes) {
  // 32-bit FNV-1a: the offset basis here, the prime below. It has to stay the same function as the
  // one behind the script's result lines, or every long transfer would seem to differ.
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  char text[16];
  snprintf(text, sizeof(text), "fnv:%08x", hash);
  return text;
}

// Transfers of sizes around pages and pool blocks come back as they went,
// whether the function driver runs them in the request's system buffer
// (output room for the whole answer) or in a block of its own (less room:
// the output holds what fits); an OUT given fewer bytes than it asks for
// sends zeros for the rest either way.
TEST_F(UsbStackTest, TransfersComeBackWholeWhereverTheDriverHoldsThem) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"SIZES1"));
  // The bytes a script's OUT sends: 1, 8, 15, 22 and so on, wrapping at 256.
  auto pattern = [](uint32_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
  };
  std::string script = "configuration-descriptor\nselect-configuration\n";
  std::vector<std::string> expected;
  // 19 is the shortest length shown as a digest. The others lie on and around a 4096-byte page and
  // 1 MiB, with 2 MiB at the end.
  for (uint32_t length : {19u, 4095u, 4096u, 4097u, 1u << 20, (1u << 20) + 1, 2u << 20}) {
    const std::string out = "bulk-out 0x01 " + std::to_string(length);
    const std::string in = "bulk-in 0x81 " + std::to_string(length);
    const std::string bytes = " bytes=" + std::to_string(length);
    script += out + "\n" + in + "\n";
    expected.push_back(out + ": status=0x00000000 usbd=0x00000000" + bytes);
    expected.push_back(in + ": status=0x00000000 usbd=0x00000000" + bytes + " data=" + Fnv(pattern(length)));
  }
  std::vector<std::string> lines = RunScript(script);
  // The two extra lines are the descriptor and the selection. This must be an ASSERT because the
  // range below starts at begin() + 2.
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()), ElementsAreArray(expected));

  // By hand: the room the output has decides where the driver holds the
  // transfer.
  const auto [out_pipe, in_pipe] = SelectPipes();
  struct Request {
    FnRequestHeader header{0, 0};
    usb::UrbBulkOrInterruptTransfer urb{};
    uint8_t data[64] = {};
  };
  constexpr uint32_t kAnswerAt = sizeof(FnResultHeader) + sizeof(usb::UrbBulkOrInterruptTransfer);
  // The bytes of the answer after the URB, or the status when it failed.
  auto submit = [&](uint64_t pipe, bool in, uint32_t given, uint32_t room) {
    Request request;
    request.urb.hdr.length = sizeof(request.urb);
    request.urb.hdr.function = usb::UrbFunction::kBulkOrInterruptTransfer;
    request.urb.pipe_handle = pipe;
    request.urb.transfer_flags = in ? usb::TransferFlags::kDirectionIn | usb::TransferFlags::kShortTransferOk : 0;
    // The URB asks for 64 bytes whatever `given` is; only the input length passed below tells the
    // driver how many really follow it.
    request.urb.transfer_buffer_length = sizeof(request.data);
    const std::vector<uint8_t> data = pattern(given);
    std::copy(data.begin(), data.end(), request.data);
    // Filled with a value that is not zero, so that bytes the driver failed to write do not pass
    // for the zeros expected after a short OUT.
    std::vector<uint8_t> output(kAnswerAt + room, 0xEE);
    uint64_t information = 0;
    const NtStatus result = process_->DeviceIoControl(
        handle_, kIoctlFnSubmitUrb, &request, static_cast<uint32_t>(offsetof(Request, data) + given),
        output.data(), static_cast<uint32_t>(output.size()), &information, nullptr);
    FnResultHeader header{};
    memcpy(&header, output.data(), sizeof(header));
    EXPECT_EQ(result, status::kSuccess);
    EXPECT_EQ(NtStatus{header.status}, status::kSuccess);
    EXPECT_GE(information, kAnswerAt);
    // Cuts the output to what the driver reported. The EXPECT above does not stop the function, so
    // the lower bound keeps begin() + kAnswerAt inside the vector even then.
    output.resize(std::max<uint64_t>(information, kAnswerAt));
    return std::vector<uint8_t>(output.begin() + kAnswerAt, output.end());
  };
  struct Case {
    const char* what;
    uint32_t given;
    uint32_t out_room;
    uint32_t in_room;
    // What the IN after the OUT must return.
    std::vector<uint8_t> back;
  };
  std::vector<uint8_t> short_out = pattern(10);
  // Ten pattern bytes and then 54 zeros, which is what the device should have received.
  short_out.resize(64, 0);
  const Case cases[] = {
      {"an OUT short of its length, in the system buffer", 10, 64, 64, short_out},
      {"an OUT short of its length, in a block", 10, 0, 64, short_out},
      {"an IN with room for part of it", 64, 0, 10, pattern(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An OUT's answer carries its bytes too, as far as the room goes.
    std::vector<uint8_t> sent = pattern(c.given);
    // First padded to the 64 bytes of the transfer, then cut to the room in the output: no room
    // gives an empty answer, 64 the whole of it.
    sent.resize(64, 0);
    sent.resize(c.out_room);
    EXPECT_EQ(submit(out_pipe, false, c.given, c.out_room), sent);
    // Also empties the loopback, so that the next case's IN does not start with this one's bytes.
    EXPECT_EQ(submit(in_pipe, true, 0, c.in_room), c.back);
  }
}

// The loopback, but a bulk IN is served only once `hold` of them wait at
// the device together (after that, as they come): a stream that does not
// keep them in flight at once never sees its data.
class HeldInLoopback : public LoopbackModel {
 public:
  HeldInLoopback(std::u16string serial, size_t hold) : LoopbackModel(std::move(serial)), hold_(hold) {}

 protected:
  void Serve() override {
    if (!released_ && !Queue(kBulkIn).empty()) {
      // Returns without serving anything at all. With a hold of 3, the first two INs wait here and
      // the third lets all of them through. While no IN waits, the base class serves as usual, so
      // OUTs sent beforehand still get in.
      if (Queue(kBulkIn).size() < hold_) return;
      released_ = true;
    }
    LoopbackModel::Serve();
  }

 private:
  const size_t hold_;
  // Stays true once set, so a later stream with fewer than `hold_` INs at once is not held up.
  bool released_ = false;
};

TEST_F(UsbStackTest, AStreamKeepsItsTransfersInFlightAndTheDeviceGetsThemInOrder) {
  // The hold equals the first IN stream's three transfers in flight; a stream that sent them one
  // by one would hang here.
  PlugAndOpen(std::make_shared<HeldInLoopback>(u"STREAM", 3));
  // Four numbered OUTs (three at once; the loopback takes each as it comes)
  // and two more from a DPC, one after the other (DPCs of one stream may run
  // side by side), read back by three INs at once and two at once: each IN
  // names the OUT whose bytes it got.
  const std::vector<std::string> lines = RunScript(
      "configuration-descriptor\nselect-configuration\n"
      "bulk-stream 0x01 1000 4 3\nbulk-stream 0x01 70000 2 1 dpc\n"
      "bulk-stream 0x81 1000 4 3\nbulk-stream 0x81 70000 2 2 mdl\n"
      "fault stall 0x81\nbulk-stream 0x81 1000 3 2\n");
  // Two lines for the set-up, four streams, the fault and the stream after it. Byte counts are
  // totals (4 * 1000, 2 * 70000), and the data is one little-endian 32-bit number per IN: 00000000
  // 01000000 is OUT 0, then OUT 1.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()),
              ElementsAre("bulk-stream 0x01 1000 4 3: status=0x00000000 usbd=0x00000000 bytes=4000",
                          "bulk-stream 0x01 70000 2 1: status=0x00000000 usbd=0x00000000 bytes=140000",
                          "bulk-stream 0x81 1000 4 3: status=0x00000000 usbd=0x00000000 bytes=4000 "
                          "data=00000000010000000200000003000000",
                          "bulk-stream 0x81 70000 2 2: status=0x00000000 usbd=0x00000000 bytes=140000 "
                          "data=0000000001000000",
                          "fault stall 0x81: injected",
                          "bulk-stream 0x81 1000 3 2: status=0xc0000001 usbd=0xc0000004 bytes=0"));
}

TEST_F(UsbStackTest, DevicesBehindAnExternalHubComeAndGoWithIt) {
  ASSERT_TRUE(Plug(controller_, 2, std::make_shared<HubModel>(4)));
  kernel().pnp().Flush();
  DeviceObject* hub = PortPdo(controller_, 2);
  ASSERT_NE(hub, nullptr);
  // The hub has four ports, so port 5 is missing and Plug must refuse it.
  EXPECT_FALSE(Plug(controller_, {2, 5}, std::make_shared<LoopbackModel>(u"NOPORT")));
  // Set by hand because PlugAndOpen only uses root port 1.
  model_ = std::make_shared<LoopbackModel>(u"BEHIND01");
  ASSERT_TRUE(Plug(controller_, {2, 3}, model_));
  kernel().pnp().Flush();
  ASSERT_NE(PortPdo(controller_, {2, 3}), nullptr);
  // Still number 0: the hub on port 2 gets the bus driver's hub FDO and takes no device name from
  // the function driver.
  ASSERT_EQ(process_->Open("\\Device\\KsimFn0", &handle_), status::kSuccess);
  EXPECT_THAT(RunScript("device-descriptor"), ElementsAre(HasSubstr("status=0x00000000")));
  std::vector<std::string> log = kernel().pnp().Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("BEHIND01: START_DEVICE") != std::string::npos;
  }));

  // Closed first, since an open handle would hold back the REMOVE_DEVICE that the log is searched
  // for.
  process_->Close(handle_);
  handle_ = nullptr;
  // Only the hub is unplugged; the checks below show that the device behind it loses its PDO and
  // its connection as well. The qualified name is needed because the fixture's own Unplug hides
  // this one.
  usbsim::Unplug(controller_, 2);
  kernel().pnp().Flush();
  EXPECT_EQ(PortPdo(controller_, 2), nullptr);
  EXPECT_EQ(PortPdo(controller_, {2, 3}), nullptr);
  EXPECT_FALSE(model_->connected());
  log = kernel().pnp().Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("BEHIND01: REMOVE_DEVICE") != std::string::npos;
  }));
}

// The first steps of the loopback script, through the function driver's
// device `name`.
constexpr const char* kShortScript = R"(
    device-descriptor
    configuration-descriptor
    select-configuration
    vendor-out 0x02 000102030405060708090a0b0c0d0e0f
    vendor-in 0x01 16
)";

TEST_F(UsbStackTest, ACycledPortComesBackAsANewPdoOfTheSameDevice) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"LB0010"));
  process_->Close(handle_);
  handle_ = nullptr;
  DeviceObject* before = PortPdo(controller_, 1);
  ASSERT_NE(before, nullptr);
  // Taken now, as `before` will be gone by the time the log is read.
  const std::string path = ToUtf8(kernel().pnp().InstancePathOf(before));
  EnterTestImage("port-cycler");
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  // `true` makes it an internal device control request. The I/O manager frees an IRP built this
  // way when it completes, so there is no FreeIrp, and `done` needs no wait because the call is
  // expected to succeed at once.
  Irp* irp = io::BuildDeviceIoControlRequest(usb::kIoctlInternalCyclePort, before, nullptr, 0,
                                             nullptr, 0, true, &done, &iosb);
  EXPECT_EQ(io::CallDriver(before, irp), status::kSuccess);
  kernel().pnp().Flush();
  // Gone from the relations: surprise removal, then REMOVE.
  EXPECT_EQ(PortPdo(controller_, 1), nullptr);
  std::vector<std::string> log = kernel().pnp().Log();
  EXPECT_THAT(log, ::testing::Contains(path + ": SURPRISE_REMOVAL"));
  EXPECT_THAT(log, ::testing::Contains(path + ": REMOVE_DEVICE"));
  // 100 ms later a new PDO of the same device is queried from scratch.
  kernel().pnp().ClearLog();
  Advance(100);
  kernel().pnp().Flush();
  DeviceObject* after = PortPdo(controller_, 1);
  ASSERT_NE(after, nullptr);
  // Compares the addresses only; the old PDO must not be read any more.
  EXPECT_NE(after, before);
  EXPECT_THAT(kernel().pnp().Log(), ::testing::Contains(path + ": START_DEVICE"));
  ASSERT_EQ(process_->Open("\\Device\\KsimFn1", &handle_), status::kSuccess);
  std::vector<std::string> expected = LoopbackScriptResults();
  // kShortScript has five steps, the same as the first five of the full script.
  expected.resize(5);
  EXPECT_THAT(RunScript(kShortScript), ElementsAreArray(expected));
}

TEST_F(UsbStackTest, ARestartKeepsThePdoOfADeviceStillPlugged) {
  PlugAndOpen(std::make_shared<LoopbackModel>(u"LB0011"));
  process_->Close(handle_);
  handle_ = nullptr;
  DeviceObject* pdo = PortPdo(controller_, 1);
  ASSERT_NE(pdo, nullptr);
  ASSERT_TRUE(kernel().pnp().RestartDevice(pdo));
  // Unlike a cycled port, a restart takes the stack down and up again on the same PDO, because the
  // model never left the port.
  EXPECT_EQ(PortPdo(controller_, 1), pdo);
  EXPECT_TRUE(kernel().pnp().Find(pdo)->started);
  // The function driver adds a new device of its own for the restarted stack, hence the next
  // number.
  ASSERT_EQ(process_->Open("\\Device\\KsimFn1", &handle_), status::kSuccess);
  std::vector<std::string> expected = LoopbackScriptResults();
  expected.resize(5);
  EXPECT_THAT(RunScript(kShortScript), ElementsAreArray(expected));
}

}  // namespace
}  // namespace usbsim
}  // namespace ksim

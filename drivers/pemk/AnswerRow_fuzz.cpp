// What the sharing node answers through the service, acting on a virtual
// device of nodrak: the driver image runs on the kernel stand-in with a
// started virtual device whose bulk IN pipe reads ahead and whose interrupt
// pipe keeps its order, and the input is a row of steps (chunks of
// ForEachChunk): requests a function driver sends the device (URBs, port
// requests, the idle request, plug and play queries, bus interface calls),
// answers to any record the service was given (as numbered, or under
// another number, repeated, or raw), notices, cancels and ticks of the
// clock. Whatever the answers were, every request ends once what is left is
// cancelled and the service's queries are answered; one that does not is a
// hang.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/pemk/testing/DeviceService.h"
#include "drivers/pemk/testing/ForwardedDevice.h"
#include "drivers/pemk/ControlCodes.h"
#include "drivers/pemk/BusInterface.h"
#include "drivers/pemk/PortRequests.h"
#include "drivers/usbforward/UsbIoctls.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/testing/RootBus.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/testing/LoopbackDongle.h"
#include "platform/registry/Registry.h"
#include "testing/fuzz/FuzzSupport.h"

namespace {

using namespace ksim;
using Bytes = std::vector<uint8_t>;
namespace usb = ksim::usb;

constexpr uint32_t kPort = 7;
constexpr uint64_t kBulkIn = 0xB1BE000000000181;
constexpr uint64_t kBulkOut = 0xB1BE000000000202;
constexpr uint64_t kInterruptIn = 0xB1BE000000000383;
constexpr uint64_t kIsochIn = 0xB1BE000000000485;
constexpr uint64_t kIsochOut = 0xB1BE000000000506;
// Bounds of one input: requests at once, steps in all.
constexpr size_t kMaxRequests = 16;
constexpr size_t kMaxSteps = 64;
constexpr uint32_t kHeaderBytes = 96;

// What an idle request's callback is called with.
struct IdleContext {
  std::atomic<int> calls{0};
};
void OnIdle(void* context) { ++static_cast<IdleContext*>(context)->calls; }

// One request a function driver sent the virtual device.
struct Sent {
  Bytes urb = Bytes(sizeof(usb::Urb) + 4 * sizeof(usb::IsoPacketDescriptor));
  Bytes buffer;
  Irp* irp = nullptr;
  std::thread sender;
  std::atomic<bool> returned{false};
  std::atomic<bool> completed{false};
  bool frees_information = false;  // the answer's pool copy is the caller's
  usb::UsbBusInterface table{};    // a bus interface query's table
  DeviceCapabilities capabilities{};
  // An idle request's callback context, freed once the request is back,
  // as its caller may.
  std::unique_ptr<IdleContext> idle;
  usb::Urb* Urb() { return reinterpret_cast<usb::Urb*>(urb.data()); }
};

// One call of a bus interface function: it waits for its answer.
struct Call {
  std::thread caller;
  std::atomic<bool> returned{false};
};


class Rig {
 public:
  bool Start() {
    velmora::fuzz::UseScratchMachineRoot();
    namespace reg = platform::registry;
    reg::Key parameters;
    if (reg::Key::Create(reg::Hive::kLocalMachine, u"System\\CurrentControlSet\\Services\\nodrak\\Parameters",
                         reg::KEY_ALL_ACCESS, parameters) != reg::ERROR_SUCCESS) {
      return false;
    }
    parameters.SetDword(u"PauseAddDel", 0);
    parameters.SetDword(u"BulkInAutoRepeat", 1);
    parameters.SetDword(u"BulkAutoInRepeatCount", 2);
    parameters.SetDword(u"InterruptStictOrder", 1);
    kernel_ = Kernel::Create(Kernel::Options{}).release();
    image_ = kernel_->CreateImage("nodrak-answer-fuzz");
    thread::SetImage(image_);
    thread::SetIrql(kPassiveLevel);
    thread::SetProcess(kernel_->SystemProcess());
    NtStatus status = status::kSuccess;
    Image* root = kernel_->LoadDriver("ksimroot", &ksim::testing::RootBus::Entry, &status);
    nodrak_ = kernel_->LoadImageFile(NODRAK_IMAGE, "nodrak", &status);
    if (!root || !nodrak_) return false;
    kernel_->pnp().RegisterDriver(u"root\\nodrak", nodrak_->driver());
    bus_ = new ksim::testing::RootBus(kernel_, root);
    if (!bus_->Add(u"NODRAK", u"root\\nodrak")) return false;
    kernel_->pnp().Flush();
    // The function driver the virtual device's ids bind to.
    auto dongle = usbsim::testing::PlugLoopbackDongle(
        kernel_, [this](const std::string& name, DriverInitialize entry) {
          NtStatus loaded = status::kSuccess;
          return kernel_->LoadDriver(name, entry, &loaded);
        });
    if (!dongle.pdo) return false;
    service_ = kernel_->NewUserProcess("service");
    if (!pemk::testing::AddVirtualDevice(*kernel_, service_.get(), kPort, &control_)) return false;
    void* pdo = kernel_->objects().LookupName(u"\\Device\\USBPDO-0");
    if (!pdo) return false;
    kernel_->objects().Dereference(pdo);
    pdo_ = static_cast<DeviceObject*>(pdo);
    service_side_ = new pemk::testing::DeviceService(service_, control_, 8192,
                                                     [this](const Bytes& request) { Keep(request); });
    service_side_->Intercept([this](const Bytes& request) { return Capture(request); });
    if (service_side_->SetupPools() != status::kSuccess) return false;
    service_side_->StartAnswering();
    if (!pemk::testing::WaitStarted(*kernel_, nodrak_)) return false;
    // The pipes the rules look up: read-ahead, order keeping, isochronous.
    return SelectPipes();
  }

  // Everything the driver holds goes with its devices and the image: what
  // it holds lies in the stand-in's pool, where the leak check does not
  // look for the pointers that keep it. Removals and the unload sleep on
  // the clock, which moves meanwhile.
  void Stop() {
    service_side_->StopAnswering();
    std::atomic<bool> stopped{false};
    std::thread clock([this, &stopped] {
      while (!stopped) {
        if (kernel_->WaitForTimedWaiters(1, std::chrono::milliseconds(10))) kernel_->Advance(100);
      }
    });
    service_->Close(control_);
    service_->Kill();
    kernel_->pnp().RemoveAll();
    kernel_->Flush();
    delete service_side_;
    kernel_->UnloadImage(nodrak_);
    stopped = true;
    clock.join();
  }

  void Run(const uint8_t* data, size_t size) {
    capturing_ = true;
    size_t steps = 0;
    velmora::fuzz::ForEachChunk(data, size, [&](uint8_t tag, const uint8_t* bytes, size_t length) {
      if (++steps <= kMaxSteps) Step(tag, bytes, length);
    });
    Settle();
    capturing_ = false;
  }

 private:
  void Step(uint8_t tag, const uint8_t* bytes, size_t length) {
    for (auto& sent : sent_) {
      if (sent->completed) sent->idle.reset();
    }
    auto byte = [&](size_t at) -> uint8_t { return at < length ? bytes[at] : 0; };
    auto word = [&](size_t at) {
      uint32_t value = 0;
      for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte(at + i)) << (8 * i);
      return value;
    };
    switch (tag % 8) {
      case 0: Send(byte(0), byte(1) | byte(2) << 8, byte(3)); break;
      case 1: AnswerKept(byte(0), byte(1), word(2), bytes + (length > 6 ? 6 : length),
                         length > 6 ? length - 6 : 0, false);
        break;
      case 2: AnswerKept(byte(0), byte(1), word(2), bytes + (length > 6 ? 6 : length),
                         length > 6 ? length - 6 : 0, true);
        break;
      case 3: if (!last_.empty()) service_side_->Reply(last_); break;
      case 4: Cancel(byte(0)); break;
      case 5: {
        uint64_t information = word(1) | static_cast<uint64_t>(word(5)) << 32;
        Bytes payload(bytes + (length > 9 ? 9 : length), bytes + length);
        Reply(pemk::testing::NoticeOf(byte(0), information, payload));
        break;
      }
      case 6: Raw(bytes, length); break;
      case 7: kernel_->Advance(8 * (byte(0) % 32)); break;
    }
  }

  // Requests other than plug and play ones reach the forward function.
  void Keep(const Bytes& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(request);
  }

  // While an input runs, the plug and play queries of its own requests are
  // the input's to answer.
  bool Capture(const Bytes& request) {
    uint32_t cancel = 0;
    memcpy(&cancel, request.data() + 40, 4);
    if (!capturing_ || request[48] != MajorFunction::kPnp || cancel) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(request);
    pnp_.push_back(request);
    return true;
  }

  void Reply(Bytes answer) {
    last_ = answer;
    service_side_->Reply(std::move(answer));
  }

  // Answers a record the service holds: its number moved by `shift`,
  // `status`, then the bytes (after the record's own URB when asked).
  void AnswerKept(uint8_t pick, uint8_t shift, uint32_t status, const uint8_t* bytes, size_t length,
                  bool after_urb) {
    Bytes record;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (records_.empty()) return;
      record = records_[pick % records_.size()];
    }
    Bytes data;
    if (after_urb && record.size() >= kHeaderBytes + 2) {
      uint32_t urb_length = record[kHeaderBytes] | record[kHeaderBytes + 1] << 8;
      if (urb_length > record.size() - kHeaderBytes) urb_length = static_cast<uint32_t>(record.size() - kHeaderBytes);
      data.assign(record.begin() + kHeaderBytes, record.begin() + kHeaderBytes + urb_length);
      if (urb_length >= sizeof(usb::UrbBulkOrInterruptTransfer)) {
        auto length32 = static_cast<uint32_t>(length);
        memcpy(data.data() + offsetof(usb::UrbBulkOrInterruptTransfer, transfer_buffer_length), &length32, 4);
      }
    }
    data.insert(data.end(), bytes, bytes + length);
    Bytes answer = pemk::testing::AnswerTo(record, data, status);
    uint32_t number = 0;
    memcpy(&number, answer.data() + 20, 4);
    number += static_cast<int8_t>(shift);
    memcpy(answer.data() + 20, &number, 4);
    Reply(std::move(answer));
  }

  // A header as the input has it (its lengths too), then the rest.
  void Raw(const uint8_t* bytes, size_t length) {
    Bytes answer(bytes, bytes + length);
    if (answer.size() < kHeaderBytes) answer.resize(kHeaderBytes);
    auto total = static_cast<uint32_t>(answer.size());
    memcpy(answer.data() + 8, &total, 4);
    memcpy(answer.data() + 12, &total, 4);
    Reply(std::move(answer));
  }

  static NtStatus Completed(DeviceObject*, Irp*, void* context) {
    static_cast<Sent*>(context)->completed = true;
    return status::kMoreProcessingRequired;  // the rig frees it
  }

  Sent* NewRequest() {
    if (sent_.size() >= kMaxRequests) return nullptr;
    sent_.push_back(std::make_unique<Sent>());
    Sent* sent = sent_.back().get();
    sent->irp = io::AllocateIrp(static_cast<int8_t>(pdo_->stack_size + 1), false);
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->major_function = MajorFunction::kInternalDeviceControl;
    next->parameters = {};
    next->parameters.device_io_control.io_control_code = usb::kIoctlInternalSubmitUrb;
    next->parameters.others.argument1 = sent->Urb();
    io::SetCompletionRoutine(sent->irp, &Rig::Completed, sent, true, true, true);
    return sent;
  }

  void Transfer(Sent* sent, uint16_t function, uint64_t pipe, uint32_t flags, uint32_t length) {
    sent->buffer.assign(length, 0x5A);
    usb::Urb* urb = sent->Urb();
    bool isochronous = function == usb::UrbFunction::kIsochTransfer;
    urb->hdr.length = static_cast<uint16_t>(
        function == usb::UrbFunction::kBulkOrInterruptTransfer ? sizeof(usb::UrbBulkOrInterruptTransfer)
        : isochronous ? offsetof(usb::UrbIsochTransfer, iso_packet) + 2 * sizeof(usb::IsoPacketDescriptor)
                      : sizeof(usb::UrbControlVendorOrClassRequest));
    urb->hdr.function = function;
    urb->transfer.transfer_flags = flags;
    urb->transfer.transfer_buffer_length = length;
    urb->transfer.transfer_buffer = length ? sent->buffer.data() : nullptr;
    if (function == usb::UrbFunction::kBulkOrInterruptTransfer) urb->bulk.pipe_handle = pipe;
    if (isochronous) {
      urb->isoch.pipe_handle = pipe;
      urb->isoch.number_of_packets = 2;
      urb->isoch.iso_packet[0].length = length / 2;
      urb->isoch.iso_packet[1].offset = length / 2;
      urb->isoch.iso_packet[1].length = length - length / 2;
    }
  }

  void PortRequest(Sent* sent, uint32_t code, uint32_t buffer_bytes) {
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->parameters = {};
    next->parameters.device_io_control.io_control_code = code;
    sent->buffer.assign(buffer_bytes, 0);
    next->parameters.others.argument1 = buffer_bytes ? sent->buffer.data() : nullptr;
  }

  // The system walks as many descriptors as the list counts.
  void CheckResourceList(const uint8_t* list) {
    const size_t size = kernel_->pool().SizeOf(list);
    uint32_t count = 0;
    if (size < resource_list::kHeaderBytes) __builtin_trap();
    memcpy(&count, list, sizeof(count));
    if (count > resource_list::DescriptorsIn(static_cast<uint32_t>(size))) __builtin_trap();
  }

  void Pnp(Sent* sent, uint8_t minor) {
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->major_function = MajorFunction::kPnp;
    next->minor_function = minor;
    next->parameters = {};
    sent->irp->io_status.status = status::kNotSupported;
  }

  void Send(uint8_t kind, uint32_t length, uint8_t extra) {
    Sent* sent = NewRequest();
    if (!sent) return;
    constexpr uint32_t kIn = usb::TransferFlags::kDirectionIn;
    constexpr uint32_t kShortOk = usb::TransferFlags::kShortTransferOk;
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    switch (kind % 15) {
      case 0: Transfer(sent, usb::UrbFunction::kBulkOrInterruptTransfer, kBulkIn, kIn | kShortOk, length); break;
      case 1: Transfer(sent, usb::UrbFunction::kBulkOrInterruptTransfer, kInterruptIn, kIn | kShortOk, length % 64); break;
      case 2: Transfer(sent, usb::UrbFunction::kBulkOrInterruptTransfer, kBulkOut, 0, length); break;
      case 3: Transfer(sent, usb::UrbFunction::kVendorDevice, 0, extra & 1 ? kIn : 0, length % 4096); break;
      case 4: Transfer(sent, usb::UrbFunction::kIsochTransfer, extra & 1 ? kIsochIn : kIsochOut,
                       extra & 1 ? kIn : 0, length % 2048);
        break;
      case 5: SelectInterface(sent, extra); break;
      case 6: PortRequest(sent, pemk::IOCTL_INTERNAL_USB_GET_PORT_STATUS, 4); break;
      case 7: PortRequest(sent, pemk::IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, 32); break;
      case 8: PortRequest(sent, pemk::IOCTL_INTERNAL_USB_RESET_PORT, 0); break;
      case 9: IdleRequest(sent); break;
      case 10:
        Pnp(sent, PnpMinor::kQueryCapabilities);
        sent->capabilities.size = sizeof(DeviceCapabilities);
        sent->capabilities.version = 1;
        next->parameters.device_capabilities.capabilities = &sent->capabilities;
        break;
      case 11:
        Pnp(sent, PnpMinor::kQueryInterface);
        next->parameters.query_interface.interface_type = &usb::kUsbBusInterfaceGuid;
        next->parameters.query_interface.size = usb::kUsbBusInterfaceSizes[extra % 4];
        next->parameters.query_interface.version = extra % 4;
        next->parameters.query_interface.interface = &sent->table;
        break;
      case 12:
        // Texts in the device's own language are answered by the device.
        Pnp(sent, PnpMinor::kQueryDeviceText);
        next->parameters.query_device_text.device_text_type = extra & 1;
        next->parameters.query_device_text.locale_id = 0x407;
        sent->frees_information = true;
        break;
      case 13:
        Pnp(sent, PnpMinor::kQueryBusInformation);
        sent->frees_information = true;
        break;
      case 14:
        Pnp(sent, PnpMinor::kQueryResources);
        sent->frees_information = true;
        break;
    }
    sent->sender = std::thread([this, sent] {
      thread::SetImage(image_);
      io::CallDriver(pdo_, sent->irp);
      // A bus interface table that came back carries functions to call.
      IoStackLocation* stack = io::GetNextIrpStackLocation(sent->irp);
      if (sent->completed && stack->major_function == MajorFunction::kPnp &&
          stack->minor_function == PnpMinor::kQueryInterface && NtSuccess(sent->irp->io_status.status)) {
        CallBus(sent);
      }
      sent->returned = true;
    });
    AwaitRecordOrReturn(sent);
  }

  // Until the service was given one more record (this request's, unless a
  // read-ahead's came first) or the driver gave the request back: the next
  // step's answers see it, so that an input replays alike. A request the
  // driver keeps to itself waits out the bound.
  void AwaitRecordOrReturn(const Sent* sent) {
    const auto kept = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return records_.size();
    };
    const size_t before = kept();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (!sent->returned && kept() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  // Selects interface 0 again with the pipes the service gives it.
  void SelectInterface(Sent* sent, uint8_t pipes) {
    constexpr uint32_t kPipeBytes = sizeof(usb::PipeInformation);
    uint32_t count = pipes % 6;
    auto length = static_cast<uint16_t>(offsetof(usb::UrbSelectInterface, interface) +
                                        offsetof(usb::InterfaceInformation, pipes) + kPipeBytes * count);
    usb::Urb* urb = sent->Urb();
    urb->hdr.length = length;
    urb->hdr.function = usb::UrbFunction::kSelectInterface;
    urb->select_interface.interface.length = static_cast<uint16_t>(offsetof(usb::InterfaceInformation, pipes) + kPipeBytes * count);
    urb->select_interface.interface.number_of_pipes = count;
  }

  void IdleRequest(Sent* sent) {
    PortRequest(sent, pemk::IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, sizeof(pemk::UsbIdleCallbackInfo));
    sent->idle = std::make_unique<IdleContext>();
    pemk::UsbIdleCallbackInfo info{&OnIdle, sent->idle.get()};
    memcpy(sent->buffer.data(), &info, sizeof(info));
    IoStackLocation* next = io::GetNextIrpStackLocation(sent->irp);
    next->parameters.device_io_control.type3_input_buffer = sent->buffer.data();
    next->parameters.device_io_control.input_buffer_length = sizeof(info);
  }

  // The table's functions that travel as bus calls, called in turn; each
  // waits for the service's answer.
  void CallBus(Sent* sent) {
    usb::UsbBusInterface& table = sent->table;
    uint32_t capabilities = 0;
    usb::UsbdVersionInformation version{};
    if (table.Size >= 48 && table.GetUSBDIVersion) table.GetUSBDIVersion(table.BusContext, &version, &capabilities);
    if (table.Size >= 72 && table.IsDeviceHighSpeed) table.IsDeviceHighSpeed(table.BusContext);
    uint8_t information[32] = {};
    uint32_t buffer_length = sizeof(information);
    uint32_t actual = 0;
    if (table.Size >= 64 && table.QueryBusInformation) {
      table.QueryBusInformation(table.BusContext, 1, information, &buffer_length, &actual);
    }
    if (table.Size >= 96 && table.QueryControllerType) {
      uint32_t options = 0;
      uint16_t vendor = 0, device = 0;
      uint8_t klass = 0, subclass = 0, revision = 0, prog_if = 0;
      table.QueryControllerType(table.BusContext, &options, &vendor, &device, &klass, &subclass, &revision,
                                &prog_if);
    }
  }

  void Cancel(uint8_t pick) {
    if (sent_.empty()) return;
    Sent* sent = sent_[pick % sent_.size()].get();
    if (sent->completed || !io::CancelIrp(sent->irp)) return;
    // A cancelled request ends on a completion thread: the next step sees
    // it ended (its idle context freed), so that inputs replay alike.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!sent->completed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // What is left is cancelled and the service's queries answered: every
  // request must then end.
  void Settle() {
    auto done = [this] {
      for (auto& sent : sent_) {
        if (!sent->returned || !sent->completed) return false;
      }
      return true;
    };
    // Within libFuzzer's time-out, on a loaded machine; the clock moves
    // meanwhile for what waits on it (pacing, countdowns).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      for (auto& sent : sent_) {
        if (!sent->completed) io::CancelIrp(sent->irp);
      }
      std::vector<Bytes> open;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        open.swap(pnp_);
        for (const Bytes& record : records_) {
          if (record[48] == pemk::kBusInterfaceCall) open.push_back(record);
        }
        records_.clear();
      }
      for (const Bytes& record : open) service_side_->Reply(pemk::testing::PnpAnswer(record));
      kernel_->WaitForTimedWaiters(1, std::chrono::milliseconds(5));
      kernel_->Advance(100);
    }
    if (!done()) __builtin_trap();  // a request the answers left hanging
    for (auto& sent : sent_) {
      sent->sender.join();
      if (sent->frees_information && NtSuccess(sent->irp->io_status.status) && sent->irp->io_status.information) {
        auto* information = reinterpret_cast<uint8_t*>(sent->irp->io_status.information);
        if (io::GetNextIrpStackLocation(sent->irp)->minor_function == PnpMinor::kQueryResources) {
          CheckResourceList(information);
        }
        ex::FreePool(information);
      }
      io::FreeIrp(sent->irp);
    }
    sent_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    pnp_.clear();
  }

  bool SelectPipes() {
    Sent* sent = NewRequest();
    SelectInterface(sent, 5);
    sent->sender = std::thread([this, sent] {
      thread::SetImage(image_);
      io::CallDriver(pdo_, sent->irp);
      sent->returned = true;
    });
    Bytes record;
    pemk::testing::RunClockUntil(*kernel_, [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (records_.empty()) return false;
      record = records_.front();
      return true;
    });
    if (record.size() < kHeaderBytes + sent->Urb()->hdr.length) return false;
    Bytes urb(record.begin() + kHeaderBytes, record.begin() + kHeaderBytes + sent->Urb()->hdr.length);
    auto* answered = reinterpret_cast<usb::InterfaceInformation*>(
        urb.data() + offsetof(usb::UrbSelectInterface, interface));
    answered->klass = 0xFF;
    const struct {
      uint8_t endpoint;
      uint32_t type;
      uint64_t handle;
    } pipes[] = {{0x81, usb::PipeType::kBulk, kBulkIn},
                 {0x02, usb::PipeType::kBulk, kBulkOut},
                 {0x83, usb::PipeType::kInterrupt, kInterruptIn},
                 {0x85, usb::PipeType::kIsochronous, kIsochIn},
                 {0x06, usb::PipeType::kIsochronous, kIsochOut}};
    answered->number_of_pipes = 5;
    for (size_t i = 0; i < 5; ++i) {
      answered->pipes[i].endpoint_address = pipes[i].endpoint;
      answered->pipes[i].pipe_type = pipes[i].type;
      answered->pipes[i].pipe_handle = pipes[i].handle;
    }
    service_side_->Reply(pemk::testing::AnswerTo(record, urb));
    bool selected = pemk::testing::RunClockUntil(*kernel_, [&] { return sent->completed && sent->returned; });
    bool ok = selected && NtSuccess(sent->irp->io_status.status);
    capturing_ = true;
    Settle();
    capturing_ = false;
    return ok;
  }

  Kernel* kernel_ = nullptr;
  Image* image_ = nullptr;
  Image* nodrak_ = nullptr;
  ksim::testing::RootBus* bus_ = nullptr;
  std::shared_ptr<UserProcess> service_;
  Handle control_ = nullptr;
  DeviceObject* pdo_ = nullptr;
  pemk::testing::DeviceService* service_side_ = nullptr;
  std::atomic<bool> capturing_{false};
  std::mutex mutex_;
  std::vector<Bytes> records_;  // every record the service was given this input
  std::vector<Bytes> pnp_;      // the plug and play queries among them
  Bytes last_;
  std::vector<std::unique_ptr<Sent>> sent_;
};

// The kernel, nodrak and its device live until the process ends: bringing
// them up per input would leave no time for inputs.
Rig* TheRig() {
  static Rig* rig = [] {
    auto* made = new Rig;
    if (!made->Start()) __builtin_trap();
    std::atexit([] { TheRig()->Stop(); });
    return made;
  }();
  return rig;
}

}  // namespace

// Before the first input, so that libFuzzer counts none of the rig's
// allocations as an input's. libFuzzer's leak check after an input would
// report what the driver keeps in the stand-in's pool (the pointers that
// keep it lie where the check does not look), so it is off here; the test
// build's replay checks for leaks once the rig has stopped.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> arguments(*argv, *argv + *argc);
  static char no_leak_check[] = "-detect_leaks=0";
  arguments.push_back(no_leak_check);
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size() - 1);
  *argv = arguments.data();
  TheRig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TheRig()->Run(data, size);
  return 0;
}

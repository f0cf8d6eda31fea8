#include "platform/kernel/usb/UrbScript.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>

#include "platform/kernel/UserProcess.h"
#include "platform/win32/KernelLink.h"
#include "platform/win32/UnsetBytes.h"
#include "platform/kernel/usb/FunctionDriver.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"
#include "platform/sync/BriefSpin.h"

namespace ksim {
namespace usbsim {

using usb::UrbFunction;

struct UrbScript::Result {
  NtStatus status = status::kSuccess;
  std::vector<uint8_t> urb;  // the completed URB
  // The transfer bytes it reports, where the request's output holds them
  // (until the next request).
  std::span<const uint8_t> data;
};

namespace {

constexpr std::chrono::seconds kStepTimeout{10};
// A stream keeps at most this many transfers in flight.
constexpr uint32_t kMostInFlight = 16;

enum PendingAction { kWait = 0, kCancel = 1, kUnplug = 2 };

uint32_t Number(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 0)); }

std::vector<uint8_t> HexBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string Describe(std::span<const uint8_t> data) {
  char text[16];
  std::string out;
  if (data.size() <= 18) {
    for (uint8_t b : data) {
      snprintf(text, sizeof(text), "%02x", b);
      out += text;
    }
    return out;
  }
  uint32_t hash = 2166136261u;  // FNV-1a
  for (uint8_t b : data) hash = (hash ^ b) * 16777619u;
  snprintf(text, sizeof(text), "fnv:%08x", hash);
  return text;
}

template <class T>
std::vector<uint8_t> Bytes(const T& urb, size_t length) {
  std::vector<uint8_t> bytes(length);
  memcpy(bytes.data(), &urb, std::min(length, sizeof(T)));
  return bytes;
}

template <class T>
T Make(uint16_t function) {
  T urb{};
  urb.hdr.length = static_cast<uint16_t>(sizeof(T));
  urb.hdr.function = function;
  return urb;
}

// The transfer fields of a completed URB, as far as it came back (zeros
// beyond).
usb::UrbTransfer TransferOf(const std::vector<uint8_t>& urb) {
  usb::UrbTransfer transfer{};
  if (!urb.empty()) memcpy(&transfer, urb.data(), std::min(urb.size(), sizeof(transfer)));
  return transfer;
}

}  // namespace

bool UrbScript::Parse(const std::string& text, std::vector<ScriptStep>* steps, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    ScriptStep step;
    step.line = number;
    if (!(words >> step.verb)) continue;
    for (std::string word; words >> word;) {
      if (word == "mdl") {
        step.options |= FnOptions::kUseMdl;
      } else if (word == "dpc") {
        step.options |= FnOptions::kFromDpc;
      } else {
        step.args.push_back(word);
      }
    }
    static const std::vector<std::pair<std::string, size_t>> kVerbs = {
        {"device-descriptor", 0}, {"configuration-descriptor", 0}, {"select-configuration", 0},
        {"vendor-out", 2},        {"vendor-in", 2},                {"bulk-out", 2},
        {"bulk-in", 2},           {"cancel-in", 2},                {"unplug-in", 2},
        {"reset-pipe", 1},        {"abort-pipe", 1},               {"fault", 2},
        {"bulk-stream", 4}};
    bool known = false;
    for (const auto& [verb, count] : kVerbs) known |= verb == step.verb && count == step.args.size();
    if (!known) {
      *error = "line " + std::to_string(number) + ": " + line;
      return false;
    }
    steps->push_back(std::move(step));
  }
  return true;
}

class UrbScript::Port {
 public:
  virtual ~Port() = default;
  // Another port on the same device, for a request beside this one's.
  virtual std::unique_ptr<Port> Another() = 0;
  // Starts the function driver's request on the input `head` then `body`
  // with room for `output_length` bytes of output; true when it pended.
  virtual bool Start(std::span<const uint8_t> head, std::span<const uint8_t> body, uint32_t output_length) = 0;
  // Whether the request started last is done within `timeout`.
  virtual bool Wait(std::chrono::milliseconds timeout) = 0;
  virtual void Cancel() = 0;
  // Its final status and information, once done.
  virtual NtStatus status() = 0;
  virtual uint64_t information() = 0;
  // Its output once done (nothing before), until the next start. Only the
  // bytes the information counts were written.
  virtual std::span<const uint8_t> output() = 0;
};

namespace {

class ProcessPort : public UrbScript::Port {
 public:
  ProcessPort(std::shared_ptr<UserProcess> process, Handle device)
      : process_(std::move(process)), device_(device) {}

  std::unique_ptr<UrbScript::Port> Another() override { return std::make_unique<ProcessPort>(process_, device_); }
  bool Start(std::span<const uint8_t> head, std::span<const uint8_t> body, uint32_t output_length) override {
    overlapped_ = std::make_unique<Overlapped>();
    information_ = 0;
    input_.assign(head.begin(), head.end());
    input_.insert(input_.end(), body.begin(), body.end());
    output_.resize(output_length);
    result_ = process_->DeviceIoControl(device_, kIoctlFnSubmitUrb, input_.data(), static_cast<uint32_t>(input_.size()),
                                        output_.data(), output_length, &information_, overlapped_.get());
    return result_ == status::kPending;
  }
  bool Wait(std::chrono::milliseconds timeout) override {
    return result_ != status::kPending || overlapped_->Wait(timeout);
  }
  void Cancel() override { process_->CancelIoEx(device_, overlapped_.get()); }
  NtStatus status() override { return result_ == status::kPending ? overlapped_->status() : result_; }
  uint64_t information() override {
    return result_ == status::kPending ? overlapped_->information() : information_;
  }
  std::span<const uint8_t> output() override {
    if (result_ == status::kPending && !overlapped_->done()) return {};
    return output_;
  }

 private:
  std::shared_ptr<UserProcess> process_;
  Handle device_;
  // The kernel reads the one and writes the other in place; kept from one
  // request to the next, so that a script's transfers are not zeroed each time.
  std::vector<uint8_t> input_;
  platform::win32::UnsetBytes output_;
  std::unique_ptr<Overlapped> overlapped_;
  NtStatus result_ = status::kSuccess;
  uint64_t information_ = 0;
};

// The outcome of one request, filled by whichever thread completes it.
class RequestOutcome {
 public:
  explicit RequestOutcome(size_t output_size) : output(output_size) {}
  // The driver's output lands here: a completion that comes after the
  // script gave up must have somewhere to write. Only what the driver
  // reports is read, so it is not zeroed first.
  platform::win32::UnsetBytes output;

  void Fill(NtStatus status, uint64_t information) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    information_ = information;
    done_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout) {
    return platform::sync::LookThenWait(mutex_, changed_, timeout, [this] { return done_.load(); });
  }
  NtStatus status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  bool done() const { return done_.load(); }
  uint64_t information() {
    std::lock_guard<std::mutex> lock(mutex_);
    return information_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Read without the lock by a waiter that looks before it sleeps.
  std::atomic<bool> done_{false};
  NtStatus status_ = status::kPending;
  uint64_t information_ = 0;
};

class LinkPort : public UrbScript::Port {
 public:
  LinkPort(platform::win32::KernelLink& link, uintptr_t device) : link_(link), device_(device) {}

  std::unique_ptr<UrbScript::Port> Another() override { return std::make_unique<LinkPort>(link_, device_); }

  bool Start(std::span<const uint8_t> head, std::span<const uint8_t> body, uint32_t output_length) override {
    // Shared with the completion, which may come after the script gave up.
    outcome_ = std::make_shared<RequestOutcome>(output_length);
    // The transfer's bytes go out as they lie, behind the request's fields.
    return link_.DeviceIoControlGathered(device_, kIoctlFnSubmitUrb, head, body, outcome_->output.data(),
                                         output_length, this,
                                         [outcome = outcome_](uint32_t status, uint64_t information) {
                                           outcome->Fill(NtStatus{status}, information);
                                         });
  }
  bool Wait(std::chrono::milliseconds timeout) override {
    // The link reads the completion on this thread where it can; the
    // outcome's own wait covers the rest of the time (and takes its lock
    // once, so that the filler is done with it).
    const auto start = std::chrono::steady_clock::now();
    RequestOutcome* outcome = outcome_.get();
    link_.AwaitCompletion([outcome] { return outcome->done(); }, timeout);
    const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start);
    return outcome_->Wait(std::max(left, std::chrono::milliseconds(0)));
  }
  void Cancel() override { link_.Cancel(device_, this); }
  NtStatus status() override { return outcome_->status(); }
  uint64_t information() override { return outcome_->information(); }
  // Once done nothing writes it any more.
  std::span<const uint8_t> output() override {
    if (!outcome_->done()) return {};
    return outcome_->output;
  }

 private:
  platform::win32::KernelLink& link_;
  uintptr_t device_;
  std::shared_ptr<RequestOutcome> outcome_;
};

}  // namespace

UrbScript::UrbScript(std::shared_ptr<UserProcess> process, Handle device, Delegate* delegate)
    : port_(std::make_unique<ProcessPort>(std::move(process), device)), delegate_(delegate) {}

UrbScript::UrbScript(platform::win32::KernelLink& link, uintptr_t device, Delegate* delegate)
    : port_(std::make_unique<LinkPort>(link, device)), delegate_(delegate) {}

UrbScript::~UrbScript() = default;

std::vector<std::string> UrbScript::Run(const std::vector<ScriptStep>& steps) {
  std::vector<std::string> results;
  for (const ScriptStep& step : steps) {
    std::string name = step.verb;
    for (const std::string& arg : step.args) name += " " + arg;
    results.push_back(name + ": " + RunStep(step));
  }
  return results;
}

uint64_t UrbScript::PipeOf(uint8_t endpoint) const {
  for (const auto& [address, handle] : pipes_) {
    if (address == endpoint) return handle;
  }
  return 0;
}

std::string UrbScript::Digest(std::span<const uint8_t> data) {
  // A script that sends the pattern and reads it back would digest the
  // same megabyte at every step: a digest of the pattern's first bytes is
  // made once, and a comparison tells the bytes are those.
  const bool pattern = data.size() <= pattern_.size() && memcmp(data.data(), pattern_.data(), data.size()) == 0;
  if (!pattern) return Describe(data);
  auto [known, added] = pattern_digests_.try_emplace(data.size());
  if (added) known->second = Describe(data);
  return known->second;
}

std::span<const uint8_t> UrbScript::Pattern(uint32_t length) {
  // The pattern lets a bulk-in's digest show that the bytes came back.
  for (size_t i = pattern_.size(); i < length; ++i) pattern_.push_back(static_cast<uint8_t>(i * 7 + 1));
  return std::span<const uint8_t>(pattern_.data(), length);
}

std::vector<uint8_t> UrbScript::Head(const std::vector<uint8_t>& urb, uint32_t options) {
  FnRequestHeader header{options, 0};
  std::vector<uint8_t> head(sizeof(header) + urb.size());
  memcpy(head.data(), &header, sizeof(header));
  std::copy(urb.begin(), urb.end(), head.begin() + sizeof(header));
  return head;
}

UrbScript::Result UrbScript::Submit(const std::vector<uint8_t>& urb, std::span<const uint8_t> data,
                                    uint32_t options, uint32_t in_length, int pending_action) {
  if (port_->Start(Head(urb, options), data, static_cast<uint32_t>(sizeof(FnResultHeader) + urb.size() + in_length))) {
    if (pending_action == kCancel) port_->Cancel();
    if (pending_action == kUnplug) delegate_->Unplug();
    if (!port_->Wait(kStepTimeout)) {
      port_->Cancel();
      port_->Wait(kStepTimeout);
    }
  }
  return Outcome(*port_, urb.size());
}

UrbScript::Result UrbScript::Outcome(Port& port, size_t urb_size) {
  Result result;
  result.status = port.status();
  const uint64_t information = port.information();
  const std::span<const uint8_t> output = port.output();
  // The request fails only when the driver refused it; else the URB's own
  // status comes in the result header.
  if (!NtSuccess(result.status) || information < sizeof(FnResultHeader) || output.size() < sizeof(FnResultHeader)) {
    return result;
  }
  FnResultHeader header_out;
  memcpy(&header_out, output.data(), sizeof(header_out));
  result.status = NtStatus{header_out.status};
  const size_t end = std::min<size_t>(information, output.size());
  const size_t urb_end = sizeof(FnResultHeader) + std::min(end - sizeof(FnResultHeader), urb_size);
  result.urb.assign(output.begin() + sizeof(FnResultHeader), output.begin() + static_cast<ptrdiff_t>(urb_end));
  result.data = output.subspan(urb_end, end - urb_end);
  return result;
}

std::vector<uint8_t> UrbScript::BulkUrb(uint8_t endpoint, uint32_t length, bool in) const {
  auto urb = Make<usb::UrbBulkOrInterruptTransfer>(UrbFunction::kBulkOrInterruptTransfer);
  urb.pipe_handle = PipeOf(endpoint);
  urb.transfer_flags = in ? usb::TransferFlags::kDirectionIn | usb::TransferFlags::kShortTransferOk : 0;
  urb.transfer_buffer_length = length;
  return Bytes(urb, sizeof(urb));
}

std::string UrbScript::RunStream(const ScriptStep& step) {
  const uint8_t endpoint = static_cast<uint8_t>(Number(step.args[0]));
  const uint32_t length = Number(step.args[1]);
  const uint32_t count = Number(step.args[2]);
  const uint32_t depth = std::clamp(Number(step.args[3]), 1u, kMostInFlight);
  const bool in = (endpoint & 0x80) != 0;  // the endpoint address's direction bit
  const std::vector<uint8_t> urb = BulkUrb(endpoint, length, in);
  const std::vector<uint8_t> head = Head(urb, step.options);
  const auto output_length = static_cast<uint32_t>(sizeof(FnResultHeader) + urb.size() + (in ? length : 0));
  const std::span<const uint8_t> pattern = Pattern(length);
  while (stream_slots_.size() < depth) stream_slots_.push_back({port_->Another(), {}});

  // A disk's driver keeps its queue full and takes completions in order;
  // after the first failure nothing more is started. Each OUT transfer
  // carries its number in its first bytes and each IN one's first bytes are
  // listed, so that a stream read back shows the order the device got them in.
  constexpr size_t kStamp = sizeof(uint32_t);
  std::deque<std::pair<StreamSlot*, bool>> in_flight;  // and whether it pended
  uint32_t started = 0;
  auto start = [&](StreamSlot* slot) {
    std::span<const uint8_t> data;
    if (!in) {
      if (slot->data.size() != length) slot->data.assign(pattern.begin(), pattern.end());
      memcpy(slot->data.data(), &started, std::min<size_t>(kStamp, length));
      data = slot->data;
    }
    in_flight.emplace_back(slot, slot->port->Start(head, data, output_length));
    ++started;
  };
  for (uint32_t i = 0; i < depth && started < count; ++i) start(&stream_slots_[i]);
  NtStatus status = status::kSuccess;
  uint32_t usbd = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> stamps;
  bool like_pattern = true;
  while (!in_flight.empty()) {
    const auto [slot, pended] = in_flight.front();
    in_flight.pop_front();
    if (pended && !slot->port->Wait(kStepTimeout)) {
      slot->port->Cancel();
      slot->port->Wait(kStepTimeout);
    }
    const Result result = Outcome(*slot->port, urb.size());
    const usb::UrbTransfer answer = TransferOf(result.urb);
    if (NtSuccess(status) && !NtSuccess(result.status)) {
      status = result.status;
      usbd = answer.hdr.status;
    }
    if (result.urb.size() >= sizeof(answer)) bytes += answer.transfer_buffer_length;
    const size_t stamp = std::min(kStamp, result.data.size());
    stamps.insert(stamps.end(), result.data.begin(), result.data.begin() + static_cast<ptrdiff_t>(stamp));
    like_pattern &= result.data.size() == stamp ||
                    memcmp(result.data.data() + stamp, pattern_.data() + stamp, result.data.size() - stamp) == 0;
    if (NtSuccess(status) && started < count) start(slot);
  }
  char text[96];
  snprintf(text, sizeof(text), "status=0x%08x usbd=0x%08x bytes=%llu", ToU32(status), usbd,
           static_cast<unsigned long long>(bytes));
  std::string line = text;
  if (!stamps.empty()) line += " data=" + (like_pattern ? Describe(stamps) : std::string("unlike-pattern"));
  return line;
}

std::string UrbScript::RunStep(const ScriptStep& step) {
  const std::string& verb = step.verb;
  Result result;
  std::string extra;
  if (verb == "fault") {
    const std::string& kind = step.args[0];
    Fault fault = kind == "stall"       ? Fault::kStall
                  : kind == "nak"       ? Fault::kNakForever
                  : kind == "selection" ? Fault::kFailedSelection
                                        : Fault::kDisconnect;
    delegate_->Inject(fault, static_cast<uint8_t>(Number(step.args[1])));
    return "injected";
  }
  if (verb == "device-descriptor" || verb == "configuration-descriptor") {
    auto urb = Make<usb::UrbControlDescriptorRequest>(UrbFunction::kGetDescriptorFromDevice);
    urb.descriptor_type = verb == "device-descriptor" ? usb::DescriptorType::kDevice
                                                      : usb::DescriptorType::kConfiguration;
    urb.transfer_buffer_length = verb == "device-descriptor" ? 18 : 255;
    urb.transfer_flags = usb::TransferFlags::kDirectionIn | usb::TransferFlags::kShortTransferOk;
    result = Submit(Bytes(urb, sizeof(urb)), {}, step.options, urb.transfer_buffer_length, kWait);
    if (urb.descriptor_type == usb::DescriptorType::kConfiguration) {
      configuration_.assign(result.data.begin(), result.data.end());
    }
  } else if (verb == "select-configuration") {
    // Room for one interface with the pipes the descriptor lists.
    uint32_t endpoints = 0;
    for (size_t at = 0; at + 1 < configuration_.size() && configuration_[at]; at += configuration_[at]) {
      endpoints += configuration_[at + 1] == usb::DescriptorType::kEndpoint;
    }
    uint32_t pipes[] = {endpoints};
    size_t length = usb::UrbSize(UrbFunction::kSelectConfiguration, usb::UrbLayout::kNative, pipes, 0);
    auto urb = Make<usb::UrbSelectConfiguration>(UrbFunction::kSelectConfiguration);
    urb.hdr.length = static_cast<uint16_t>(length);
    urb.interface.length =
        static_cast<uint16_t>(usb::InterfaceInformationSize(usb::UrbLayout::kNative, endpoints));
    result = Submit(Bytes(urb, length), configuration_, step.options, 0, kWait);
    pipes_.clear();
    if (result.urb.size() == length && NtSuccess(result.status)) {
      const auto* answer = reinterpret_cast<const usb::UrbSelectConfiguration*>(result.urb.data());
      char text[16];
      extra = " pipes=";
      for (uint32_t i = 0; i < answer->interface.number_of_pipes && i < endpoints; ++i) {
        const usb::PipeInformation& pipe = answer->interface.pipes[i];
        pipes_.emplace_back(pipe.endpoint_address, pipe.pipe_handle);
        snprintf(text, sizeof(text), "%s%02x/%u", i ? "," : "", pipe.endpoint_address, pipe.pipe_type);
        extra += text;
      }
    }
  } else if (verb == "vendor-out" || verb == "vendor-in") {
    bool in = verb == "vendor-in";
    std::vector<uint8_t> data = in ? std::vector<uint8_t>{} : HexBytes(step.args[1]);
    auto urb = Make<usb::UrbControlVendorOrClassRequest>(UrbFunction::kVendorDevice);
    urb.request = static_cast<uint8_t>(Number(step.args[0]));
    urb.transfer_flags = in ? usb::TransferFlags::kDirectionIn | usb::TransferFlags::kShortTransferOk : 0;
    urb.transfer_buffer_length = in ? Number(step.args[1]) : static_cast<uint32_t>(data.size());
    result = Submit(Bytes(urb, sizeof(urb)), data, step.options, in ? urb.transfer_buffer_length : 0, kWait);
  } else if (verb == "reset-pipe" || verb == "abort-pipe") {
    auto urb = Make<usb::UrbPipeRequest>(verb == "reset-pipe" ? UrbFunction::kSyncResetPipeAndClearStall
                                                              : UrbFunction::kAbortPipe);
    urb.pipe_handle = PipeOf(static_cast<uint8_t>(Number(step.args[0])));
    result = Submit(Bytes(urb, sizeof(urb)), {}, step.options, 0, kWait);
  } else if (verb == "bulk-stream") {
    return RunStream(step);
  } else {
    uint8_t endpoint = static_cast<uint8_t>(Number(step.args[0]));
    uint32_t length = Number(step.args[1]);
    bool in = verb != "bulk-out";
    int action = verb == "cancel-in" ? kCancel : verb == "unplug-in" ? kUnplug : kWait;
    result = Submit(BulkUrb(endpoint, length, in), in ? std::span<const uint8_t>{} : Pattern(length), step.options,
                    in ? length : 0, action);
  }
  const usb::UrbTransfer answer = TransferOf(result.urb);
  char text[96];
  bool has_transfer = verb != "select-configuration" && verb != "reset-pipe" && verb != "abort-pipe";
  snprintf(text, sizeof(text), "status=0x%08x usbd=0x%08x", ToU32(result.status), answer.hdr.status);
  std::string line = text;
  if (has_transfer) line += " bytes=" + std::to_string(result.urb.size() >= sizeof(answer) ? answer.transfer_buffer_length : 0);
  if (!result.data.empty()) line += " data=" + Digest(result.data);
  return line + extra;
}

}  // namespace usbsim
}  // namespace ksim

/*
 * Runs a program's device calls against the simulated kernel. Open turns a path into a file object
 * with a handle, and StartControl builds the IRP for a device control, lists it in pending_ and
 * sends it to the top of the device stack. Completion comes back through UserRequest::OnCompleted,
 * on whatever thread finished the IRP, which copies the output, fills the Overlapped and wakes a
 * synchronous caller. The process mutex guards pending_, dead_ and the hand-over count, which
 * together let Kill cut off later completions and wait for those already delivering.
 */
#include "platform/kernel/UserProcess.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/IoInternal.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/text/Unicode.h"
#include "platform/kernel/UserEvent.h"
#include "platform/kernel/UserMappings.h"
#include "platform/sync/BriefSpin.h"

namespace ksim {
namespace {

// Given to both makers of system buffers, so one made ahead by ControlInput gets the same fill as
// one made in StartControl.
constexpr uint8_t kUnsetFill = 0xCD;

// The calling thread acts for `process` while it is in the kernel.
class ActingAs {
 public:
  // Saves the thread's process, image and IRQL before replacing them. The destructor puts them
  // back, so scopes may nest, and a thread that is already acting for another process returns to
  // that state.
  explicit ActingAs(Process* process)
      : saved_process_(thread::CurrentProcess()),
        saved_image_(thread::CurrentImage()),
        saved_irql_(thread::CurrentIrql()) {
    thread::SetProcess(process);
    thread::SetImage(nullptr);
    thread::SetIrql(kPassiveLevel);
  }
  ~ActingAs() {
    thread::SetProcess(saved_process_);
    thread::SetImage(saved_image_);
    thread::SetIrql(saved_irql_);
  }

 private:
  Process* saved_process_;
  Image* saved_image_;
  Irql saved_irql_;
};

std::u16string KernelName(const std::string& path) {
  std::u16string name = platform::text::Utf8ToUtf16(path);
  for (const std::u16string prefix : {u"\\\\.\\", u"\\\\?\\"}) {
    if (name.compare(0, prefix.size(), prefix) == 0) return u"\\??\\" + name.substr(prefix.size());
  }
  return name;
}

// Destroy callback that Open gives to the file object. It drops the device reference that Open
// moved into the file, so a failed open needs to release the file alone.
void DestroyFile(void* body) {
  auto* file = static_cast<FileObject*>(body);
  Kernel::Current()->objects().Dereference(file->device_object);
}

// The object of a handle of the process, held while a call uses it: another
// thread of the program may close the handle meanwhile. Null when the handle
// is none of the process's, or its object is not of the kind asked for.
class HeldObject {
 public:
  HeldObject(Kernel* kernel, Process* process, Handle handle, ObjectKind kind)
      : kernel_(kernel), body_(process->handles().LookupReferenced(handle, kernel->objects())) {
    // The kind is checked after the reference is taken, so the object cannot go away during the
    // check. On a mismatch the reference is returned at once and get() gives null.
    if (body_ && !kernel_->objects().Is(body_, kind)) Release();
  }
  ~HeldObject() { Release(); }
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;

  void* get() const { return body_; }
  // The header of the event held (held as ObjectKind::kEvent, and not null).
  DispatcherHeader* event() const { return &static_cast<UserEventObject*>(body_)->header; }

 private:
  void Release() {
    if (body_) kernel_->objects().Dereference(body_);
    body_ = nullptr;
  }

  Kernel* kernel_;
  void* body_;
};

}  // namespace

bool Overlapped::Wait(std::chrono::milliseconds timeout) {
  return platform::sync::LookThenWait(mutex_, cv_, timeout, [this] { return done_.load(); });
}

bool Overlapped::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

// Stays kPending until Fill has stored the result. It locks separately from information(), so read
// the two after done() or Wait() has returned true.
NtStatus Overlapped::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

uint64_t Overlapped::information() {
  std::lock_guard<std::mutex> lock(mutex_);
  return information_;
}

// The callback runs without the lock and before the fields are set, so it must use its arguments:
// status() would still say kPending inside it.
void Overlapped::Fill(NtStatus status, uint64_t information) {
  // Once done() is seen the owner may free this: nothing is touched after.
  if (on_done_) on_done_(status, information);
  // Setting done_ and notifying both happen under the lock, so done() cannot return true until the
  // notify has been made.
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  information_ = information;
  done_ = true;
  cv_.notify_all();
}

// Places the data so that its last byte touches the guard page, which makes an overrun by the
// driver fault at once. With 4096-byte pages and length 5000, data_pages is 2, the mapping is
// 12288 bytes, the guard starts at 8192 and data_ at 3192. The start is therefore not aligned in
// general.
Shadow::Shadow(std::shared_ptr<Process> process, const void* bytes, uint32_t length)
    : process_(std::move(process)), length_(length) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t data_pages = (length + page - 1) / page;
  // A zero length still gets one data page, and data_ then points at the guard page itself.
  if (data_pages == 0) data_pages = 1;
  mapping_length_ = (data_pages + 1) * page;
  void* mapping = mmap(nullptr, mapping_length_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // On failure data_ stays null and no range is registered, which is why the destructor returns
  // early when there is no mapping.
  if (mapping == MAP_FAILED) {
    mapping_length_ = 0;
    length_ = 0;
    return;
  }
  mapping_ = static_cast<uint8_t*>(mapping);
  uint8_t* guard = mapping_ + data_pages * page;
  mprotect(guard, page, PROT_NONE);
  data_ = guard - length;
  // Without source bytes the data stays zero, as anonymous pages start out.
  if (bytes && length) memcpy(data_, bytes, length);
  process_->AddUserRange(data_, length);
}

Shadow::~Shadow() {
  if (!mapping_) return;
  process_->RemoveUserRange(data_);
  munmap(mapping_, mapping_length_);
}

// The process is held weakly because its pending_ list owns the request; a strong pointer here
// would form a cycle.
UserRequest::UserRequest(std::shared_ptr<UserProcess> process, uint32_t code,
                         void* caller_output, uint32_t output_length, Overlapped* overlapped)
    : process_(process),
      code_(code),
      caller_output_(caller_output),
      output_length_(output_length),
      overlapped_(overlapped) {}

UserRequest::~UserRequest() = default;

// Order matters throughout. The output may lie in the IRP's system buffer or in output_shadow, so
// both the copy and on_output_ come before the shadows are released. Fill comes after the copy, so
// whoever sees the Overlapped done finds the output in place.
void UserRequest::OnCompleted(Irp* completed) {
  // Ends the request's ownership of itself. The local pointer keeps it alive to the last line,
  // even if the waiter wakes and lets go of its own reference before the notify.
  std::shared_ptr<UserRequest> keep = std::move(self);
  std::shared_ptr<UserProcess> process = process_.lock();
  const bool alive = process && process->BeginHandOver();
  NtStatus status = completed->io_status.status;
  uint64_t information = completed->io_status.information;
  // What goes back to the caller: buffered, the bytes the driver reports
  // (none on an error); else the whole output as the driver left it.
  std::span<const uint8_t> output;
  if (output_length_) {
    switch (code_ & 3) {
      case IoctlMethod::kBuffered:
        if (!NtError(status) && completed->system_buffer) {
          // The driver's count is capped by the caller's length: with output_length_ 16, a
          // reported 4 gives 4 bytes and a reported 40 gives 16.
          output = {static_cast<const uint8_t*>(completed->system_buffer),
                    static_cast<size_t>(information < output_length_ ? information : output_length_)};
        }
        break;
      default:
        if (output_shadow && output_shadow->data()) output = {output_shadow->data(), output_length_};
        break;
    }
  }
  if (alive && caller_output_ && !output.empty()) memcpy(caller_output_, output.data(), output.size());
  // Done even when the process is dead, so that the list does not keep a finished request.
  if (process) process->Forget(this);
  // Handed over where it lies, so that it is not copied on the way out.
  if (alive && !caller_output_ && overlapped_ && overlapped_->on_output_) {
    overlapped_->on_output_(status, information, output);
  }
  input_shadow.reset();
  output_shadow.reset();
  if (alive && overlapped_) overlapped_->Fill(status, information);
  // Must follow Fill: until this call Kill waits, and after it the owner may free the Overlapped.
  if (alive) process->EndHandOver();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    information_ = information;
    done_ = true;
  }
  cv_.notify_all();
}

// Replaces *status with the status the IRP was completed with. Taking the lock again makes sure
// OnCompleted has left the block that stores the results.
void UserRequest::Wait(NtStatus* status, uint64_t* information) {
  platform::sync::LookThenWait(mutex_, cv_, [this] { return done_.load(); });
  std::lock_guard<std::mutex> lock(mutex_);
  *status = status_;
  if (information) *information = information_;
}

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr because StartControl calls shared_from_this.
std::shared_ptr<UserProcess> UserProcess::Create(Kernel* kernel, const std::string& name) {
  return std::shared_ptr<UserProcess>(new UserProcess(kernel, name));
}

UserProcess::UserProcess(Kernel* kernel, const std::string& name)
    : kernel_(kernel), process_(std::make_shared<Process>(name, true)) {}

UserProcess::~UserProcess() {
  if (!dead_) Kill();
}

bool UserProcess::dead() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dead_;
}

std::shared_ptr<DeviceNoticeQueue> UserProcess::RegisterDeviceNotification(
    const Guid* interface_class) {
  return kernel_->interfaces().notices().Subscribe(interface_class);
}

// The name lookup hands back a reference on the device, so each early return has to drop it until
// the file takes it over. A device marked deleted is reported as not found, like a missing name.
NtStatus UserProcess::Open(const std::string& path, Handle* handle) {
  ActingAs acting(process_.get());
  auto* device = static_cast<DeviceObject*>(kernel_->objects().LookupName(KernelName(path)));
  if (!device) return status::kObjectNameNotFound;
  if (!kernel_->objects().Is(device, ObjectKind::kDevice) || device->internal.deleted) {
    kernel_->objects().Dereference(device);
    return status::kObjectNameNotFound;
  }
  if (!ob::AccessAllowed(device, process_->token_sids())) {
    kernel_->objects().Dereference(device);
    return status::kAccessDenied;
  }
  auto* file = static_cast<FileObject*>(
      kernel_->objects().Create(ObjectKind::kFile, sizeof(FileObject), &DestroyFile));
  file->type = 5;
  file->size = sizeof(FileObject);
  file->device_object = device;  // the open's reference moves to the file
  NtStatus result = internal::SendFileRequest(file, MajorFunction::kCreate);
  if (!NtSuccess(result)) {
    // Releasing the file also releases the device, through DestroyFile.
    kernel_->objects().Dereference(file);
    return result;
  }
  *handle = process_->handles().Insert(file, nullptr);
  // Counted after the create request succeeded; Close takes the same count back.
  kernel_->pnp().NoteOpenFile(device, 1);
  return status::kSuccess;
}

ControlInput::ControlInput(uint32_t code, uint32_t input_length, uint32_t output_length)
    : code_(code),
      input_length_(input_length),
      output_length_(output_length),
      buffer_(input_length ? internal::NewControlSystemBufferFor(code, input_length, output_length, input_length,
                                                                 kUnsetFill)
                           : nullptr) {}

ControlInput::~ControlInput() { internal::FreeControlSystemBuffer(buffer_); }

// Leaves null behind, so the destructor no longer holds the buffer that the request now owns. A
// ControlInput whose call was refused before this point still frees its buffer itself.
void* ControlInput::Take() { return std::exchange(buffer_, nullptr); }

NtStatus UserProcess::DeviceIoControl(Handle handle, uint32_t code, const void* input,
                                      uint32_t input_length, void* output,
                                      uint32_t output_length, uint64_t* information,
                                      Overlapped* overlapped) {
  return StartControl(handle, code, input, input_length, output, output_length, information, overlapped, nullptr);
}

NtStatus UserProcess::DeviceIoControl(Handle handle, ControlInput* input, void* output, uint64_t* information,
                                      Overlapped* overlapped) {
  // The input size has to be read here, before StartControl calls Take, because input() is empty
  // afterwards.
  return StartControl(handle, input->code(), nullptr, static_cast<uint32_t>(input->input().size()), output,
                      input->output_length(), information, overlapped, input);
}

NtStatus UserProcess::StartControl(Handle handle, uint32_t code, const void* input, uint32_t input_length,
                                   void* output, uint32_t output_length, uint64_t* information,
                                   Overlapped* overlapped, ControlInput* placed) {
  if (information) *information = 0;
  // A handle of another kind of object is refused, as one that is gone. Once
  // the request counts on the file, the file stays until it is done; a close
  // on another thread may have sent CLOSE before that, and no request
  // follows a CLOSE.
  HeldObject held(kernel_, process_.get(), handle, ObjectKind::kFile);
  auto* file = static_cast<FileObject*>(held.get());
  // The checks run left to right, so the request is counted on the file only when the handle and
  // the process have passed.
  if (!file || dead() || !internal::FileRequestStarted(file)) return status::kInvalidHandle;
  ActingAs acting(process_.get());
  DeviceObject* top = io::GetAttachedDevice(file->device_object);
  Irp* irp = internal::NewIrp(top->stack_size, IrpOrigin::kUser, nullptr);
  if (!irp) {
    // Takes back the count from FileRequestStarted, since there is no IRP whose completion could
    // do so.
    internal::FileRequestDone(file);
    return status::kInsufficientResources;
  }
  auto request = std::make_shared<UserRequest>(shared_from_this(), code, output, output_length,
                                               overlapped);
  request->irp = irp;
  request->file = file;
  // A deliberate cycle: the IRP carries just a raw pointer to the request, so the request owns
  // itself until OnCompleted moves this pointer out.
  request->self = request;
  irp->requestor_mode = ProcessorMode::kUser;
  irp->internal.user_request = request.get();
  irp->original_file_object = file;
  IoStackLocation* stack = io::GetNextIrpStackLocation(irp);
  stack->major_function = MajorFunction::kDeviceControl;
  stack->file_object = file;
  stack->parameters.device_io_control.io_control_code = code;
  stack->parameters.device_io_control.input_buffer_length = input_length;
  stack->parameters.device_io_control.output_buffer_length = output_length;
  irp->system_buffer = placed ? placed->Take()
                              : internal::NewControlSystemBuffer(code, input, input_length, output_length,
                                                                 kUnsetFill);
  // The low two bits of the code select the transfer method; OnCompleted makes the same choice
  // when it picks the output to return.
  switch (code & 3) {
    case IoctlMethod::kBuffered:
      irp->user_buffer = output;
      break;
    case IoctlMethod::kInDirect:
    case IoctlMethod::kOutDirect:
      if (output_length) {
        // Seeded with the caller's present output bytes. The whole length is copied back on
        // completion, so bytes the driver leaves alone come back unchanged.
        request->output_shadow = std::make_unique<Shadow>(process_, output, output_length);
        irp->mdl_address = internal::NewMdl(request->output_shadow->data(), output_length, nullptr);
        irp->mdl_address->process = process_.get();
      }
      break;
    default:
      request->input_shadow = std::make_unique<Shadow>(process_, input, input_length);
      request->output_shadow = std::make_unique<Shadow>(process_, output, output_length);
      // Empty buffers are passed to the driver as null, although their shadows exist.
      stack->parameters.device_io_control.type3_input_buffer =
          input_length ? request->input_shadow->data() : nullptr;
      irp->user_buffer = output_length ? request->output_shadow->data() : nullptr;
      break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before the driver is called, because completion may run inside CallDriver and its
    // Forget must find the entry. Added later, a finished request would stay in the list.
    pending_.push_back(Pending{request, overlapped});
  }
  NtStatus result = io::CallDriver(top, irp);
  // Otherwise the call waits, even with an overlapped; if the driver completed the IRP inline, the
  // wait returns at once. The status returned is then the IRP's own, not the dispatch result.
  if (result == status::kPending && overlapped) return status::kPending;
  NtStatus final_status = result;
  request->Wait(&final_status, information);
  return final_status;
}

// Does nothing when the request is not listed. The caller must hold its own reference, as
// OnCompleted does, or the erase could destroy the request under the lock.
void UserProcess::Forget(UserRequest* request) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->request.get() == request) {
      pending_.erase(it);
      return;
    }
  }
}

bool UserProcess::CancelIoEx(Handle handle, Overlapped* overlapped) {
  // The plain lookup takes no reference; the pointer serves just for comparison and is not
  // dereferenced here.
  auto* file = static_cast<FileObject*>(process_->handles().Lookup(handle));
  if (!file) return false;
  std::vector<std::shared_ptr<UserRequest>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Pending& pending : pending_) {
      if (pending.request->file == file && (!overlapped || pending.overlapped == overlapped)) {
        matching.push_back(pending.request);
      }
    }
  }
  ActingAs acting(process_.get());
  // Cancelled outside the lock, since a cancel can complete the request on this thread and Forget
  // locks the same mutex. The result tells that requests were found, not that they ended as
  // cancelled.
  for (auto& request : matching) io::CancelIrp(request->irp);
  return !matching.empty();
}

// Removing the handle first means a second close of it gets kInvalidHandle and sends no second
// CLEANUP. Objects other than files, such as events, just lose the handle's reference.
NtStatus UserProcess::Close(Handle handle) {
  void* body = process_->handles().Remove(handle);
  if (!body) return status::kInvalidHandle;
  if (!kernel_->objects().Is(body, ObjectKind::kFile)) {
    kernel_->objects().Dereference(body);
    return status::kSuccess;
  }
  auto* file = static_cast<FileObject*>(body);
  DeviceObject* device = file->device_object;
  // The device is still needed for NoteOpenFile after the file is cleaned up, when the file's own
  // reference may be gone.
  kernel_->objects().Reference(device);
  ActingAs acting(process_.get());
  internal::SendFileRequest(file, MajorFunction::kCleanup);
  internal::FileCleanedUp(file);
  kernel_->pnp().NoteOpenFile(device, -1);
  kernel_->objects().Dereference(device);
  return status::kSuccess;
}

// The test of dead_ and the count share one lock, so a completion either is seen by Kill and
// waited for, or sees the death and drops its output. Each true result needs one EndHandOver.
bool UserProcess::BeginHandOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return false;
  ++handing_over_;
  return true;
}

void UserProcess::EndHandOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--handing_over_ == 0) handed_over_.notify_all();
}

// Sets dead_ before waiting, so that no new hand-over can begin. The Overlapped callbacks run
// inside a hand-over and must not call this for their own process: the wait would be for
// themselves.
void UserProcess::Kill() {
  std::vector<std::shared_ptr<UserRequest>> requests;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    dead_ = true;
    handed_over_.wait(lock, [this] { return handing_over_ == 0; });
    // Copied out so the cancels below run without the lock, which completions need.
    for (Pending& pending : pending_) requests.push_back(pending.request);
  }
  {
    ActingAs acting(process_.get());
    for (auto& request : requests) io::CancelIrp(request->irp);
  }
  for (Handle handle : process_->handles().All()) Close(handle);
  kernel_->mappings().DropViewsOf(process_.get());
}

Handle UserProcess::CreateEvent(bool manual_reset, bool initial_state) {
  UserEventObject* event = user_event::Create(manual_reset, initial_state);
  return event ? process_->handles().Insert(event, nullptr) : nullptr;
}

Handle UserProcess::AdoptEvent(int fd, bool manual_reset) {
  UserEventObject* event = user_event::Adopt(fd, manual_reset);
  return event ? process_->handles().Insert(event, nullptr) : nullptr;
}

// Returns whether the handle named an event, not the state it had before.
bool UserProcess::SetEvent(Handle handle) {
  HeldObject event(kernel_, process_.get(), handle, ObjectKind::kEvent);
  if (event.get()) user_event::Set(event.event());
  return event.get() != nullptr;
}

bool UserProcess::ResetEvent(Handle handle) {
  HeldObject event(kernel_, process_.get(), handle, ObjectKind::kEvent);
  if (event.get()) user_event::Clear(event.event());
  return event.get() != nullptr;
}

// The event stays referenced for the whole wait, so a close on another thread does not free it. A
// bad handle and a time-out both give false.
bool UserProcess::WaitEvent(Handle handle, std::chrono::milliseconds timeout) {
  HeldObject event(kernel_, process_.get(), handle, ObjectKind::kEvent);
  return event.get() && user_event::Wait(event.event(), timeout.count()) == status::kSuccess;
}

}  // namespace ksim

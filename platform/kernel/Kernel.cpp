/*
 * Starts, runs and stops the one simulated kernel and ties its parts together. Create claims the
 * process-wide pointer and then builds the parts that need the Kernel itself, and the destructor
 * takes things down in a fixed order. Loading makes an Image and its driver object and calls the
 * entry; unloading lets work come to rest, reports leftovers and then reclaims them. Advance moves
 * the clock from one due entry to the next, draining DPCs in between. Signal works under the lock
 * of one wait bucket, while images, waiter counts, held processes and locked pages each have their
 * own mutex.
 */
#include "platform/kernel/Kernel.h"

#include "platform/kernel/MachineRegistry.h"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/DpcEngine.h"
#include "platform/kernel/FaultInjector.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/IoInternal.h"
#include "platform/kernel/IrpTracker.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/PoolAllocator.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/TimerService.h"
#include "platform/kernel/Timers.h"
#include "platform/kernel/UserMappings.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/Verifier.h"
#include "platform/kernel/WaitHub.h"
#include "platform/kernel/WorkerPool.h"
#include "platform/text/Unicode.h"

namespace ksim {
namespace {

std::atomic<Kernel*> g_current{nullptr};

NtStatus InvalidDeviceRequest(DeviceObject*, Irp* irp) {
  irp->io_status.status = status::kInvalidDeviceRequest;
  irp->io_status.information = 0;
  // The result is stored before this call, and the constant is returned instead of reading irp
  // again, because completion may end the request's life.
  io::CompleteRequest(irp, kIoNoIncrement);
  return status::kInvalidDeviceRequest;
}

}  // namespace

const char* HoldingName(Holding holding) {
  switch (holding) {
    case Holding::kIrp: return "IRPs";
    case Holding::kMdl: return "MDLs";
    case Holding::kThread: return "system threads";
    case Holding::kWorkItem: return "work items";
    case Holding::kHandle: return "handles";
    case Holding::kLink: return "symbolic links";
    case Holding::kDevice: return "device objects";
    case Holding::kMapping: return "user mappings";
    // kCount is the bound of the loop in UnloadImage, not a kind of holding, so it falls through
    // to the "?" below.
    case Holding::kCount: break;
  }
  return "?";
}

// A null image charges nothing, so callers need no check of their own. UnloadImage reads the
// totals through Count and reports those that are not zero.
void Charge(Image* image, Holding holding, int delta) {
  if (image) image->Add(holding, delta);
}

// Owns each Image from CreateImage until UnloadImage erases its entry. The pointers handed out are
// borrowed: the mutex covers the map and next_id, not the use of an Image after the lookup.
struct Kernel::Images {
  std::mutex mutex;
  uint32_t next_id = 1;
  std::map<uint32_t, std::unique_ptr<Image>> by_id;
};

std::unique_ptr<Kernel> Kernel::Create(const Options& options) {
  Kernel* expected = nullptr;
  std::unique_ptr<Kernel> kernel(new Kernel(options));
  // The exchange succeeds only while g_current is null, so a second Kernel is refused and
  // destroyed on return. The four parts below are still null in that destructor.
  if (!g_current.compare_exchange_strong(expected, kernel.get())) return nullptr;
  kernel->dpcs_ = std::make_unique<DpcEngine>(kernel.get(), options.processors);
  kernel->timers_ = std::make_unique<TimerService>(kernel.get());
  kernel->interfaces_ = std::make_unique<DeviceInterfaces>(kernel.get());
  kernel->pnp_ = std::make_unique<PnpManager>(kernel.get());
  return kernel;
}

Kernel* Kernel::Current() { return g_current.load(); }

Kernel::Kernel(const Options& options)
    : options_(options),
      clock_(Clock::Create(options.clock)),
      waits_(std::make_unique<WaitHub>()),
      pool_(std::make_unique<PoolAllocator>()),
      objects_(std::make_unique<ObjectManager>()),
      irps_(std::make_unique<IrpTracker>()),
      system_process_(std::make_shared<Process>("System", false)),
      faults_(std::make_unique<FaultInjector>()),
      mappings_(std::make_unique<UserMappings>(&pool_->arena())),
      workers_(std::make_unique<WorkerPool>()),
      registry_(MachineRegistry::Create()),
      images_(std::make_unique<Images>()) {}

Kernel::~Kernel() {
  pnp_.reset();
  if (workers_) {
    std::chrono::milliseconds grace(options_.thread_grace_ms);
    if (int left = workers_->JoinThreads(grace)) {
      verifier::Report(Check::kLeak, "%d system thread(s) still running when the kernel stopped",
                       left);
    }
  }
  // Timers go before the DPC engine, because an expiring timer can queue a DPC.
  timers_.reset();
  dpcs_.reset();
  workers_.reset();
  // Clears the pointer only if it names this Kernel. One that Create refused is destroyed too, and
  // must leave the running Kernel current.
  Kernel* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

// Steps through the due times instead of jumping to the target, so that code run for an entry sees
// the time it was due. With entries due in 3 ms and 10 ms, Advance(10) sets the clock to the
// first, expires it and drains the DPCs, then does the same for the second, since only a due time
// past the target ends the loop. NextDue is asked afresh each round, so a timer set by one of
// those DPCs is taken in its turn.
void Kernel::Advance(int64_t ms) {
  int64_t target = clock_->Now() + ms * kTicksPerMs;
  for (;;) {
    int64_t next = timers_->NextDue();
    if (next > target) break;
    clock_->Set(next);
    timers_->ExpireNext(next);
    dpcs_->Drain();
  }
  // The last entry may be due before the target, so the rest of the span is covered here. Waiters
  // are notified afterwards, so that a woken thread reads the final time.
  clock_->Set(target);
  waits_->NotifyAll();
  // A work item or PnP request blocked in a wait does not hold the clock up.
  Quiesce(true);
}

// Unlike the end of Advance, this also waits for jobs that are blocked. A job whose wait ends only
// when the clock moves keeps Flush from returning until another thread moves it.
void Kernel::Flush() { Quiesce(false); }

void Kernel::Quiesce(bool blocked_work_may_wait) {
  // A DPC may queue a work item and a work item a DPC: repeat until both rest.
  for (int round = 0; round < 4; ++round) {
    // A DPC queued by a work item in the first round is run by this drain in the second.
    dpcs_->Drain();
    if (blocked_work_may_wait) {
      workers_->Settle();
      // pnp_ is null until the last step of Create and again from the first step of the
      // destructor, hence the test.
      if (pnp_) pnp_->Settle();
    } else {
      workers_->Drain();
      if (pnp_) pnp_->Flush();
    }
  }
}

bool Kernel::WaitForTimedWaiters(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(timed_waiters_mutex_);
  // The result is the condition's value when waiting ends, so a time-out gives false unless the
  // count has been reached by then.
  return timed_waiters_changed_.wait_for(lock, timeout,
                                         [this, count] { return timed_waiters_ >= count; });
}

bool Kernel::WaitForBlockedWaiters(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(timed_waiters_mutex_);
  return timed_waiters_changed_.wait_for(lock, timeout,
                                         [this, count] { return blocked_waiters_ >= count; });
}

bool Kernel::WaitForThreadAsleep(std::thread::id thread, std::chrono::milliseconds timeout) {
  return waits_->WaitUntilAsleep(thread, timeout);
}

// Called in pairs, +1 and -1 with the same `timed`, or the counts drift. A timed wait counts in
// both totals. The job queue is told as well, so that Settle does not wait for a worker that is
// itself waiting; its own lock is taken only after this one is released.
void Kernel::NoteBlockedWaiter(bool timed, int delta) {
  {
    std::lock_guard<std::mutex> lock(timed_waiters_mutex_);
    if (timed) timed_waiters_ += delta;
    blocked_waiters_ += delta;
  }
  timed_waiters_changed_.notify_all();
  JobQueue::NoteBlocked(delta);
}

Image* Kernel::CreateImage(const std::string& name) {
  std::lock_guard<std::mutex> lock(images_->mutex);
  uint32_t id = images_->next_id++;
  auto image = std::make_unique<Image>(id, name);
  Image* result = image.get();
  images_->by_id[id] = std::move(image);
  return result;
}

Image* Kernel::FindImage(uint32_t id) {
  std::lock_guard<std::mutex> lock(images_->mutex);
  auto it = images_->by_id.find(id);
  return it == images_->by_id.end() ? nullptr : it->second.get();
}

Image* Kernel::LoadDriver(const std::string& service, DriverInitialize entry, NtStatus* status) {
  return LoadDriver(service, entry, status, nullptr);
}

// `prepare` runs on the new Image before the driver object exists and before the entry is called,
// so whatever a failed load needs for unloading is already in place.
Image* Kernel::LoadDriver(const std::string& service, DriverInitialize entry, NtStatus* status,
                          const std::function<void(Image*)>& prepare) {
  Image* image = CreateImage(service);
  if (prepare) prepare(image);
  std::u16string name = u"\\Driver\\" + platform::text::Utf8ToUtf16(service);
  std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                       platform::text::Utf8ToUtf16(service);
  // Sizes in bytes with the terminator. A service "abc" gives a name of 11 characters: name_bytes
  // is 24, and the UnicodeString below gets length 22 and maximum length 24.
  size_t name_bytes = (name.size() + 1) * sizeof(Wchar);
  size_t key_bytes = (key.size() + 1) * sizeof(Wchar);
  // One allocation holds the driver object, its extension and both strings, in that order, so the
  // strings live as long as the driver object and need no freeing of their own.
  auto* driver = static_cast<DriverObject*>(objects_->Create(
      ObjectKind::kDriver, sizeof(DriverObject) + sizeof(DriverExtension) + name_bytes + key_bytes,
      nullptr));
  auto* extension = reinterpret_cast<DriverExtension*>(driver + 1);
  auto* name_buffer = reinterpret_cast<Wchar*>(extension + 1);
  auto* key_buffer = name_buffer + name.size() + 1;
  std::copy(name.begin(), name.end(), name_buffer);
  std::copy(key.begin(), key.end(), key_buffer);
  driver->type = 4;
  driver->size = sizeof(DriverObject);
  driver->driver_extension = extension;
  extension->driver_object = driver;
  driver->driver_name = UnicodeString{static_cast<uint16_t>(name.size() * 2),
                                      static_cast<uint16_t>(name_bytes), name_buffer};
  UnicodeString registry_path{static_cast<uint16_t>(key.size() * 2),
                              static_cast<uint16_t>(key_bytes), key_buffer};
  extension->service_key_name = registry_path;
  // Each slot gets a handler before the entry runs, so a request for a function the driver does
  // not set is completed with an error instead of calling through null.
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &InvalidDeviceRequest;
  driver->internal.image = image;
  image->set_driver(driver);
  objects_->InsertName(name, driver);
  NtStatus result;
  {
    DriverCall call(image, kPassiveLevel, system_process_.get(), "driver entry");
    result = entry(driver, &registry_path);
  }
  if (status) *status = result;
  if (!NtSuccess(result)) {
    // An entry that failed may have set an unload routine already; clearing it makes UnloadImage
    // skip that call and only report and reclaim.
    driver->driver_unload = nullptr;
    UnloadImage(image);
    return nullptr;
  }
  return image;
}

Image* Kernel::LoadImageFile(const std::string& path, const std::string& service,
                             NtStatus* status) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    if (status) *status = status::kObjectNameNotFound;
    return nullptr;
  }
  auto entry = reinterpret_cast<DriverInitialize>(dlsym(module, "KsimDriverEntry"));
  if (!entry) {
    // No Image owns the module yet, so it is closed here; after LoadDriver has been called,
    // UnloadImage does that.
    dlclose(module);
    if (status) *status = status::kInvalidParameter;
    return nullptr;
  }
  // The image must know its module before the entry runs: a failing entry
  // unloads it again.
  Image* image = LoadDriver(service, entry, status, [module, &path](Image* loading) {
    loading->set_module(module, path);
  });
  return image;
}

// The pointer is dead on return, because the last step destroys the Image. The order matters: run
// the unload routine, let queued work finish, count what is left, reclaim it, and only then unmap
// the code.
void Kernel::UnloadImage(Image* image) {
  DriverObject* driver = image->driver();
  if (driver && driver->driver_unload) {
    DriverCall call(image, kPassiveLevel, system_process_.get(), "unload routine");
    driver->driver_unload(driver);
  }
  // Work that is still queued may call into the image and give holdings back, so it has to finish
  // before anything is counted.
  Flush();
  // A system thread is charged until its routine has returned; give one
  // that is just leaving a moment before calling it a leak.
  for (int i = 0; i < options_.thread_grace_ms && image->Count(Holding::kThread) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A reference into the Image, usable in the reports below because the Image is erased last.
  const std::string& name = image->name();
  for (const PoolAllocator::Holding& holding : pool_->Holdings(image)) {
    verifier::Report(Check::kLeak, "image %s unloaded holding pool tag %s: %zu block(s), %zu bytes",
                     name.c_str(), TagText(holding.tag).c_str(), holding.blocks, holding.bytes);
  }
  if (int timers = timers_->CountFor(image->id())) {
    verifier::Report(Check::kLeak, "image %s unloaded with %d waiting timer(s)", name.c_str(),
                     timers);
  }
  for (int i = 0; i < static_cast<int>(Holding::kCount); ++i) {
    auto holding = static_cast<Holding>(i);
    if (int count = image->Count(holding)) {
      verifier::Report(Check::kLeak, "image %s unloaded holding %d %s", name.c_str(), count,
                       HoldingName(holding));
    }
  }
  // Reported: now take back what can be taken, timers before the pool that
  // may hold them.
  timers_->CancelFor(image->id());
  internal::ReclaimIrps(image);
  objects_->RemoveLinksOf(image);
  mappings_->ReleaseAll(image);
  for (void* body : objects_->kernel_handles().RemoveAllOf(image)) objects_->Dereference(body);
  if (driver) internal::ReclaimDevices(driver);
  pool_->ReleaseAll(image);
  if (driver) {
    // The name is read from the driver object's own allocation, so it is removed before the
    // reference is dropped.
    objects_->RemoveName(ToU16(&driver->driver_name));
    objects_->Dereference(driver);
  }
  if (void* module = image->module()) {
    dlclose(module);
    // Nothing may keep the image mapped (unique symbols, a thread in it).
    if (void* still = dlopen(image->path().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(still);
      verifier::Report(Check::kLeak, "image %s is still mapped after unloading", name.c_str());
    }
  }
  std::lock_guard<std::mutex> lock(images_->mutex);
  images_->by_id.erase(image->id());
}

std::shared_ptr<UserProcess> Kernel::NewUserProcess(const std::string& name) {
  return UserProcess::Create(this, name);
}

void Kernel::SetRegistry(std::shared_ptr<RegistryBackend> registry) {
  // The old backend is released here unless it is shared elsewhere, so a pointer obtained earlier
  // from registry() must not be used after the change.
  registry_ = std::move(registry);
}

RegistryBackend* Kernel::registry() const { return registry_.get(); }

// The type is read before the exchange, because the header of a notification event may be gone
// once its signal is visible. `wakes` is declared before the lock and is therefore destroyed after
// the mutex is released; keep that order.
int32_t Kernel::Signal(DispatcherHeader* header, int32_t state) {
  // A synchronization event is taken by one wait: one thread is enough, and
  // none while a thread looks at the event, which takes the signal or
  // passes it on (WaitForSingleObject): waking a sleeper as well would
  // cost a system call and a thread that finds nothing.
  const bool one = header->type == DispatcherType::kSynchronizationEvent;
  WaitHub::Bucket& bucket = waits_->For(header);
  WaitHub::Wakes wakes;
  std::lock_guard<std::mutex> lock(bucket.mutex);
  int32_t previous = __atomic_exchange_n(&header->signal_state, state, __ATOMIC_SEQ_CST);
  // From here on a looker of a notification event may have taken the
  // signal and freed the event (one on its stack): only a synchronization
  // event's looker waits for this lock before it goes on, so only its
  // header is read again.
  if (one && __atomic_load_n(&header->spinning, __ATOMIC_SEQ_CST) != 0) return previous;
  bucket.Wake(header, one, wakes);
  return previous;
}

// The range is half open: `end` is the first byte past the block. Each DefuseIn loop reports one
// timer or DPC per pass and runs until no more are found, so a block holding three waiting timers
// gives three reports.
void Kernel::CheckFreedRange(void* block, size_t size, uint32_t tag) {
  const void* end = static_cast<uint8_t*>(block) + size;
  const Timer* timer = nullptr;
  while (timers_->DefuseIn(block, end, &timer)) {
    verifier::Report(Check::kPoolFreeLive, "pool block %p (tag %s) freed holding a waiting timer %p",
                     block, TagText(tag).c_str(), (const void*)timer);
  }
  const Dpc* dpc = nullptr;
  while (dpcs_->DefuseIn(block, end, &dpc)) {
    verifier::Report(Check::kPoolFreeLive, "pool block %p (tag %s) freed holding a queued DPC %p",
                     block, TagText(tag).c_str(), (const void*)dpc);
  }
  std::string process;
  if (mappings_->MappedIn(block, end, &process)) {
    verifier::Report(Check::kPoolFreeLive,
                     "pool block %p (tag %s) freed while it is mapped into process %s", block,
                     TagText(tag).c_str(), process.c_str());
  }
  if (LockedPagesIn(block, end)) {
    verifier::Report(Check::kPoolFreeLive, "pool block %p (tag %s) freed while its pages are locked",
                     block, TagText(tag).c_str());
  }
}

void Kernel::HoldProcess(Process* process) {
  std::lock_guard<std::mutex> lock(held_processes_mutex_);
  // Each hold adds an entry with its own shared reference, so a process held twice needs two
  // releases. shared_from_this requires that a shared_ptr already owns the process.
  held_processes_.emplace(process, process->shared_from_this());
}

void Kernel::ReleaseProcess(Process* process) {
  std::lock_guard<std::mutex> lock(held_processes_mutex_);
  auto it = held_processes_.find(process);
  if (it == held_processes_.end()) {
    verifier::Report(Check::kObject, "dereferencing process %p, which holds no reference",
                     (void*)process);
    return;
  }
  held_processes_.erase(it);
}

void Kernel::LockPages(const void* begin, size_t length) {
  std::lock_guard<std::mutex> lock(locked_mutex_);
  // The same start address may be locked more than once; each lock adds an entry and each
  // UnlockPages removes one. Unlocking an address with no entry does nothing.
  locked_pages_.emplace(reinterpret_cast<uintptr_t>(begin), length);
}

void Kernel::UnlockPages(const void* begin) {
  std::lock_guard<std::mutex> lock(locked_mutex_);
  auto it = locked_pages_.find(reinterpret_cast<uintptr_t>(begin));
  if (it != locked_pages_.end()) locked_pages_.erase(it);
}

bool Kernel::LockedPagesIn(const void* begin, const void* end) {
  std::lock_guard<std::mutex> lock(locked_mutex_);
  // Finds the lowest locked start at or after `begin`. Keys are sorted, so if that one is not
  // below `end`, no later one is: for 0x1000 to 0x1100, a start at 0x10FF counts and one at 0x1100
  // does not.
  auto it = locked_pages_.lower_bound(reinterpret_cast<uintptr_t>(begin));
  return it != locked_pages_.end() && it->first < reinterpret_cast<uintptr_t>(end);
}

namespace io {

NtStatus GetDeviceProperty(DeviceObject* device, int32_t property, uint32_t length, void* buffer,
                           uint32_t* result_length) {
  return Kernel::Current()->pnp().GetProperty(device, property, length, buffer, result_length);
}

// The relation type is ignored: any value leads to the same call. Like the function above, this
// needs a current Kernel.
void InvalidateDeviceRelations(DeviceObject* pdo, uint32_t) {
  Kernel::Current()->pnp().InvalidateRelations(pdo);
}

}  // namespace io
}  // namespace ksim

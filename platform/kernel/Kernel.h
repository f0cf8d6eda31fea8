#pragma once

// The kernel stand-in. One Kernel runs per process at a time (drivers call
// free functions, which find it through Kernel::Current()): in-process for
// tests, or inside the kernel-host process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/Clock.h"
#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace ksim {

struct DispatcherHeader;
class DeviceInterfaces;
class DpcEngine;
class FaultInjector;
class Image;
class IrpTracker;
class ObjectManager;
class PnpManager;
class PoolAllocator;
class Process;
class RegistryBackend;
class TimerService;
class UserMappings;
class UserProcess;
class WaitHub;
class WorkerPool;

class Kernel {
 public:
  struct Options {
    Clock::Kind clock = Clock::Kind::kManual;
    int processors = 2;  // threads that run DPCs
    uint32_t os_major = 10;
    uint32_t os_minor = 0;
    uint32_t os_build = 19041;
    // How long unloading an image and stopping the kernel wait for system
    // threads to end before they are reported.
    int thread_grace_ms = 2000;
  };

  // Fails (null) while another Kernel exists.
  static std::unique_ptr<Kernel> Create(const Options& options);
  static Kernel* Current();

  // Stops the processor, timer and worker threads. Images should be
  // unloaded first; whatever they still hold is not reported here.
  ~Kernel();

  // Manual clock: moves time forward, expiring timers and the time-outs of
  // waits in due order, running the DPCs a timer queues before the next
  // entry is looked at.
  void Advance(int64_t ms);
  // Returns when no DPC and no work item is queued or running.
  void Flush();
  // Tests: waits (real time, up to `timeout`) until at least `count` threads
  // are blocked in waits with a time-out, so that advancing the manual clock
  // reaches them.
  bool WaitForTimedWaiters(int count, std::chrono::milliseconds timeout);
  // The same for every blocked waiter, with or without a time-out.
  bool WaitForBlockedWaiters(int count, std::chrono::milliseconds timeout);
  // Tests: waits until `thread` sleeps in a wait that nothing has woken: it
  // has not gone on, and will not before its object is signalled or the
  // clock moves (a test's proof that a call is still waiting). False when
  // it does not within `timeout`.
  bool WaitForThreadAsleep(std::thread::id thread, std::chrono::milliseconds timeout);
  // Bookkeeping of ke::WaitForSingleObject.
  void NoteBlockedWaiter(bool timed, int delta);

  // Loads a driver image whose entry is linked into this program: makes the
  // driver object "\Driver\<service>" and calls the entry at PASSIVE_LEVEL.
  // On failure the image is unloaded again and null returned.
  Image* LoadDriver(const std::string& service, DriverInitialize entry, NtStatus* status);
  // Loads a driver image file (an ELF shared object exporting
  // `extern "C" NtStatus KsimDriverEntry(DriverObject*, const UnicodeString*)`)
  // with dlopen; unloading closes it and checks that it is really gone.
  Image* LoadImageFile(const std::string& path, const std::string& service, NtStatus* status);
  // An image for code that runs outside any driver object (framework tests).
  Image* CreateImage(const std::string& name);
  // Calls the unload routine (if any), reports everything the image still
  // holds (pool by tag, IRPs, MDLs, threads, timers, work items, handles,
  // links, devices) and frees it.
  void UnloadImage(Image* image);

  std::shared_ptr<UserProcess> NewUserProcess(const std::string& name);

  // The registry calls (zw::) go to this backend: the machine's registry
  // unless replaced; with none, opening a key fails with kObjectNameNotFound.
  void SetRegistry(std::shared_ptr<RegistryBackend> registry);
  RegistryBackend* registry() const;

  const Options& options() const { return options_; }
  Clock& clock() { return *clock_; }
  WaitHub& waits() { return *waits_; }
  PoolAllocator& pool() { return *pool_; }
  DpcEngine& dpcs() { return *dpcs_; }
  TimerService& timers() { return *timers_; }
  WorkerPool& workers() { return *workers_; }
  ObjectManager& objects() { return *objects_; }
  IrpTracker& irps() { return *irps_; }
  PnpManager& pnp() { return *pnp_; }
  DeviceInterfaces& interfaces() { return *interfaces_; }
  // Guards every driver's list of device objects.
  std::mutex& device_lists() { return device_lists_; }
  Process* SystemProcess() { return system_process_.get(); }
  FaultInjector& faults() { return *faults_; }
  UserMappings& mappings() { return *mappings_; }
  // References on processes that drivers hold (ps::ReferenceProcess).
  void HoldProcess(Process* process);
  void ReleaseProcess(Process* process);
  Image* FindImage(uint32_t id);

  // Sets a dispatcher object's state and wakes its waiters; returns the
  // previous state.
  int32_t Signal(DispatcherHeader* header, int32_t state);
  // Called when pool is freed: reports (and defuses) timers, queued DPCs
  // and locked pages inside the block.
  void CheckFreedRange(void* block, size_t size, uint32_t tag);
  // Pages locked by ProbeAndLockPages, so that freeing them is caught.
  void LockPages(const void* begin, size_t length);
  void UnlockPages(const void* begin);

 private:
  explicit Kernel(const Options& options);
  Image* LoadDriver(const std::string& service, DriverInitialize entry, NtStatus* status,
                    const std::function<void(Image*)>& prepare);
  bool LockedPagesIn(const void* begin, const void* end);
  // Until DPCs, work items (but those blocked in a wait, when allowed) and
  // the PnP thread rest.
  void Quiesce(bool blocked_work_may_wait);

  Options options_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<WaitHub> waits_;
  std::unique_ptr<PoolAllocator> pool_;
  std::unique_ptr<ObjectManager> objects_;
  std::unique_ptr<IrpTracker> irps_;
  std::mutex device_lists_;
  std::shared_ptr<Process> system_process_;
  std::unique_ptr<FaultInjector> faults_;
  std::unique_ptr<UserMappings> mappings_;
  std::mutex held_processes_mutex_;
  std::multimap<Process*, std::shared_ptr<Process>> held_processes_;
  std::unique_ptr<DpcEngine> dpcs_;
  std::unique_ptr<TimerService> timers_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<DeviceInterfaces> interfaces_;
  std::unique_ptr<PnpManager> pnp_;
  std::shared_ptr<RegistryBackend> registry_;
  struct Images;
  std::unique_ptr<Images> images_;
  std::mutex timed_waiters_mutex_;
  std::condition_variable timed_waiters_changed_;
  int timed_waiters_ = 0;
  int blocked_waiters_ = 0;
  std::mutex locked_mutex_;
  std::multimap<uintptr_t, size_t> locked_pages_;
};

}  // namespace ksim

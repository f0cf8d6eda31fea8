#pragma once

// Runs a Kernel inside the test process on a temporary machine root, with
// the manual clock by default (waits, delays and timers move only on
// Advance). Verifier reports are collected: a test takes the ones it
// expects with TakeReports(); any report left at TearDown fails the test.
// TearDown also kills the user processes and unloads every image, so a
// leak is reported (and fails the test) there.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/UserProcess.h"
#include "platform/kernel/Verifier.h"
#include "testing/ScopedMachineRoot.h"

namespace ksim {
namespace testing {

// How long a test waits for a kernel thread or a waiter; it only bounds a
// test that fails, so it is generous.
inline constexpr auto kGenerous = std::chrono::seconds(20);

// The entry of a driver image that only has to exist.
inline NtStatus EmptyEntry(DriverObject*, const UnicodeString*) { return status::kSuccess; }

class KernelFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual Kernel::Options KernelOptions() { return Kernel::Options{}; }
  // The default options with another system version.
  static Kernel::Options OptionsOfVersion(uint32_t major, uint32_t minor) {
    Kernel::Options options;
    options.os_major = major;
    options.os_minor = minor;
    return options;
  }
  // A REG_SZ value by its key's kernel name, or "(none)" (PASSIVE_LEVEL,
  // as code of a test image).
  static std::u16string ReadRegistryText(const std::u16string& key_name, const char16_t* value_name);

  Kernel& kernel() { return *kernel_; }
  void Advance(int64_t ms) { kernel_->Advance(ms); }
  // Advances once `waiters` threads are blocked in timed waits (fails the
  // test if they never get there).
  void AdvanceWhenWaiting(int waiters, int64_t ms);

  // Reports filed so far (they count as expected once taken).
  std::vector<Report> TakeReports();
  static std::vector<Check> ChecksOf(const std::vector<Report>& reports);

  // Loads a driver linked into the test; fails the test when its entry fails.
  Image* LoadDriver(const std::string& service, DriverInitialize entry);
  // Loads a driver image file with the kernel's loader.
  Image* LoadImageFile(const std::string& path, const std::string& service);
  // Unloads now (the ledger check runs here rather than at TearDown).
  void UnloadDriver(Image* image);
  // Makes the test thread run as code of a fresh image at PASSIVE_LEVEL, so
  // that what it allocates is charged to (and checked at the end for) it.
  Image* EnterTestImage(const std::string& name);

  std::shared_ptr<UserProcess> NewUserProcess(const std::string& name);

  // Drivers that sleep while they are removed and unloaded: TearDown then
  // advances the manual clock whenever a thread waits with a time-out.
  void MoveClockDuringTearDown() { move_clock_ = true; }

 private:
  std::unique_ptr<Kernel> kernel_;
  std::mutex reports_mutex_;
  std::vector<Report> reports_;
  std::vector<Image*> images_;
  Image* test_image_ = nullptr;
  std::vector<std::shared_ptr<UserProcess>> processes_;
  velmora::test::ScopedMachineRoot machine_;
  bool move_clock_ = false;
};

}  // namespace testing
}  // namespace ksim

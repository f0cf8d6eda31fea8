/*
 * Gives each test its own kernel and takes it down in a fixed order: processes, devices, images,
 * then the kernel itself. Verifier reports come in through a handler and gather in a list under a
 * mutex; tests drain the list, and what remains once the kernel is gone becomes a failure.
 * Teardown works from the lists of images and processes, so whatever is unloaded earlier has to
 * leave its list.
 */
#include "platform/kernel/testing/KernelFixture.h"

#include <atomic>
#include <cstddef>
#include <thread>

#include "platform/kernel/DeviceKeys.h"
#include "platform/kernel/Image.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/ThreadContext.h"

namespace ksim {
namespace testing {

void KernelFixture::SetUp() {
  // Installed before the kernel exists, so that reports made during its creation are collected
  // too.
  verifier::SetHandler([this](const Report& report) {
    std::lock_guard<std::mutex> lock(reports_mutex_);
    reports_.push_back(report);
  });
  kernel_ = Kernel::Create(KernelOptions());
  ASSERT_NE(kernel_, nullptr) << "another kernel is still running";
}

void KernelFixture::TearDown() {
  std::atomic<bool> torn_down{false};
  std::thread clock;
  if (kernel_ && move_clock_) {
    clock = std::thread([this, &torn_down] {
      while (!torn_down) {
        // The short time-out lets the loop notice torn_down within about 10 ms when no thread is
        // waiting.
        if (kernel_->WaitForTimedWaiters(1, std::chrono::milliseconds(10))) kernel_->Advance(100);
      }
    });
  }
  if (kernel_) {
    for (auto& process : processes_) process->Kill();
    kernel_->pnp().RemoveAll();
    kernel_->Flush();
    processes_.clear();
    if (test_image_) {
      thread::SetImage(nullptr);
      kernel_->UnloadImage(test_image_);
    }
    // Reverse load order: an image that builds on an earlier one goes before it.
    for (auto it = images_.rbegin(); it != images_.rend(); ++it) kernel_->UnloadImage(*it);
    images_.clear();
  }
  torn_down = true;
  // The clock thread uses kernel_, so it has to end before the reset.
  if (clock.joinable()) clock.join();
  // Stopping the kernel reports the system threads still running.
  kernel_.reset();
  for (const Report& report : TakeReports()) {
    ADD_FAILURE() << "verifier [" << CheckName(report.check) << "]: " << report.text;
  }
  // The handler captures this fixture and must not outlive it.
  verifier::SetHandler(nullptr);
  thread::SetIrql(kPassiveLevel);
  thread::SetProcess(nullptr);
}

void KernelFixture::AdvanceWhenWaiting(int waiters, int64_t ms) {
  EXPECT_TRUE(kernel_->WaitForTimedWaiters(waiters, std::chrono::seconds(20)))
      << waiters << " timed waiter(s) expected";
  kernel_->Advance(ms);
}

std::vector<Report> KernelFixture::TakeReports() {
  std::lock_guard<std::mutex> lock(reports_mutex_);
  std::vector<Report> taken;
  taken.swap(reports_);
  return taken;
}

std::vector<Check> KernelFixture::ChecksOf(const std::vector<Report>& reports) {
  std::vector<Check> checks;
  for (const Report& report : reports) checks.push_back(report.check);
  return checks;
}

Image* KernelFixture::LoadDriver(const std::string& service, DriverInitialize entry) {
  NtStatus status = status::kSuccess;
  Image* image = kernel_->LoadDriver(service, entry, &status);
  EXPECT_NE(image, nullptr) << service << " entry failed: 0x" << std::hex << ToU32(status);
  if (image) images_.push_back(image);
  return image;
}

Image* KernelFixture::LoadImageFile(const std::string& path, const std::string& service) {
  NtStatus status = status::kSuccess;
  Image* image = kernel_->LoadImageFile(path, service, &status);
  EXPECT_NE(image, nullptr) << path << ": 0x" << std::hex << ToU32(status);
  if (image) images_.push_back(image);
  return image;
}

void KernelFixture::UnloadDriver(Image* image) {
  // Forgotten first, or TearDown would unload the same image a second time.
  std::erase(images_, image);
  kernel_->UnloadImage(image);
}

// The image stays out of images_; TearDown detaches the thread from it and unloads it ahead of the
// drivers.
Image* KernelFixture::EnterTestImage(const std::string& name) {
  test_image_ = kernel_->CreateImage(name);
  thread::SetImage(test_image_);
  thread::SetIrql(kPassiveLevel);
  thread::SetProcess(kernel_->SystemProcess());
  return test_image_;
}

std::shared_ptr<UserProcess> KernelFixture::NewUserProcess(const std::string& name) {
  auto process = kernel_->NewUserProcess(name);
  processes_.push_back(process);
  return process;
}

std::u16string KernelFixture::ReadRegistryText(const std::u16string& key_name,
                                               const char16_t* value_name) {
  // A value that exists but is empty also reads as "(none)".
  std::u16string text = device_keys::ReadText(key_name, value_name);
  return text.empty() ? u"(none)" : text;
}

}  // namespace testing
}  // namespace ksim

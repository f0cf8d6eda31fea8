/*
 * Links Win32 calls to a user process of the fixture's kernel, and unlinks them before that kernel
 * goes down.
 */
#include "platform/kernel/testing/ServiceKernelFixture.h"

#include <memory>

#include "platform/kernel/InProcessLink.h"
#include "platform/win32/KernelLink.h"

namespace ksim {
namespace testing {

Kernel::Options ServiceKernelFixture::KernelOptions() {
  Kernel::Options options;
  options.clock = Clock::Kind::kReal;
  return options;
}

void ServiceKernelFixture::SetUp() {
  KernelFixture::SetUp();
  LoadDrivers();
  // A fatal failure in LoadDrivers returns only from there, so it is checked before linking.
  if (HasFatalFailure()) return;
  platform::win32::InstallKernelLink(std::make_shared<InProcessLink>(NewUserProcess("service")));
}

void ServiceKernelFixture::TearDown() {
  platform::win32::InstallKernelLink(nullptr);
  KernelFixture::TearDown();
}

}  // namespace testing
}  // namespace ksim

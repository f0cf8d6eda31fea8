#pragma once

// A kernel in the test process on the real clock, whose user process
// "service" the test's Win32 device and event calls reach: the service's
// code runs unchanged against drivers loaded here. Drivers load in
// LoadDrivers, before the calls are linked to the kernel.

#include "platform/kernel/testing/KernelFixture.h"

namespace ksim {
namespace testing {

class ServiceKernelFixture : public KernelFixture {
 protected:
  Kernel::Options KernelOptions() override;
  void SetUp() override;
  void TearDown() override;
  virtual void LoadDrivers() {}
};

}  // namespace testing
}  // namespace ksim

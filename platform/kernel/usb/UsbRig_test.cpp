// The simulated USB stack of the script tool and the benchmarks, started
// again and again on one machine root: a device keeps its driver key from
// one start of the machine to the next, as on a real machine, so the class
// keys do not pile up (each start would otherwise add one per device, and
// every later start would look through them all).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/DeviceKeys.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/usb/Models.h"
#include "platform/kernel/usb/UsbRig.h"
#include "platform/registry/Registry.h"
#include "testing/ScopedMachineRoot.h"

namespace ksim::usbsim {
namespace {

// Every "{class}\NNNN" driver key of the machine.
std::vector<std::u16string> DriverKeys() {
  namespace registry = platform::registry;
  registry::Key classes;
  std::vector<std::u16string> keys;
  if (registry::Key::Open(registry::Hive::kLocalMachine, device_keys::kClassKey, registry::KEY_READ, classes) !=
      registry::ERROR_SUCCESS) {
    return keys;
  }
  registry::KeyTree tree;
  if (classes.ReadTree(tree, 2) != registry::ERROR_SUCCESS) return keys;
  for (const registry::KeyTree& one_class : tree.subkeys) {
    for (const registry::KeyTree& driver : one_class.subkeys) keys.push_back(one_class.name + u"\\" + driver.name);
  }
  return keys;
}

TEST(UsbRigTest, ADeviceKeepsItsDriverKeyAcrossStartsOfTheMachine) {
  velmora::test::ScopedMachineRoot machine;
  std::vector<std::vector<std::u16string>> after_each_start;
  for (int start = 0; start < 3; ++start) {
    Kernel::Options options;
    options.clock = Clock::Kind::kReal;
    std::unique_ptr<Kernel> kernel = Kernel::Create(options);
    ASSERT_NE(kernel, nullptr);
    std::unique_ptr<UsbRig> rig = UsbRig::Create(kernel.get(), std::make_shared<LoopbackModel>(u"RIG0001"));
    ASSERT_NE(rig, nullptr);
    rig.reset();
    kernel.reset();
    after_each_start.push_back(DriverKeys());
  }
  // The controller, its root hub and the dongle.
  EXPECT_EQ(after_each_start[0].size(), 3u);
  EXPECT_EQ(after_each_start[1], after_each_start[0]);
  EXPECT_EQ(after_each_start[2], after_each_start[0]);
}

}  // namespace
}  // namespace ksim::usbsim

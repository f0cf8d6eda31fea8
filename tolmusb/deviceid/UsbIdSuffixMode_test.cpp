/*
 * Checks that the suffix mode follows the machine setting at its first use and then stays fixed
 * for the process. Each case forks a child that changes the setting, uses the mode and reports
 * through its exit code.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/registry/Registry.h"
#include "testing/ScopedMachineRoot.h"
#include "tolmusb/deviceid/UsbDeviceId.h"

namespace tarvo::USB {
namespace {

using platform::registry::Hive;
using platform::registry::Key;

void SetSuffixSetting(uint32_t mode) {
  Key key;
  ASSERT_EQ(Key::Create(Hive::kLocalMachine, u"Software\\Nembris\\Velmora",
                        platform::registry::KEY_WRITE | platform::registry::KEY_WOW64_64KEY, key),
            platform::registry::ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(u"id_usb_suffix", mode), platform::registry::ERROR_SUCCESS);
}

// The mode is read once per process, so each case runs in a process of its
// own, on a machine of its own.
void ExpectModeOfFreshProcess(const char* what, bool set, uint32_t setting, IdSuffixMode expected) {
  SCOPED_TRACE(what);
  velmora::test::ScopedMachineRoot machine;
  // The child inherits the parent's memory, so the parent must not read the mode before this
  // point, or the child would start with it already fixed.
  const pid_t child = fork();
  if (child == 0) {
    if (set) SetSuffixSetting(setting);
    const bool first = CurrentIdSuffixMode() == expected;
    // In each case the new value selects a mode other than the expected one, so a second read
    // would show.
    SetSuffixSetting(setting == 2 ? 1 : 2);  // a later change waits for the next start
    LoadIdSuffixMode();
    const bool kept = CurrentIdSuffixMode() == expected;
    const bool id = MakeDeviceId(1, 2, 3, "", "USBPORT/1:1") == MakeDeviceId(expected, 1, 2, 3, "", "USBPORT/1:1");
    // _exit runs no destructors, so the child leaves the machine root to the parent.
    _exit(first && kept && id ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UsbIdSuffixMode, IsReadFromTheMachineSettingOncePerProcess) {
  ExpectModeOfFreshProcess("no setting", false, 0, IdSuffixMode::kSerial);
  ExpectModeOfFreshProcess("0", true, 0, IdSuffixMode::kSerial);
  ExpectModeOfFreshProcess("1", true, 1, IdSuffixMode::kSerialElseLocation);
  ExpectModeOfFreshProcess("2", true, 2, IdSuffixMode::kSerialAndLocation);
  ExpectModeOfFreshProcess("3", true, 3, IdSuffixMode::kSerial);
  ExpectModeOfFreshProcess("all ones", true, 0xFFFFFFFF, IdSuffixMode::kSerial);
}

}  // namespace
}  // namespace tarvo::USB

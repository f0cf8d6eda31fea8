// Paths as the machine's programs write them, as files of this host: what
// names the Windows folder lies under the machine root, and nothing leaves
// it.

#include "platform/machine/MachineRoot.h"

#include <gtest/gtest.h>

#include "testing/ScopedMachineRoot.h"

namespace {

// Runs each path through both functions, since they treat some differently. A relative System32
// path is accepted as below the Windows folder, yet its local form stays relative. A path with
// ".." after the Windows prefix gives none, while its local form falls back to the folder itself.
TEST(MachinePathsTest, TheWindowsFolderLiesUnderTheMachineRoot) {
  velmora::test::ScopedMachineRoot machine;
  struct Case {
    std::u16string path;
    std::optional<std::u16string> below;
    std::string local;
  } cases[] = {
      {u"C:\\Windows\\System32\\drivers\\x.sys", u"System32\\drivers\\x.sys", "/Windows/System32/drivers/x.sys"},
      {u"c:\\windows\\INF\\oem0.inf", u"INF\\oem0.inf", "/Windows/INF/oem0.inf"},
      {u"\\SystemRoot\\System32\\drivers\\x.sys", u"System32\\drivers\\x.sys", "/Windows/System32/drivers/x.sys"},
      {u"%SystemRoot%\\system32\\x.sys", u"system32\\x.sys", "/Windows/system32/x.sys"},
      {u"System32\\drivers\\x.sys", u"System32\\drivers\\x.sys", "System32/drivers/x.sys"},
      {u"C:\\Windows\\..\\x.sys", std::nullopt, "/Windows/"},
      {u"..\\..\\outside.sys", std::nullopt, "../../outside.sys"},
      {u"C:\\Windowsx\\x.sys", std::nullopt, "C:/Windowsx/x.sys"},
      {u"/tmp/product\\kesmet.sys", std::nullopt, "/tmp/product/kesmet.sys"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::BelowWindowsFolder(c.path), c.below);
    const std::string local = platform::LocalPath(c.path);
    // Expected values starting with /Windows are written without the machine root, which is
    // prepended here; the others, such as /tmp/product/kesmet.sys, are compared as they stand.
    EXPECT_EQ(local, c.local[0] == '/' && c.local.rfind("/Windows", 0) == 0 ? machine.path() + c.local : c.local);
  }
}

}  // namespace

// The boxes of programs without a window, kept in the machine's record:
// each as it was shown, whatever its text holds, and none on another machine.
#include "platform/system/MessageBox.h"

#include <gtest/gtest.h>

#include "testing/ScopedMachineRoot.h"

namespace platform::system {
namespace {

TEST(MessageBoxTest, EveryBoxIsKeptAsItWasShown) {
  velmora::test::ScopedMachineRoot machine;
  EXPECT_TRUE(ShownMessageBoxes().empty());
  const std::vector<ShownBox> boxes = {
      {u"Rigwell executable is corrupted\n(Error 42)", u"Error", kBoxOk | kBoxIconError},
      {u"tab\there, back\\slash\\n, CR\r end\\", u"Ça marche", kBoxOk},
      {u"", u"", 0x44},
  };
  for (const ShownBox& box : boxes) EXPECT_EQ(ShowMessageBox(box.text, box.caption, box.type), 1);
  EXPECT_EQ(ShownMessageBoxes(), boxes);

  velmora::test::ScopedMachineRoot other;
  EXPECT_TRUE(ShownMessageBoxes().empty()) << "another machine has its own desktop";
}

}  // namespace
}  // namespace platform::system

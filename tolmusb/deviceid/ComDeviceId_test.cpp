#include "tolmusb/deviceid/ComDeviceId.h"

#include <gtest/gtest.h>

namespace tarvo::COM {
namespace {

TEST(ComDeviceId, ParsesThePortNameOfComIdsOnly) {
  struct Case {
    const char* id;
    bool expected;
    const char* port;
  } kCases[] = {
      {"COM/COM7", true, "COM7"},
      {"COM/", false, ""},                 // a COM id without a word still empties the output
      {"COM/  COM3 extra", true, "COM3"},  // leading blanks skipped, first word only
      {"COM/COM7\tx", true, "COM7"},
      {"USB/VID_0529&PID_0001&REV_0325", false, "before"},  // another kind: untouched
      {"com/COM7", false, "before"},                        // the prefix is case-sensitive
      {"", false, "before"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    std::string port = "before";
    EXPECT_EQ(ParseDeviceId(c.id, port), c.expected);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ComDeviceId, LongPortNamesAreCutAt255) {
  std::string port;
  ASSERT_TRUE(ParseDeviceId(MakeDeviceId(std::string(300, 'p')), port));
  EXPECT_EQ(port, std::string(255, 'p'));
  ASSERT_TRUE(ParseDeviceId(MakeDeviceId("COM12"), port));
  EXPECT_EQ(port, "COM12");
  EXPECT_EQ(MakeDeviceId("COM12"), "COM/COM12");
}

}  // namespace
}  // namespace tarvo::COM

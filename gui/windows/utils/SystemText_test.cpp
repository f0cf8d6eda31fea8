#include "gui/windows/utils/SystemText.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/registry/Registry.h"
#include "platform/system/SystemInfo.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace reg = platform::registry;

TEST(SystemTextTest, VersionChecksFollowTheRecordedVersion) {
  velmora::test::ScopedMachineRoot machine;
  const struct {
    uint32_t major, minor;
    bool vista, post_vista;
  } cases[] = {{5, 1, false, false}, {6, 0, true, false}, {6, 1, true, true}, {10, 0, true, true}};
  for (const auto& c : cases) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::Hive::kLocalMachine, platform::system::kCurrentVersionPath, reg::KEY_ALL_ACCESS,
                               key),
              reg::ERROR_SUCCESS);
    key.SetDword(u"CurrentMajorVersionNumber", c.major);
    key.SetDword(u"CurrentMinorVersionNumber", c.minor);
    EXPECT_EQ(IsVistaOrLater(), c.vista) << c.major << "." << c.minor;
    EXPECT_EQ(IsPostVistaRelease(), c.post_vista) << c.major << "." << c.minor;
  }
}

TEST(SystemTextTest, DatesAndTimesInTheLocalZone) {
  // The process's zone is read on each conversion; this test owns it while
  // it runs and puts it back.
  const char* previous = getenv("TZ");
  const std::string saved = previous ? previous : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  DateTimeFields fields;
  ASSERT_TRUE(ToDateTimeFields(1700000000, fields));  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(fields.year, 2023);
  EXPECT_EQ(fields.month, 11);
  EXPECT_EQ(fields.day, 14);
  EXPECT_EQ(fields.hour, 22);
  EXPECT_EQ(fields.minute, 13);
  EXPECT_FALSE(ToDateTimeFields(-1, fields));
  EXPECT_EQ(FormatShortDate(fields), u"11/14/23");  // the "C" locale's short date
  EXPECT_EQ(FormatShortTime(fields), u"22:13");
  EXPECT_EQ(FormatShortTimeParts(7, 5), u"07:05");
  // A day the calendar does not have formats to nothing, as the system's
  // formatter refuses it.
  const struct {
    int year, month, day;
    const char16_t* text;
  } dates[] = {
      {2024, 2, 29, u"02/29/24"},  // a leap year
      {2000, 2, 29, u"02/29/00"},  // divisible by 400
      {2024, 2, 31, u""},
      {2023, 2, 29, u""},
      {2100, 2, 29, u""},          // divisible by 100 only
      {2023, 4, 31, u""},
      {2023, 13, 1, u""},
      {2023, 0, 1, u""},
      {2023, 1, 0, u""},
  };
  for (const auto& date : dates) {
    EXPECT_EQ(FormatShortDateParts(date.year, date.month, date.day), date.text)
        << date.year << "-" << date.month << "-" << date.day;
  }
  EXPECT_EQ(FormatShortTimeParts(24, 0), u"");
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace

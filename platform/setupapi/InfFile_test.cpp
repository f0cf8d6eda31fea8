// Reading the INF subset and choosing the model that serves a device.

#include "platform/setupapi/InfFile.h"

#include <gtest/gtest.h>

namespace platform::setupapi {
namespace {

const char kInf[] = R"([Version]
Signature="$Windows NT$"
Class=USB
ClassGuid={36FC9E60-C465-11CF-8056-444553540000} ; the USB class
Provider=%Vendor%

[Manufacturer]
%Vendor%=Models,NTamd64

[Models]
%Hub.Desc%=Hub_Install, root\nodrak

[Models.NTamd64]
%Hub.Desc%=Hub_Install, root\nodrak
%Dongle.Desc%=Dongle_Install, USB\VID_1234&PID_5678, USB\Class_FF

[Hub_Install.Services]
AddService = nodrak, 0x00000002, Hub_Service

[Dongle_Install.NT.Services]
AddService = wrong, 2, Wrong_Service

[Dongle_Install.Services]
AddService = ksimfn, 2, Fn_Service

[Strings]
Vendor = "Nembris; Ltd"
Hub.Desc = "Virtual hub, 100%% sure"
)";

TEST(InfFileTest, ReadsVersionModelsAndStrings) {
  std::optional<InfFile> inf = InfFile::Parse(kInf);
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->ClassGuid(), "{36FC9E60-C465-11CF-8056-444553540000}");
  // A quoted ';' is text; a quoted ',' too; %% is a percent sign.
  EXPECT_EQ(inf->Value("version", "PROVIDER"), "Nembris; Ltd");
  std::vector<InfFile::Model> models = inf->Models();
  // The hub counts twice, once from [Models] and once from [Models.NTamd64], where the dongle
  // follows it; hence index 2 below.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].description, "Virtual hub, 100% sure");
  EXPECT_EQ(models[2].install_section, "Dongle_Install");
  EXPECT_EQ(models[2].ids, (std::vector<std::string>{"USB\\VID_1234&PID_5678", "USB\\Class_FF"}));
}

TEST(InfFileTest, ChoosesHardwareIdsFirstThenCompatibleIds) {
  std::optional<InfFile> inf = InfFile::Parse(kInf);
  ASSERT_TRUE(inf);
  // The ids differ in case from the INF's in some rows, because the match must report the device's
  // spelling: "ROOT\NODRAK", not "root\nodrak". In the fourth row the hub comes first in the file,
  // yet the dongle wins, as only it serves the hardware id.
  struct Case {
    std::vector<std::string> hardware;
    std::vector<std::string> compatible;
    const char* matching;  // null: no model
    const char* service;
  } cases[] = {
      {{"ROOT\\NODRAK"}, {}, "ROOT\\NODRAK", "nodrak"},
      {{"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"}, {"USB\\Class_FF"},
       "USB\\VID_1234&PID_5678", "ksimfn"},
      // A compatible id serves only when no hardware id does.
      {{"USB\\VID_9999&PID_0001"}, {"USB\\Class_03", "usb\\class_ff"}, "usb\\class_ff", "ksimfn"},
      {{"USB\\Class_FF"}, {"root\\nodrak"}, "USB\\Class_FF", "ksimfn"},
      {{"USB\\VID_9999&PID_0001"}, {"USB\\Class_03"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Each row needs at least one hardware id for this label.
    SCOPED_TRACE(c.hardware.front());
    std::optional<InfFile::Match> match = inf->Choose(c.hardware, c.compatible);
    ASSERT_EQ(match.has_value(), c.matching != nullptr);
    // A row without a model ends here, before its null strings are compared.
    if (!match) continue;
    EXPECT_EQ(match->matching_id, c.matching);
    EXPECT_EQ(match->service, c.service);
  }
}

// The first text has a line before any header, the second a header without ']'.
TEST(InfFileTest, RefusesLinesOutsideSectionsAndOpenHeaders) {
  for (const char* text : {"Signature=x\n[Version]\n", "[Version\nClass=USB\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(InfFile::Parse(text));
  }
  // Comments and blank lines alone are fine.
  EXPECT_TRUE(InfFile::Parse("; nothing\n\n[Version]\n"));
}

}  // namespace
}  // namespace platform::setupapi

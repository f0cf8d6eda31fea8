// The setup tool run as the product's installer runs it, on a fresh machine
// root: the token rules of its name, install and uninstall scenarios with
// their output and exit codes, the token lists in the tool's registry view,
// an unreadable list, and an update over a filter file in use.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files/Files.h"
#include "platform/machine/MachineRoot.h"
#include "platform/registry/RegistryTesting.h"
#include "platform/service/ServiceManager.h"
#include "platform/system/MessageBox.h"
#include "setup/common/TokenList.h"
#include "setup/driver-setup/testing/ToolFolder.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace registry = platform::registry;
using rigwell::testing::ToolFolder;

// "<missing>" sets an absent or unreadable value apart from a list that exists but is empty, which
// the uninstall checks rely on.
std::string List(std::u16string_view key) {
  std::string text;
  return setup::ReadRegString(key, setup::kTokenValue, setup::kToolView, text) ? text : "<missing>";
}

// A query result other than 0 counts as no service.
bool ServiceExists(const std::u16string& name) {
  platform::service::ServiceState state;
  return platform::service::QueryServiceState(name, state) == 0;
}

// Reads a value of a device node. A missing node and a missing value give the same text.
std::u16string EnumText(const std::u16string& instance, const std::u16string& name) {
  registry::Key key;
  registry::ValueInfo value;
  if (registry::Key::Open(registry::Hive::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Enum\\" + instance,
                          registry::KEY_READ, key) != 0 ||
      key.GetValue(name, value) != 0) {
    return u"<missing>";
  }
  return registry::TextFromData(value.data);
}

bool InDrivers(const std::string& file) {
  return std::filesystem::exists(platform::MachinePath("Windows/System32/drivers/" + file));
}

// The output of a first install, where no step asks for a restart.
constexpr char kInstalled[] =
    "USB Stub installation succeed.\n"
    "Virtual Usb Hub installation succeed.\n"
    "USB Hub Filter installation succeed.\n";

// /F would run the driver steps whatever the versions are, but Run checks the token before that,
// so force does not help a name without a usable one.
TEST(RigwellRunTest, AnUnusableTokenInTheNameRefusesTheInstall) {
  velmora::test::ScopedMachineRoot machine;
  ToolFolder folder(RIGWELL, "2.6.2.0");
  for (const char* name : {"rigwell_server", "rigwell", "rigwell_"}) {
    SCOPED_TRACE(name);
    const auto run = folder.Run(name, {"/F"});
    // Only the low byte of the exit code arrives here, so -1 is seen as 255.
    EXPECT_EQ(run.exit_code, 255) << "-1";
    EXPECT_EQ(run.output, "") << "no console text";
  }
  const platform::system::ShownBox corrupted{u"Rigwell executable is corrupted\n(Error 42)", u"Error",
                                             platform::system::kBoxIconError};
  EXPECT_EQ(platform::system::ShownMessageBoxes(),
            (std::vector<platform::system::ShownBox>{corrupted, corrupted, corrupted}))
      << "one box a refused start";
  EXPECT_EQ(List(setup::kTokenKey), "<missing>") << "nothing changed";
  EXPECT_FALSE(ServiceExists(u"qustub"));
}

// All the runs share one machine root, and each starts from what the one before it left, so their
// order matters. The token list goes from "alpha" to "alpha beta", then "beta", then empty, and
// the drivers leave only at the last step.
TEST(RigwellRunTest, InstallUpdateAndUninstallFollowTheTokens) {
  velmora::test::ScopedMachineRoot machine;
  ToolFolder folder(RIGWELL, "2.6.2.0");

  auto run = folder.Run("rigwell_alpha", {});
  // The filter service is missing, so the driver steps run, and 1 reports that the filter step
  // succeeded.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, kInstalled);
  EXPECT_TRUE(ServiceExists(u"qustub"));
  EXPECT_TRUE(ServiceExists(u"nodrak"));
  EXPECT_TRUE(ServiceExists(u"QUsbHubFilter"));
  EXPECT_EQ(EnumText(u"ROOT\\SYSTEM\\0000", u"HardwareID"), u"nodrak");
  EXPECT_EQ(EnumText(u"ROOT\\SYSTEM\\0000", u"Service"), u"nodrak");
  EXPECT_TRUE(InDrivers("nodrak.sys"));
  EXPECT_TRUE(InDrivers("kesmet.sys"));
  EXPECT_EQ(List(setup::kTokenKey), "alpha");
  EXPECT_EQ(List(setup::kLegacyTokenKey), "alpha-nb");

  // The filter is current: only the token is added.
  run = folder.Run("rigwell_beta", {"/x"});
  // 0 is no failure here: the versions are equal, the driver steps are skipped and the result
  // keeps its first value.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(List(setup::kTokenKey), "alpha beta");
  EXPECT_EQ(List(setup::kLegacyTokenKey), "alpha-nb beta-nb");

  // A newer filter beside the tool is an update, which waits for a restart.
  folder.SetFilterVersion("2.10");
  run = folder.Run("rigwell_alpha", {});
  EXPECT_EQ(run.exit_code, 1);
  // The first restart line comes from the filter step, the second from InstallDrivers once the
  // restart flag is set.
  EXPECT_EQ(run.output,
            "USB Stub installation succeed.\n"
            "Virtual Usb Hub installation succeed.\n"
            "Updating filter driver...\n"
            "Computer must be restarted\n"
            "USB Hub Filter installation succeed.\n"
            "You must restart computer.\n");
  EXPECT_EQ(EnumText(u"ROOT\\SYSTEM\\0001", u"HardwareID"), u"<missing>") << "no second node";
  // Alpha was listed already, and adding it again makes no second entry.
  EXPECT_EQ(List(setup::kTokenKey), "alpha beta");

  run = folder.Run("rigwell_alpha", {"/U"});
  // Beta is left, so the run returns before any driver step.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "Token `alpha` deleted but there are more tokens left. Don't uninstall drivers\n");
  EXPECT_EQ(List(setup::kTokenKey), "beta");
  EXPECT_EQ(List(setup::kLegacyTokenKey), "beta-nb");
  EXPECT_TRUE(ServiceExists(u"nodrak"));

  // Gamma changes nothing in the list. Beta is still counted as left, so this run takes the same
  // way out as the one before.
  run = folder.Run("rigwell_gamma", {"/U"});
  EXPECT_EQ(run.exit_code, 0) << "a token that is not listed";
  EXPECT_EQ(run.output, "Token `gamma` deleted but there are more tokens left. Don't uninstall drivers\n");

  // Beta was the last token, so nothing is left and the drivers go without force. The lower-case
  // switch works like /U.
  run = folder.Run("rigwell_beta", {"/u"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output,
            "USB Hub Filter uninstallation succeed\n"
            "USB Stub uninstallation succeed\n"
            "Virtual USB Hub uninstallation succeed\n");
  // The list values stay in the registry with empty text; a deleted value would read "<missing>".
  EXPECT_EQ(List(setup::kTokenKey), "");
  EXPECT_EQ(List(setup::kLegacyTokenKey), "");
  for (const char16_t* service : {u"qustub", u"nodrak", u"QUsbHubFilter"}) EXPECT_FALSE(ServiceExists(service));
  EXPECT_EQ(EnumText(u"ROOT\\SYSTEM\\0000", u"HardwareID"), u"<missing>");

  // Nothing left: the outcome says so, and the exit code stays 0.
  run = folder.Run("rigwell", {"/U"});
  // A name without a token is accepted for an uninstall. No list entry holds the drivers, each
  // step finds nothing, and 0 means that no hub node was removed.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output,
            "USB Hub Filter was not installed\n"
            "USB Stub was not installed\n"
            "Virtual USB Hub was not installed\n");
}

// Covers a token list stored as another registry type. Its content cannot be counted, so it must
// not pass for an empty list, which would take the drivers away from programs that still use them.
TEST(RigwellRunTest, AnUnreadableListKeepsTheDriversUnlessForced) {
  velmora::test::ScopedMachineRoot machine;
  ToolFolder folder(RIGWELL, "2.6.2.0");
  ASSERT_EQ(folder.Run("rigwell_alpha", {}).exit_code, 1);
  ASSERT_EQ(folder.Run("rigwell_beta", {}).exit_code, 0);
  registry::Key key;
  ASSERT_EQ(registry::Key::Open(registry::Hive::kLocalMachine, setup::kTokenKey,
                                registry::KEY_ALL_ACCESS | setup::kToolView, key),
            0);
  // Replaces the text value "alpha beta" with a multi-string, which ReadTokenList reports as the
  // wrong type.
  ASSERT_EQ(key.SetMultiString(setup::kTokenValue, {u"alpha", u"other"}), 0);

  auto run = folder.Run("rigwell_alpha", {"/U"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "The list of programs that use the drivers is unreadable. Don't uninstall drivers\n");
  EXPECT_TRUE(ServiceExists(u"nodrak"));
  // The legacy list still has its proper type, so alpha-nb was taken out of it although the
  // drivers stayed.
  EXPECT_EQ(List(setup::kLegacyTokenKey), "beta-nb");

  // The list is still unreadable on this run, and force now overrides that. Both lists are
  // cleared, so beta-nb goes too although its program never asked for it.
  run = folder.Run("rigwell_alpha", {"/F", "/U"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output,
            "Forced drivers uninstall\n"
            "USB Hub Filter uninstallation succeed\n"
            "USB Stub uninstallation succeed\n"
            "Virtual USB Hub uninstallation succeed\n");
  EXPECT_FALSE(ServiceExists(u"nodrak"));
  EXPECT_EQ(List(setup::kLegacyTokenKey), "") << "the former maker's list goes with the drivers";
}

// Follows the old filter from its class entry to the stand-by service and then through the
// uninstall.
TEST(RigwellRunTest, TheFormerFilterLeavesTheClassListForAStandByService) {
  velmora::test::ScopedMachineRoot machine;
  ToolFolder folder(RIGWELL, "2.6.2.0");
  registry::Key usb = registry::test_support::CreateMachineKey(
      u"SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}");
  // The value name and the old entry are written in another case than the tool uses, so the test
  // also needs lookups that ignore case. "Other" stands for a filter of another program, which
  // must survive each step.
  ASSERT_EQ(usb.SetMultiString(u"UPPERFILTERS", {u"Other", u"quillon_usb_hub_filter"}), 0);
  const auto run = folder.Run("rigwell_alpha", {});
  EXPECT_EQ(run.exit_code, 1);
  // No "Updating" line appears: the stand-by service has the old name, so the current filter's
  // service is still missing and this is a first install.
  EXPECT_EQ(run.output,
            "USB Stub installation succeed.\n"
            "Virtual Usb Hub installation succeed.\n"
            "Detach the old filter...\n"
            "Creating driver stub for an old filter...\n"
            "USB Hub Filter installation succeed.\n");
  registry::ValueInfo filters;
  ASSERT_EQ(usb.GetValue(u"UPPERFILTERS", filters), 0);
  // The old entry is gone, "Other" keeps its place and the new filter is added after it.
  EXPECT_EQ(registry::TextsFromData(filters.data), (std::vector<std::u16string>{u"Other", u"QUsbHubFilter"}));
  registry::Key stand_by;
  std::u16string image;
  ASSERT_EQ(registry::Key::Open(registry::Hive::kLocalMachine,
                                u"SYSTEM\\CurrentControlSet\\Services\\QUILLON_USB_HUB_FILTER", registry::KEY_READ,
                                stand_by),
            0);
  EXPECT_EQ(stand_by.GetString(u"ImagePath", image), 0);
  // The path is stored as given, relative to the Windows folder, and names the current driver
  // file, so the old service name loads the new driver.
  EXPECT_EQ(image, u"system32\\drivers\\kesmet.sys");

  // Both names go with the drivers.
  EXPECT_EQ(folder.Run("rigwell_alpha", {"/U"}).exit_code, 1);
  ASSERT_EQ(usb.GetValue(u"UPPERFILTERS", filters), 0);
  // The uninstall loop goes over both service names, so only the entry of the other program is
  // left.
  EXPECT_EQ(registry::TextsFromData(filters.data), std::vector<std::u16string>{u"Other"});
  EXPECT_FALSE(ServiceExists(u"QUILLON_USB_HUB_FILTER"));
}

// Holds the driver file and the first two aside names, which makes AsideName go on to its third
// one.
TEST(RigwellRunTest, AFilterFileInUseIsMovedAsideAndLeftForTheRestart) {
  velmora::test::ScopedMachineRoot machine;
  ToolFolder folder(RIGWELL, "2.6.2.0");
  ASSERT_EQ(folder.Run("rigwell_alpha", {}).exit_code, 1);
  const std::string drivers = platform::MachinePath("Windows/System32/drivers/");
  // The loaded filter, and two leftovers of earlier updates still loaded.
  std::ofstream(drivers + "kesmet.sys.delete") << "old";
  std::ofstream(drivers + "kesmet.sys.delete1") << "older";
  // These objects keep the files in use until the test ends, so each deletion is refused while a
  // rename still works.
  platform::files::FileInUse loaded(drivers + "kesmet.sys");
  platform::files::FileInUse leftover(drivers + "kesmet.sys.delete");
  platform::files::FileInUse older(drivers + "kesmet.sys.delete1");
  ASSERT_TRUE(loaded.held() && leftover.held() && older.held());

  // The versions are equal, so without /F the driver steps would be skipped and no file moved.
  const auto run = folder.Run("rigwell_alpha", {"/F"});
  EXPECT_EQ(run.exit_code, 1);
  const std::string folder_text = "C:\\Windows\\System32\\drivers\\kesmet.sys";
  // Each leftover is tried once and refused. ".delete2" is free and takes the loaded file, whose
  // deletion is then refused as well, which gives the third message. The cut in the first line
  // keeps only the stub and hub lines of kInstalled.
  EXPECT_EQ(run.output,
            std::string(kInstalled).substr(0, std::string(kInstalled).find("USB Hub Filter")) +
                "Updating filter driver...\n"
                "Install filter: unable to remove file marked for deletion (5): " + folder_text + ".delete\n"
                "Install filter: unable to remove file marked for deletion (5): " + folder_text + ".delete1\n"
                "Install filter: unable to remove old filter file (5): " + folder_text + ".delete2\n"
                "Computer must be restarted\n"
                "USB Hub Filter installation succeed.\n"
                "You must restart computer.\n");
  EXPECT_TRUE(InDrivers("kesmet.sys")) << "the new file";
  std::vector<std::u16string> pending;
  for (const auto& [path, renamed] : platform::files::PendingOperations()) {
    // An empty target marks a deletion, not a rename.
    EXPECT_EQ(renamed, u"");
    pending.push_back(path);
  }
  // In the order they were queued: the two leftovers while a name was sought, then the file just
  // moved aside. The new kesmet.sys must not be listed, or the restart would delete it.
  EXPECT_EQ(pending, (std::vector<std::u16string>{u"C:\\Windows\\System32\\drivers\\kesmet.sys.delete",
                                                  u"C:\\Windows\\System32\\drivers\\kesmet.sys.delete1",
                                                  u"C:\\Windows\\System32\\drivers\\kesmet.sys.delete2"}));
}

}  // namespace

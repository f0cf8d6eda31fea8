/*
 * Checks through GoogleTest how the per-user settings are loaded from the registry and written
 * back, and what entry autostart leaves there. The fixture's helpers work on the settings key
 * directly, beside the class under test: a test puts numbers in with Store, builds a new object
 * with Loaded, or compares what StoredNumbers finds after a setter ran. Since Loaded starts from a
 * new object, what a test sees through it must have come from storage or defaults, not from an
 * earlier object's memory.
 */
#include "gui/windows/utils/UserPreferences.h"

#include <gtest/gtest.h>

#include "gui/windows/utils/Autostart.h"
#include "gui/windows/utils/Registry.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace reg = platform::registry;

// Shared by the helpers and the direct key accesses below. It has to name the section the class
// itself uses, or StoredNumbers would stay empty and Store would not affect loading.
constexpr char16_t kSettingsKey[] = u"HKEY_CURRENT_USER\\Software\\Nembris\\Velmora\\Settings";

class UserPreferencesTest : public ::testing::Test {
 protected:
  // The numbers the section holds now, by name; other values are left out.
  std::map<std::u16string, uint32_t> StoredNumbers() {
    std::map<std::u16string, uint32_t> numbers;
    CRegistry key;
    // A key that cannot be opened gives an empty map, so "no section yet" and "a section without
    // numbers" look the same to the tests.
    if (!key.Open(kSettingsKey, 0, reg::KEY_READ)) return numbers;
    std::vector<std::u16string> names;
    key.GetValueNames(names);
    for (const auto& name : names) {
      try {
        // Caught per value, so a value GetUInt rejects drops only itself and later names are still
        // read. The right side of an assignment is evaluated first since C++17, so a throw leaves
        // no zero entry under the name.
        numbers[name] = key.GetUInt(name);
      } catch (const CRegistryException&) {
      }
    }
    return numbers;
  }

  // Values not named in the map stay as they are, so several calls in one test add up.
  void Store(const std::map<std::u16string, uint32_t>& numbers) {
    CRegistry key(kSettingsKey, 0, reg::KEY_ALL_ACCESS);
    for (const auto& [name, number] : numbers) key.SetUInt(name, number);
  }

  UserPreferences Loaded() {
    UserPreferences preferences;
    preferences.Load();
    return preferences;
  }

  // GoogleTest builds a new fixture for every test, so this is set up before each test body and
  // torn down after it. The tests that expect an empty section at their start depend on that.
  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(UserPreferencesTest, AFreshUserGetsTheDefaults) {
  const UserPreferences preferences = Loaded();
  EXPECT_FALSE(preferences.GetShowNodeId());
  EXPECT_FALSE(preferences.GetShowOfflineNodes());
  EXPECT_FALSE(preferences.GetShowTraffic());
  EXPECT_TRUE(preferences.GetShowUsbDevices());
  EXPECT_FALSE(preferences.GetShowSerialPorts());
  EXPECT_EQ(preferences.GetViewDevFilter(), UserPreferences::kUsbDevices);
  EXPECT_EQ(preferences.GetDefaultCompression(), 2);
  EXPECT_TRUE(preferences.GetAutoReconnect());
  EXPECT_TRUE(preferences.GetKeepDev());
  EXPECT_EQ(preferences.GetLangId(), 1033);
  EXPECT_EQ(preferences.GetShowAvatars(), 1);
  EXPECT_FALSE(preferences.GetAutostart());
  EXPECT_FALSE(preferences.IsDefaultSize());
  EXPECT_EQ(preferences.GetNodesFoldStateJsonStr(), "");
  EXPECT_EQ(preferences.GetUpdateXmlUrl(), u"");
  // Loading writes nothing.
  EXPECT_TRUE(StoredNumbers().empty());
}

// With only USB shown, a stored 3 loads as kUsbDevices and a stored 4 as kConnectedToMe. Only
// serial shown gives kSerialPorts. Both flags off or both on give kAllDevices, here with 2 and 9
// stored.
TEST_F(UserPreferencesTest, TheFilterFlagsDecideTheStoredFilter) {
  const struct {
    uint32_t stored_filter, usb, serial;
    unsigned loaded;
  } cases[] = {
      {3, 1, 0, UserPreferences::kUsbDevices},     {4, 1, 0, UserPreferences::kConnectedToMe},
      {2, 0, 0, UserPreferences::kAllDevices},     {1, 0, 1, UserPreferences::kSerialPorts},
      {9, 1, 1, UserPreferences::kAllDevices},
  };
  for (const auto& c : cases) {
    // All three values are rewritten in every round, so nothing is left over from the case before.
    Store({{u"ViewDevFilter", c.stored_filter}, {u"ShowUsbDevices", c.usb}, {u"ShowSerialPorts", c.serial}});
    EXPECT_EQ(Loaded().GetViewDevFilter(), c.loaded) << c.stored_filter << c.usb << c.serial;
  }
}

TEST_F(UserPreferencesTest, StoredValuesLoadUncheckedAndMistypedOnesAsDefaults) {
  Store({{u"ShowAvatars", 7}, {u"DefaultCompression", 9}, {u"ShowTraffic", 5}, {u"LangId", 1049}});
  CRegistry key(kSettingsKey, 0, reg::KEY_ALL_ACCESS);
  // Text, not a number. Parsed, it would turn the setting off; the true expected below shows that
  // the default was taken instead.
  key.SetString(u"KeepDev", u"0");
  const UserPreferences preferences = Loaded();
  EXPECT_EQ(preferences.GetShowAvatars(), 7);
  EXPECT_EQ(preferences.GetDefaultCompression(), 9);
  // The default is false, so true here proves that the stored 5 was read and counts as on.
  EXPECT_TRUE(preferences.GetShowTraffic());
  EXPECT_TRUE(preferences.GetKeepDev());
  EXPECT_EQ(preferences.GetLangId(), 1033);  // every run shows English
}

TEST_F(UserPreferencesTest, SettersWriteTheirOwnValueOnly) {
  UserPreferences preferences = Loaded();
  preferences.SetViewDevFilter(5);
  preferences.SetShowAvatars(3);
  preferences.SetShowAvatars(-1);
  // Filter 5 and avatar values 3 and -1 were refused: nothing reached the registry and the old
  // value 1 stays. Loading is laxer, as the test above gets a stored 7 back.
  EXPECT_TRUE(StoredNumbers().empty());
  EXPECT_EQ(preferences.GetShowAvatars(), 1);

  preferences.SetShowAvatars(0);
  preferences.SetKeepDev(false);
  // The whole map is compared, so a setter that also wrote some other number would fail here.
  EXPECT_EQ(StoredNumbers(), (std::map<std::u16string, uint32_t>{{u"ShowAvatars", 0}, {u"KeepDev", 0}}));

  // Choosing the serial filter also switches the two flags, USB off and serial on. Choosing
  // kConnectedToMe afterwards leaves the serial flag on.
  preferences.SetViewDevFilter(UserPreferences::kSerialPorts);
  EXPECT_FALSE(preferences.GetShowUsbDevices());
  EXPECT_TRUE(preferences.GetShowSerialPorts());
  preferences.SetViewDevFilter(UserPreferences::kConnectedToMe);
  EXPECT_TRUE(preferences.GetShowSerialPorts());
  preferences.SetLangId(1049);
  // Stored as an unsigned 32-bit number, -3 becomes 4294967296 - 3 = 0xFFFFFFFD, and the reload
  // below turns it back into -3.
  preferences.SetDefaultCompression(-3);
  EXPECT_EQ(StoredNumbers(), (std::map<std::u16string, uint32_t>{{u"ShowAvatars", 0},
                                                                 {u"KeepDev", 0},
                                                                 {u"ShowUsbDevices", 0},
                                                                 {u"ShowSerialPorts", 1},
                                                                 {u"ViewDevFilter", 4},
                                                                 {u"LangId", 1049},
                                                                 {u"DefaultCompression", 0xFFFFFFFD}}));
  const UserPreferences reloaded = Loaded();
  // The section now holds USB 0, serial 1 and filter 4, so a stored 4 wins over the serial flag as
  // well.
  EXPECT_EQ(reloaded.GetViewDevFilter(), UserPreferences::kConnectedToMe);
  EXPECT_EQ(reloaded.GetDefaultCompression(), -3);
}

TEST_F(UserPreferencesTest, TheTrayBalloonIsShownOncePerUser) {
  UserPreferences first = Loaded();
  EXPECT_TRUE(first.SetTrayInfoShown());
  EXPECT_FALSE(first.SetTrayInfoShown());
  // A new object also answers false, so the mark is stored and not just remembered by `first`.
  // Under another machine root it is absent and the answer is true again.
  EXPECT_FALSE(Loaded().SetTrayInfoShown());
  machine_.UseMachine("other-user");
  EXPECT_TRUE(Loaded().SetTrayInfoShown());
}

TEST_F(UserPreferencesTest, FoldStateAndUpdateAddressRoundTrip) {
  UserPreferences preferences = Loaded();
  const std::string json = "{\"groups\":[\"Über\"]}";
  preferences.SetNodesFoldStateJsonStr(json);
  EXPECT_EQ(preferences.GetNodesFoldStateJsonStr(), json);
  preferences.SetNodesFoldStateJsonStr("");
  EXPECT_EQ(preferences.GetNodesFoldStateJsonStr(), "");
  // Written behind the back of an object that is already loaded. The getter still returns it, so
  // the address is read when asked for and not kept from Load.
  CRegistry(kSettingsKey, 0, reg::KEY_ALL_ACCESS).SetString(u"UpdateXmlUrl", u"https://updates.invalid/u.xml");
  EXPECT_EQ(preferences.GetUpdateXmlUrl(), u"https://updates.invalid/u.xml");

  // Without SetDefaultSize(true) first, saving writes nothing. With it, the number stored is 0,
  // not 1.
  preferences.SaveDefaultSize();
  EXPECT_EQ(StoredNumbers().count(u"DefaultSize"), 0u);
  preferences.SetDefaultSize(true);
  preferences.SaveDefaultSize();
  EXPECT_EQ(StoredNumbers().at(u"DefaultSize"), 0u);
}

TEST_F(UserPreferencesTest, AutostartEntryIsTheQuotedProgramAndMinimize) {
  EXPECT_EQ(QuoteIfSpaced(u"/opt/my app/velmora"), u"\"/opt/my app/velmora\"");
  // A tab calls for quotes just as a space does.
  EXPECT_EQ(QuoteIfSpaced(u"/opt/a\tb"), u"\"/opt/a\tb\"");
  EXPECT_EQ(QuoteIfSpaced(u"/opt/velmora"), u"/opt/velmora");

  EXPECT_FALSE(IsAutostartEnabled());
  EXPECT_TRUE(DisableAutostart());  // nothing to delete is fine
  ASSERT_TRUE(EnableAutostart());
  EXPECT_TRUE(IsAutostartEnabled());
  EXPECT_TRUE(Loaded().GetAutostart());
  CRegistry run;
  ASSERT_TRUE(run.Open(u"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, reg::KEY_READ));
  // Only the path is quoted and the argument stays outside: /opt/my app/velmora would give
  // "/opt/my app/velmora" minimize.
  EXPECT_EQ(run.GetString(u"Velmora"), QuoteIfSpaced(GetProgramPath()) + u" minimize");
  EXPECT_TRUE(DisableAutostart());
  EXPECT_FALSE(IsAutostartEnabled());
}

}  // namespace

/*
 * Checks CRegistry against the platform registry, with a new machine root for each test. Several
 * CRegistry objects are opened on the same path, so that what one writes or deletes must show
 * through another. Failures are compared by their full message text, which MessageOf extracts from
 * the exception.
 */
#include "gui/windows/utils/Registry.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/ScopedMachineRoot.h"

namespace {

namespace reg = platform::registry;

// Tests expect this key to be absent at their start; the first Open in
// OpenAndCreateReportThroughTheExistedFlag depends on it.
constexpr char16_t kProductKey[] = u"HKEY_CURRENT_USER\\Software\\Nembris\\Velmora";

// The marker text tells a normal return from an exception with an empty message. Other exception
// types are not caught and fail the test.
std::string MessageOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const CRegistryException& error) {
    return error.what();
  }
  return "(no exception)";
}

class CRegistryTest : public ::testing::Test {
 protected:
  // As a fixture member it is set up before a test's body and outlives the keys declared there,
  // which close first.
  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(CRegistryTest, PathsSplitIntoAnExactRootAndASubKey) {
  EXPECT_EQ(CRegistry::ParseRootKey(u"HKEY_CURRENT_USER\\Software\\X"), RootKey::kCurrentUser);
  EXPECT_EQ(CRegistry::ParseRootKey(u"HKEY_LOCAL_MACHINE"), RootKey::kLocalMachine);
  // A root without a hive still parses; only opening it fails.
  EXPECT_EQ(CRegistry::ParseRootKey(u"HKEY_DYN_DATA\\"), RootKey::kDynData);
  EXPECT_EQ(CRegistry::ParseSubKey(u"HKEY_CURRENT_USER\\Software\\X"), u"Software\\X");
  EXPECT_EQ(CRegistry::ParseSubKey(u"HKEY_CURRENT_USER\\"), u"");
  EXPECT_EQ(CRegistry::ParseSubKey(u"HKEY_CURRENT_USER"), u"");
  EXPECT_EQ(MessageOf([] { CRegistry::ParseRootKey(u"hkey_current_user\\Software"); }), "Could not find root key.");
  // Open lets the parse error through instead of returning false, and short root names are not
  // accepted.
  CRegistry key;
  EXPECT_EQ(MessageOf([&] { key.Open(u"HKCU\\Software", 0, reg::KEY_READ); }), "Could not find root key.");
}

TEST_F(CRegistryTest, OpenAndCreateReportThroughTheExistedFlag) {
  CRegistry reader;
  EXPECT_FALSE(reader.Open(kProductKey, 0, reg::KEY_READ));
  // Both spellings give an empty sub-key, which opens the top of the hive.
  for (const char16_t* root : {u"HKEY_CURRENT_USER", u"HKEY_CURRENT_USER\\"}) {
    CRegistry key;
    EXPECT_TRUE(key.Open(root, 0, reg::KEY_READ));
  }
  // A root this system has no hive for never opens.
  CRegistry classes;
  EXPECT_FALSE(classes.Open(u"HKEY_CLASSES_ROOT", 0, reg::KEY_READ));

  // The key is missing at this point, so the constructor makes it and IsOpen stays false; the
  // second constructor below finds it and reports the opposite pair.
  CRegistry fresh(kProductKey, 0, reg::KEY_ALL_ACCESS);
  EXPECT_FALSE(fresh.IsOpen());
  EXPECT_TRUE(fresh.WasCreated());
  fresh.SetString(u"email", u"a@b.cd");  // held and usable all the same
  CRegistry again(kProductKey, 0, reg::KEY_ALL_ACCESS);
  EXPECT_TRUE(again.IsOpen());
  EXPECT_FALSE(again.WasCreated());
  // The same object failed to open this path earlier, so this also shows that a failed Open can be
  // repeated. ASSERT is used because GetString would throw on a closed key.
  ASSERT_TRUE(reader.Open(kProductKey, 0, reg::KEY_READ));
  EXPECT_EQ(reader.GetString(u"email"), u"a@b.cd");
}

TEST_F(CRegistryTest, ValuesReadBackAsWritten) {
  CRegistry key(kProductKey, 0, reg::KEY_ALL_ACCESS);
  key.SetString(u"empty", u"");
  key.SetString(u"text", u"Привет");
  key.SetExpandString(u"expand", u"%TEMP%\\x");
  // The largest 32-bit value shows that nothing is lost to a sign or a narrower type.
  key.SetUInt(u"number", 0xFFFFFFFF);
  key.SetBool(u"flag", true);
  // The leading zero byte shows that the count, not a terminator, sets the length.
  const uint8_t bytes[] = {0, 1, 2};
  key.SetBinary(u"bytes", bytes, 3);
  EXPECT_EQ(key.GetString(u"empty"), u"");
  EXPECT_EQ(key.GetString(u"text"), u"Привет");
  EXPECT_EQ(key.GetExpandString(u"expand"), u"%TEMP%\\x");
  EXPECT_EQ(key.GetUInt(u"number"), 0xFFFFFFFFu);
  EXPECT_TRUE(key.GetBool(u"flag"));
  EXPECT_EQ(key.GetBinary(u"bytes"), std::vector<uint8_t>(bytes, bytes + 3));
  EXPECT_EQ(key.GetStringOr(u"missing", u"fallback"), u"fallback");
  EXPECT_EQ(key.GetUIntOr(u"missing", 7), 7u);
  EXPECT_FALSE(key.GetBoolOr(u"missing", false));

  // The old entry must be gone afterwards, and the names must come in the order they were first
  // written.
  std::vector<std::u16string> names = {u"stale"};
  key.GetValueNames(names);
  EXPECT_EQ(names, std::vector<std::u16string>({u"empty", u"text", u"expand", u"number", u"flag", u"bytes"}));
  key.DeleteValue(u"text");
  EXPECT_FALSE(key.ValueExists(u"text"));

  CRegistry empty(std::u16string(kProductKey) + u"\\Empty", 0, reg::KEY_ALL_ACCESS);
  // The list still holds the six names from above, so an empty result proves it was replaced.
  empty.GetValueNames(names);
  EXPECT_TRUE(names.empty());
}

TEST_F(CRegistryTest, TextStoredWithoutItsZeroReadsAsStored) {
  reg::Key raw;
  ASSERT_EQ(reg::Key::Create(reg::Hive::kCurrentUser, u"Software\\Nembris\\Velmora", reg::KEY_ALL_ACCESS, raw),
            reg::ERROR_SUCCESS);
  // Three UTF-16 units, low byte first, with no terminating zero. They are written through the
  // platform key to control the exact bytes.
  const uint8_t abc[] = {'a', 0, 'b', 0, 'c', 0};
  ASSERT_EQ(raw.SetValue(u"bare", reg::REG_SZ, abc, sizeof(abc)), reg::ERROR_SUCCESS);
  CRegistry key;
  ASSERT_TRUE(key.Open(kProductKey, 0, reg::KEY_READ));
  EXPECT_EQ(key.GetString(u"bare"), u"abc");
}

TEST_F(CRegistryTest, FailuresThrowTheirMessages) {
  // Never opened, so its value operations fail before any lookup.
  CRegistry closed;
  CRegistry key(kProductKey, 0, reg::KEY_ALL_ACCESS);
  // These two values have known types, to be read below with the wrong getter.
  key.SetUInt(u"number", 5);
  key.SetString(u"text", u"x");
  // The lambdas hold references to both keys, which must stay alive until the loop has run.
  const struct {
    std::function<void()> operation;
    std::string message;
  } cases[] = {
      {[&] { closed.GetString(u"x"); }, "CRegistry::GetString(name): m_hKey == NULL."},
      {[&] { closed.SetString(u"x", u"y"); }, "CRegistry::SetString(name,value): m_hKey == NULL."},
      {[&] { closed.GetUInt(u"x"); }, "CRegistry::GetUInt(name): m_hKey == NULL."},
      {[&] { closed.SetUInt(u"x", 1); }, "CRegistry::SetUInt(name,value): m_hKey == NULL."},
      {[&] { closed.DeleteValue(u"x"); }, "CRegistry::DeleteValue(name): Could not delete the value."},
      {[&] { closed.DeleteKey(); }, "CRegistry::DeleteKey(): m_hKey == NULL or m_SubKey is empty."},
      {[&] { key.GetString(u"missing"); }, "CRegistry::GetString(name): Could not read string from the registry."},
      {[&] { key.GetString(u"number"); }, "CRegistry::GetString(name): in the registry is not string(REG_SZ)."},
      {[&] { key.GetUInt(u"text"); },
       "CRegistry::GetUInt(name): Could not read DWORD from the registry. Type of data in the registry is not DWORD"},
      {[&] { key.DeleteValue(u"missing"); }, "CRegistry::DeleteValue(name): Could not delete the value."},
      {[&] { CRegistry::DeleteKey(RootKey::kCurrentUser, u"Software\\Absent"); },
       "CRegistry::DeleteKey(hRootKey,subKey): Could not delete the key."},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.operation), c.message);
  // The presence check does not throw on a closed key, so the fallback is returned.
  EXPECT_FALSE(closed.ValueExists(u"x"));
  EXPECT_EQ(closed.GetStringOr(u"x", u"d"), u"d");
  std::vector<std::u16string> names;
  EXPECT_NE(MessageOf([&] { closed.GetValueNames(names); }), "(no exception)");
}

TEST_F(CRegistryTest, KeysAreDeletedAndHandedOver) {
  // Creating the nested path first gives the parent a sub-key, which makes the parent's deletion
  // fail.
  CRegistry child(std::u16string(kProductKey) + u"\\AutoComplete", 0, reg::KEY_ALL_ACCESS);
  CRegistry parent(kProductKey, 0, reg::KEY_ALL_ACCESS);
  EXPECT_EQ(MessageOf([&] { parent.DeleteKey(); }), "CRegistry::DeleteKey(): Could not delete the key.");
  child.DeleteKey();
  CRegistry probe;
  // The path is gone for new opens even though the child object has not been destroyed yet.
  EXPECT_FALSE(probe.Open(std::u16string(kProductKey) + u"\\AutoComplete", 0, reg::KEY_READ));

  parent.SetUInt(u"n", 3);
  CRegistry holder;
  // Ownership passes from parent to holder: the value stays readable through holder while parent
  // reports no key.
  holder.Attach(parent.Detach());
  EXPECT_TRUE(holder.IsOpen());
  EXPECT_FALSE(parent.IsOpen());
  EXPECT_EQ(holder.GetUInt(u"n"), 3u);
  // Attached keys have no path of their own to delete.
  EXPECT_EQ(MessageOf([&] { holder.DeleteKey(); }), "CRegistry::DeleteKey(): m_hKey == NULL or m_SubKey is empty.");
}

}  // namespace

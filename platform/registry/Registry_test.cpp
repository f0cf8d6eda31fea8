/*
 * Exercises the registry through Key: value layouts, sizes, enumeration, rights, the 32-bit view
 * and deletion, then hive files that are damaged, cannot be written, are written by several
 * threads or lose their writer to a kill. Tests mostly make their keys with CreateKey and read
 * values back with Data. An open Key finds its key again by path at each call, so many tests
 * change the hive through one Key, or on disk, and expect another Key to notice. The file-level
 * tests take the hive's folder and file name from the internal helpers.
 */
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/registry/HiveFile.h"
#include "testing/ScopedMachineRoot.h"

namespace platform::registry {
namespace {

using Bytes = std::vector<uint8_t>;

class RegistryTest : public ::testing::Test {
 protected:
  // Uses EXPECT_EQ because ASSERT_EQ works only in functions that return void; after a failure the
  // test goes on with the Key as it is. Callers that just need the key to exist drop the result,
  // which closes the Key but leaves the key in the hive.
  Key CreateKey(Hive hive, std::u16string_view path, Access access = KEY_ALL_ACCESS) {
    Key key;
    EXPECT_EQ(Key::Create(hive, path, access, key), ERROR_SUCCESS);
    return key;
  }

  // A failed read gives the single byte 0xEE and not an empty vector, since empty data is a valid
  // value. `type` is then left as it was.
  static Bytes Data(const Key& key, std::u16string_view name, ValueType* type = nullptr) {
    ValueInfo value;
    if (key.GetValue(name, value) != ERROR_SUCCESS) return {0xEE};
    if (type) *type = value.type;
    return value.data;
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(RegistryTest, TypedValuesHaveTheWindowsLayouts) {
  Key key = CreateKey(Hive::kLocalMachine, u"Software\\Test");
  // All bytes of the number differ, so a wrong byte order shows: 0x01020304 must be stored as 4,
  // 3, 2, 1.
  ASSERT_EQ(key.SetDword(u"dword", 0x01020304), ERROR_SUCCESS);
  ASSERT_EQ(key.SetQword(u"qword", 0x0102030405060708), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"sz", u"ab"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"expand", u"%X%", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(key.SetMultiString(u"multi", {u"a", u"bc"}), ERROR_SUCCESS);
  // A list without texts still stores its closing NUL, which is 2 bytes, whereas the empty binary
  // value below has none.
  ASSERT_EQ(key.SetMultiString(u"multi empty", {}), ERROR_SUCCESS);
  ASSERT_EQ(key.SetBinary(u"binary", {}), ERROR_SUCCESS);
  EXPECT_EQ(key.SetString(u"not a text type", u"x", REG_BINARY), ERROR_INVALID_PARAMETER);

  // Text sizes include the terminators: "multi" holds a, NUL, b, c, NUL, NUL, which is 6 units or
  // 12 bytes.
  const struct {
    const char16_t* name;
    ValueType type;
    Bytes data;
  } kCases[] = {
      {u"dword", REG_DWORD, {4, 3, 2, 1}},
      {u"qword", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
      {u"sz", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
      {u"expand", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}},
      {u"multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
      {u"multi empty", REG_MULTI_SZ, {0, 0}},
      {u"binary", REG_BINARY, {}},
  };
  for (const auto& test : kCases) {
    // Narrows the name character by character, which is enough because the names are plain ASCII.
    SCOPED_TRACE(std::string(test.name, test.name + std::char_traits<char16_t>::length(test.name)));
    ValueType type = REG_NONE;
    EXPECT_EQ(Data(key, test.name, &type), test.data);
    EXPECT_EQ(type, test.type);
  }

  uint32_t number = 0;
  EXPECT_EQ(key.GetDword(u"dword", number), ERROR_SUCCESS);
  EXPECT_EQ(number, 0x01020304u);
  // A value of another type and a missing value must give different codes, so a caller can tell
  // them apart.
  EXPECT_EQ(key.GetDword(u"qword", number), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(key.GetDword(u"missing", number), ERROR_FILE_NOT_FOUND);
  std::u16string text;
  EXPECT_EQ(key.GetString(u"expand", text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"%X%");
  EXPECT_EQ(key.GetString(u"binary", text), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(TextsFromData(Data(key, u"multi")), (std::vector<std::u16string>{u"a", u"bc"}));
  EXPECT_EQ(TextFromData({'a', 0, 'b'}), u"a") << "an odd last byte is dropped";
  EXPECT_EQ(TextFromData({'a', 0, 'b', 0}), u"ab") << "no terminator";
}

TEST_F(RegistryTest, QueryValueReportsSizesLikeTheRealOne) {
  Key key = CreateKey(Hive::kLocalMachine, u"Software\\Test");
  ASSERT_EQ(key.SetString(u"text", u"abc"), ERROR_SUCCESS);  // 8 bytes with the NUL

  ValueType type = REG_NONE;
  uint32_t size = 0;
  // With no buffer the incoming size of 0 is not taken as too small. The name is found although
  // its case differs.
  EXPECT_EQ(key.QueryValue(u"TEXT", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u);

  uint8_t buffer[16];
  // 0xAA occurs nowhere in the stored text, so bytes the call left alone can be told from copied
  // ones.
  std::fill(std::begin(buffer), std::end(buffer), 0xAA);
  size = 4;
  EXPECT_EQ(key.QueryValue(u"text", &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer[0], 0xAA) << "nothing is copied into a short buffer";

  // The failed call replaced the size with 8, so the room in the buffer has to be stated again.
  // The 8 bytes are a, b, c and NUL at offsets 0, 2, 4 and 6, which makes buffer[8] the first byte
  // that must stay untouched.
  size = sizeof buffer;
  EXPECT_EQ(key.QueryValue(u"text", nullptr, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer[4], 'c');
  EXPECT_EQ(buffer[8], 0xAA);

  EXPECT_EQ(key.QueryValue(u"text", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryValue(u"missing", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // A buffer without a size gives no way to know how much fits, so the call is refused.
  EXPECT_EQ(key.QueryValue(u"text", nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

// A tree read at once holds what the single enumerations give, as deep as
// asked.
TEST_F(RegistryTest, ATreeIsReadAsDeepAsAsked) {
  Key top = CreateKey(Hive::kLocalMachine, u"Software\\Tree");
  ASSERT_EQ(top.SetDword(u"top", 1), ERROR_SUCCESS);
  // b is made before A, so a listing in order of creation would fail the check below.
  Key b = CreateKey(Hive::kLocalMachine, u"Software\\Tree\\b");
  ASSERT_EQ(b.SetString(u"name", u"bee"), ERROR_SUCCESS);
  CreateKey(Hive::kLocalMachine, u"Software\\Tree\\b\\deep");
  CreateKey(Hive::kLocalMachine, u"Software\\Tree\\A");

  auto names = [](const KeyTree& tree) {
    std::vector<std::u16string> list;
    for (const KeyTree& subkey : tree.subkeys) list.push_back(subkey.name);
    return list;
  };
  KeyTree tree;
  // The same tree object serves all three readings, so ReadTree has to replace its content: had
  // the last reading appended to the one before, subkeys[1] would still be the b without sub-keys.
  ASSERT_EQ(top.ReadTree(tree, 0), ERROR_SUCCESS);
  ASSERT_EQ(tree.values.size(), 1u);
  EXPECT_EQ(tree.values[0].name, u"top");
  EXPECT_TRUE(tree.subkeys.empty());
  ASSERT_EQ(top.ReadTree(tree, 1), ERROR_SUCCESS);
  ASSERT_EQ(names(tree), (std::vector<std::u16string>{u"A", u"b"})) << "in EnumKey order";
  EXPECT_EQ(tree.subkeys[1].values.size(), 1u);
  EXPECT_TRUE(tree.subkeys[1].subkeys.empty()) << "one level only";
  // More levels than any tree has, which means all of them.
  ASSERT_EQ(top.ReadTree(tree, SIZE_MAX), ERROR_SUCCESS);
  EXPECT_EQ(names(tree.subkeys[1]), (std::vector<std::u16string>{u"deep"}));

  // KEY_QUERY_VALUE alone covers the values but not the sub-keys, and the call fails as a whole.
  Key values_only;
  ASSERT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Tree", KEY_QUERY_VALUE, values_only), ERROR_SUCCESS);
  EXPECT_EQ(values_only.ReadTree(tree, 1), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, KeysAreCreatedOpenedAndEnumerated) {
  Key key;
  EXPECT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Nembris\\Velmora", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.IsOpen());

  bool created = false;
  ASSERT_EQ(Key::Create(Hive::kLocalMachine, u"Software\\Nembris\\Velmora", KEY_ALL_ACCESS, key, &created),
            ERROR_SUCCESS);
  EXPECT_TRUE(created);
  Key again;
  // The path also ends in a backslash, which is ignored. An empty part in the middle, as in the
  // next call, is an error.
  ASSERT_EQ(Key::Create(Hive::kLocalMachine, u"SOFTWARE\\nembris\\VELMORA\\", KEY_READ, again, &created),
            ERROR_SUCCESS);
  EXPECT_FALSE(created) << "names compare without regard to case";
  EXPECT_EQ(Key::Create(Hive::kLocalMachine, u"a\\\\b", KEY_READ, again), ERROR_INVALID_PARAMETER);

  Key sub;
  // Sub-keys are made out of order and must come back sorted, while the values set below must keep
  // the order in which they were set.
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma"}) {
    ASSERT_EQ(key.CreateSubKey(name, KEY_READ, sub), ERROR_SUCCESS);
  }
  for (const char16_t* name : {u"second", u"first", u"Third"}) ASSERT_EQ(key.SetDword(name, 1), ERROR_SUCCESS);

  std::vector<std::u16string> keys;
  std::u16string name;
  Status status = ERROR_SUCCESS;
  // The status is assigned in the condition so that the code which ended the loop can be checked;
  // otherwise a read error would look like the end of the list.
  for (uint32_t i = 0; (status = key.EnumKey(i, name)) == ERROR_SUCCESS; ++i) keys.push_back(name);
  EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));

  std::vector<std::u16string> values;
  ValueInfo value;
  for (uint32_t i = 0; (status = key.EnumValue(i, value)) == ERROR_SUCCESS; ++i) values.push_back(value.name);
  EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(values, (std::vector<std::u16string>{u"second", u"first", u"Third"}));

  // Index 1 is where "first" was set. Setting it as FIRST must change the data only, not the
  // spelling or the position.
  ASSERT_EQ(key.SetDword(u"FIRST", 2), ERROR_SUCCESS);
  EXPECT_EQ(key.EnumValue(1, value), ERROR_SUCCESS);
  EXPECT_EQ(value.name, u"first") << "a value keeps its first name and place";
  EXPECT_EQ(value.data, (Bytes{2, 0, 0, 0}));
}

TEST_F(RegistryTest, RightsOfTheOpenKeyAreEnforced) {
  CreateKey(Hive::kLocalMachine, u"Software\\Test");
  Key key;
  // KEY_READ is 0x20019, which contains the bits 0x1, 0x8 and 0x10 but not KEY_SET_VALUE, 0x2.
  ASSERT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Test", KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(key.SetDword(u"x", 1), ERROR_ACCESS_DENIED);
  // There is no value x, so this also shows that the right is checked before the name is looked
  // up.
  EXPECT_EQ(key.DeleteValue(u"x"), ERROR_ACCESS_DENIED);

  ASSERT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Test", KEY_QUERY_VALUE, key), ERROR_SUCCESS);
  std::u16string name;
  EXPECT_EQ(key.EnumKey(0, name), ERROR_ACCESS_DENIED);
  std::unique_ptr<ChangeNotification> notification = ChangeNotification::Create();
  ASSERT_NE(notification, nullptr);
  EXPECT_EQ(notification->Arm(key, true, REG_NOTIFY_CHANGE_LAST_SET), ERROR_ACCESS_DENIED);

  // A closed Key has no rights either, but the call must report the missing handle, not the
  // missing right.
  key.Close();
  EXPECT_EQ(key.SetDword(u"x", 1), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, ThirtyTwoBitViewSeesTheRedirectedSoftwareKey) {
  Key key32 = CreateKey(Hive::kLocalMachine, u"Software\\Nembris", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  ASSERT_EQ(key32.SetDword(u"view", 32), ERROR_SUCCESS);
  EXPECT_EQ(key32.stored_path(), u"Software\\WOW6432Node\\Nembris");

  // This makes a second key beside the redirected one, so the value set through the 32-bit view is
  // not in it.
  Key key64 = CreateKey(Hive::kLocalMachine, u"Software\\Nembris", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  EXPECT_EQ(key64.QueryValue(u"view", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  Key through64;
  ASSERT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\WOW6432Node\\Nembris", KEY_READ, through64), ERROR_SUCCESS);
  EXPECT_EQ(Data(through64, u"view"), (Bytes{32, 0, 0, 0}));

  // Sub-keys opened from a 32-bit key stay in its view; HKCU is shared.
  Key child;
  ASSERT_EQ(key32.CreateSubKey(u"Velmora", KEY_READ, child), ERROR_SUCCESS);
  EXPECT_EQ(child.stored_path(), u"Software\\WOW6432Node\\Nembris\\Velmora");
  // The redirection applies to the machine hive only, so the 32-bit bit leaves this path
  // unchanged.
  Key user = CreateKey(Hive::kCurrentUser, u"Software\\Nembris", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  EXPECT_EQ(user.stored_path(), u"Software\\Nembris");
}

TEST_F(RegistryTest, HivesAndMachineRootsAreSeparate) {
  Key machine = CreateKey(Hive::kLocalMachine, u"Software\\Test");
  ASSERT_EQ(machine.SetDword(u"where", 1), ERROR_SUCCESS);
  Key user;
  EXPECT_EQ(Key::Open(Hive::kCurrentUser, u"Software\\Test", KEY_READ, user), ERROR_FILE_NOT_FOUND);

  {
    // Takes the place of the fixture's root until the end of the block.
    velmora::test::ScopedMachineRoot other_machine;
    Key other;
    EXPECT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Test", KEY_READ, other), ERROR_FILE_NOT_FOUND);
    other = CreateKey(Hive::kLocalMachine, u"Software\\Test");
    // Uses the same path and name as the outer root but another number, so a write that reached
    // the wrong root would show in the last check.
    ASSERT_EQ(other.SetDword(u"where", 2), ERROR_SUCCESS);
    EXPECT_EQ(Data(other, u"where"), (Bytes{2, 0, 0, 0}));
  }
  // The key keeps no copy: it reads the root it is used in, which is ours again.
  EXPECT_EQ(Data(machine, u"where"), (Bytes{1, 0, 0, 0}));
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
  Key key = CreateKey(Hive::kLocalMachine, u"Software\\Test");
  // Creating the grandchild makes Child as well, which the deletions below rely on.
  Key child = CreateKey(Hive::kLocalMachine, u"Software\\Test\\Child\\Grandchild");
  ASSERT_EQ(key.SetDword(u"v", 1), ERROR_SUCCESS);
  EXPECT_EQ(key.DeleteValue(u"V"), ERROR_SUCCESS);
  EXPECT_EQ(key.DeleteValue(u"v"), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(key.DeleteSubKey(u"Child"), ERROR_ACCESS_DENIED) << "a key with sub-keys stays";
  EXPECT_EQ(key.DeleteSubKey(u"Child\\Grandchild"), ERROR_SUCCESS);
  // The Key is still open but its path is gone, which is reported differently from a key that was
  // not found on opening.
  EXPECT_EQ(child.SetDword(u"x", 1), ERROR_KEY_DELETED);
  EXPECT_EQ(key.DeleteSubKey(u"Nothing"), ERROR_FILE_NOT_FOUND);

  CreateKey(Hive::kLocalMachine, u"Software\\Test\\Child\\Grandchild");
  EXPECT_EQ(child.SetDword(u"x", 1), ERROR_SUCCESS) << "the same path is the same key";
  // Removes Grandchild along with Child, and finds Child without regard to case.
  EXPECT_EQ(key.DeleteTree(u"child"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Test\\Child", KEY_READ, gone), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(key.SetDword(u"v", 1), ERROR_SUCCESS);
  CreateKey(Hive::kLocalMachine, u"Software\\Test\\Again");
  // The key itself survives with an empty path: the enumerations below report an empty list, not a
  // deleted key.
  EXPECT_EQ(key.DeleteTree(u""), ERROR_SUCCESS);
  std::u16string name;
  ValueInfo value;
  EXPECT_EQ(key.EnumKey(0, name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(key.EnumValue(0, value), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, DamagedHiveIsNeitherReadNorOverwritten) {
  Key key = CreateKey(Hive::kLocalMachine, u"Software\\Test");
  const std::string path = internal::RegistryFolder() + "/" + internal::HiveFileName(Hive::kLocalMachine);
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the registry reads it.
  std::ofstream(path, std::ios::trunc) << "velmora-hive 1\nsequence 9\nkey 0 Software\n";  // no end line

  // A write has to read the hive first and must stop there. Carrying on with an empty tree would
  // replace the damaged file and lose what could still be recovered from it.
  EXPECT_EQ(key.SetDword(u"x", 1), ERROR_BADDB);
  EXPECT_EQ(key.QueryValue(u"x", nullptr, nullptr, nullptr), ERROR_BADDB);
  Key other;
  EXPECT_EQ(Key::Open(Hive::kLocalMachine, u"Software", KEY_READ, other), ERROR_BADDB);
  std::ifstream file(path);
  // The parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "velmora-hive 1\nsequence 9\nkey 0 Software\n");
}

TEST_F(RegistryTest, UnwritableRegistryFolderFailsTheWrite) {
  // A file where the registry folder belongs: nothing can be written there.
  std::ofstream(internal::RegistryFolder()) << "in the way";
  Key key;
  EXPECT_EQ(Key::Create(Hive::kLocalMachine, u"Software\\Test", KEY_ALL_ACCESS, key), ERROR_CANTWRITE);
  // With no hive to be found the registry counts as empty, so reading reports a missing key where
  // writing reports a failure.
  EXPECT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Test", KEY_READ, key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, WritersInParallelLoseNothing) {
  CreateKey(Hive::kLocalMachine, u"Software\\Test");
  constexpr int kThreads = 6;
  constexpr int kValuesEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread opens a Key of its own, because one Key must not be used by two threads at a
    // time. t is captured by value since the loop goes on changing it.
    threads.emplace_back([t] {
      Key key;
      ASSERT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Test", KEY_SET_VALUE, key), ERROR_SUCCESS);
      for (int i = 0; i < kValuesEach; ++i) {
        const std::string name = std::to_string(t) + "." + std::to_string(i);
        ASSERT_EQ(key.SetDword(std::u16string(name.begin(), name.end()), t * 100 + i), ERROR_SUCCESS);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  Key key;
  ASSERT_EQ(Key::Open(Hive::kLocalMachine, u"Software\\Test", KEY_READ, key), ERROR_SUCCESS);
  ValueInfo value;
  // 6 threads with 15 values each make 90 distinct names. Index 89 must exist and index 90 must
  // not, so the two calls together check the exact count.
  EXPECT_EQ(key.EnumValue(kThreads * kValuesEach - 1, value), ERROR_SUCCESS);
  EXPECT_EQ(key.EnumValue(kThreads * kValuesEach, value), ERROR_NO_MORE_ITEMS);
}

// Builds a single digit, so it holds for 0 to 9 only; 10 would give "v:".
std::u16string NumberedName(int i) { return {u'v', static_cast<char16_t>(u'0' + i)}; }

// A writer killed at a random point of a stream of writes leaves a hive that
// still reads, holding for each value the old or the new number.
TEST_F(RegistryTest, KillDuringWritesLeavesOldOrNewValues) {
  constexpr int kValues = 8;
  CreateKey(Hive::kLocalMachine, u"Software\\Test");
  // The writer gets 0, 23, 46 and 69 further reads' worth of time, so the kills fall at different
  // points of its work.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      Key key;
      // _exit skips the destructors and exit handlers copied by fork, so the child cannot clean up
      // the test's machine root. Codes 2 and 3 show up in the message of the WIFSIGNALED check.
      if (Key::Open(Hive::kLocalMachine, u"Software\\Test", KEY_SET_VALUE, key) != ERROR_SUCCESS) _exit(2);
      // Round r writes r into v0, v1, ... in order, so a snapshot always
      // reads as r for a prefix of the values and r - 1 for the rest.
      for (uint32_t round = 1;; ++round) {
        for (int i = 0; i < kValues; ++i) {
          if (key.SetDword(NumberedName(i), round) != ERROR_SUCCESS) _exit(3);
        }
      }
    }
    // Once it writes, let it go on for a while, then kill it wherever it is.
    Key reader = CreateKey(Hive::kLocalMachine, u"Software\\Test", KEY_READ);
    // Ends the wait when the writer fails to produce v0, so that the test fails and does not hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ValueInfo value;
    while (reader.GetValue(u"v0", value) != ERROR_SUCCESS && std::chrono::steady_clock::now() < deadline) {
    }
    for (int reads = 0; reads < attempt * 23; ++reads) reader.GetValue(u"v0", value);
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    int status = 0;
    // Once the writer is reaped the hive no longer changes, so the separate queries below all see
    // the same state.
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;

    std::vector<uint32_t> numbers;
    for (int i = 0; i < kValues; ++i) {
      uint32_t number = 0;
      uint32_t size = sizeof number;
      const Status read = reader.QueryValue(NumberedName(i), nullptr,
                                            reinterpret_cast<uint8_t*>(&number), &size);
      // Values can be missing only if the kill fell in the first round. They are written in order,
      // so nothing follows the first missing one.
      if (read == ERROR_FILE_NOT_FOUND) break;  // not written yet
      ASSERT_EQ(read, ERROR_SUCCESS);
      numbers.push_back(number);
    }
    // A kill after v2 was written in round 5 leaves 5 5 5 4 4 4 4 4: each number equals the first
    // or is one less, and none is larger than the one before it.
    for (size_t i = 1; i < numbers.size(); ++i) {
      EXPECT_TRUE(numbers[i] == numbers[0] || numbers[i] + 1 == numbers[0]) << i << ": " << numbers[i];
      EXPECT_LE(numbers[i], numbers[i - 1]);
    }
    // The next writer cleans up after the dead one and goes on.
    Key key = CreateKey(Hive::kLocalMachine, u"Software\\Test");
    ASSERT_EQ(key.SetDword(u"after", 1), ERROR_SUCCESS);
    // A write that was cut off may leave its temporary file behind; after the next successful
    // write none may remain.
    for (const auto& entry : std::filesystem::directory_iterator(internal::RegistryFolder())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
    // Removes v0 to v7 before the next attempt. Otherwise its wait loop would find the old v0 at
    // once, and numbers from two writers would mix.
    ASSERT_EQ(key.DeleteTree(u""), ERROR_SUCCESS);
  }
}

}  // namespace
}  // namespace platform::registry

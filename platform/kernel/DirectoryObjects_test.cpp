// Directories of the namespace, read the way a driver walks them: open by
// name, query a few entries at a time, follow the links found inside.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/DirectoryObjects.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/testing/ToyControlDriver.h"

namespace ksim {
namespace {

using Entry = std::pair<std::u16string, std::u16string>;  // name, type name
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DirectoryObjectsTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("directory-objects-test");
    LoadDriver("ksimtoy", &toy::DriverEntry);
  }

  NtStatus Open(const char16_t* path, Handle* directory) {
    UnicodeString name = MakeUnicodeString(reinterpret_cast<const Wchar*>(path));
    ObjectAttributes attributes{};
    attributes.length = sizeof(attributes);
    attributes.object_name = &name;
    attributes.attributes = ObjAttribute::kKernelHandle | ObjAttribute::kCaseInsensitive;
    return zw::OpenDirectoryObject(directory, kDirectoryQuery, &attributes);
  }

  // Every entry of `path`, read with a buffer of `length` bytes; the
  // statuses of the queries go to `statuses`.
  std::vector<Entry> ReadAll(const char16_t* path, uint32_t length, bool single,
                             std::vector<NtStatus>* statuses = nullptr) {
    Handle directory = nullptr;
    EXPECT_EQ(Open(path, &directory), status::kSuccess);
    std::vector<uint64_t> buffer(length / 8 + 1);
    std::vector<Entry> entries;
    uint32_t context = 0;
    for (int call = 0; call < 100; ++call) {
      uint32_t used = 0;
      NtStatus result = zw::QueryDirectoryObject(directory, buffer.data(), length, single,
                                                 call == 0, &context, &used);
      if (statuses) statuses->push_back(result);
      if (result != status::kSuccess && result != status::kMoreEntries) break;
      EXPECT_LE(used, length);
      auto* table = reinterpret_cast<ObjectDirectoryInformation*>(buffer.data());
      for (; table->name.buffer; ++table) {
        entries.emplace_back(ToU16(&table->name), ToU16(&table->type_name));
      }
    }
    EXPECT_EQ(zw::Close(directory), status::kSuccess);
    return entries;
  }
};

TEST_F(DirectoryObjectsTest, DirectoriesListTheirObjectsLinksAndSubdirectories) {
  // A disk's partitions are links inside its own directory under \Device.
  UnicodeString partition = MakeUnicodeString(u"\\Device\\Harddisk0\\Partition1");
  UnicodeString volume = MakeUnicodeString(u"\\Device\\HarddiskVolume1");
  ASSERT_EQ(io::CreateSymbolicLink(&partition, &volume), status::kSuccess);
  struct Case {
    const char16_t* path;
    std::vector<Entry> wanted;  // present among the entries
    std::vector<Entry> unwanted;
  } cases[] = {
      {u"\\", {{u"Device", u"Directory"}, {u"Driver", u"Directory"}, {u"GLOBAL??", u"Directory"}},
       {{u"??", u"Directory"}}},
      {u"\\Device",
       {{u"KsimToy", u"Device"}, {u"Harddisk0", u"Directory"}},
       {{u"Partition1", u"SymbolicLink"}}},
      {u"\\device\\HARDDISK0", {{u"Partition1", u"SymbolicLink"}}, {}},
      {u"\\Driver", {{u"ksimtoy", u"Driver"}}, {}},
      // The DOS names are one directory.
      {u"\\??", {{u"KsimToy", u"SymbolicLink"}}, {}},
      {u"\\DosDevices\\", {{u"KsimToy", u"SymbolicLink"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    std::vector<Entry> one_by_one = ReadAll(c.path, 4096, true);
    for (const Entry& entry : c.wanted) EXPECT_THAT(one_by_one, Contains(entry));
    for (const Entry& entry : c.unwanted) EXPECT_THAT(one_by_one, ::testing::Not(Contains(entry)));
    EXPECT_TRUE(std::is_sorted(one_by_one.begin(), one_by_one.end(),
                               [](const Entry& a, const Entry& b) {
                                 return ObjectManager::Normalize(a.first) <
                                        ObjectManager::Normalize(b.first);
                               }));
    // Many per call, in a buffer that holds only some: the same entries.
    std::vector<NtStatus> statuses;
    EXPECT_EQ(ReadAll(c.path, 200, false, &statuses), one_by_one);
    EXPECT_EQ(statuses.back(), status::kNoMoreEntries);
  }
  ASSERT_EQ(io::DeleteSymbolicLink(&partition), status::kSuccess);
  // The directory went with its last entry.
  Handle directory = nullptr;
  EXPECT_EQ(Open(u"\\Device\\Harddisk0", &directory), status::kObjectNameNotFound);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

TEST_F(DirectoryObjectsTest, QueriesReportSmallBuffersAndTheEnd) {
  Handle directory = nullptr;
  EXPECT_EQ(Open(u"\\Nowhere", &directory), status::kObjectNameNotFound);
  // Not a directory: a device's name.
  EXPECT_EQ(Open(u"\\Device\\KsimToy", &directory), status::kObjectNameNotFound);
  ASSERT_EQ(Open(u"\\Driver", &directory), status::kSuccess);
  uint64_t buffer[64];
  uint32_t context = 0;
  uint32_t used = 0;
  // The one entry is "ksimtoy", type "Driver": two records and the strings.
  const uint32_t one = 2 * sizeof(ObjectDirectoryInformation) + sizeof(u"ksimtoy") +
                       sizeof(u"Driver");
  EXPECT_EQ(zw::QueryDirectoryObject(directory, buffer, one - 1, false, true, &context, &used),
            status::kBufferTooSmall);
  EXPECT_EQ(used, one);
  EXPECT_EQ(context, 0u);
  ASSERT_EQ(zw::QueryDirectoryObject(directory, buffer, one, false, true, &context, &used),
            status::kSuccess);
  EXPECT_EQ(used, one);
  EXPECT_EQ(context, 1u);
  auto* table = reinterpret_cast<ObjectDirectoryInformation*>(buffer);
  EXPECT_EQ(ToU16(&table[0].name), u"ksimtoy");
  EXPECT_EQ(table[0].name.buffer[table[0].name.length / 2], 0);
  EXPECT_EQ(table[1].name.buffer, nullptr);
  EXPECT_EQ(zw::QueryDirectoryObject(directory, buffer, sizeof(buffer), false, false, &context,
                                     &used),
            status::kNoMoreEntries);
  // A restart reads from the first again.
  EXPECT_EQ(zw::QueryDirectoryObject(directory, buffer, sizeof(buffer), false, true, &context,
                                     &used),
            status::kSuccess);
  // A directory handle is no link, and a link handle no directory.
  Wchar storage[64];
  UnicodeString target{0, sizeof(storage), storage};
  EXPECT_EQ(zw::QuerySymbolicLinkObject(directory, &target, nullptr), status::kInvalidHandle);
  EXPECT_EQ(zw::Close(directory), status::kSuccess);
  UnicodeString name = MakeUnicodeString(u"\\GLOBAL??\\KsimToy");
  ObjectAttributes attributes{};
  attributes.length = sizeof(attributes);
  attributes.object_name = &name;
  attributes.attributes = ObjAttribute::kKernelHandle;
  Handle link = nullptr;
  ASSERT_EQ(zw::OpenSymbolicLinkObject(&link, 0, &attributes), status::kSuccess);
  EXPECT_EQ(zw::QueryDirectoryObject(link, buffer, sizeof(buffer), false, true, &context, &used),
            status::kInvalidHandle);
  EXPECT_EQ(zw::Close(link), status::kSuccess);
  EXPECT_THAT(TakeReports(), IsEmpty());
}

}  // namespace
}  // namespace ksim

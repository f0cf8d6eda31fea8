// The machine's files as the setup programs see them: a file in use can be
// moved but not deleted or replaced, and operations left for the restart
// are listed in the registry and carried out by the next start.

#include "platform/files/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/machine/MachineRoot.h"
#include "platform/text/Unicode.h"
#include "testing/ScopedMachineRoot.h"

namespace {

namespace files = platform::files;

TEST(FilesTest, AFileInUseMovesButIsNeitherDeletedNorReplaced) {
  velmora::test::ScopedMachineRoot machine;
  const std::u16string source = platform::text::Utf8ToUtf16(machine.path() + "/new.sys");
  std::ofstream(machine.path() + "/new.sys") << "new";
  const std::u16string loaded = u"C:\\Windows\\System32\\drivers\\kesmet.sys";
  ASSERT_EQ(files::CopyFile(source, loaded, false), 0u) << "the system folders exist";
  EXPECT_EQ(files::CopyFile(source, loaded, true), files::ERROR_FILE_EXISTS);
  {
    files::FileInUse image(platform::LocalPath(loaded));
    ASSERT_TRUE(image.held());
    EXPECT_EQ(files::DeleteFile(loaded), files::ERROR_ACCESS_DENIED);
    EXPECT_NE(files::CopyFile(source, loaded, false), 0u);
    EXPECT_EQ(files::MoveFileEx(loaded, loaded + u".delete", files::MOVEFILE_REPLACE_EXISTING), 0u);
    EXPECT_EQ(files::DeleteFile(loaded + u".delete"), files::ERROR_ACCESS_DENIED) << "the lock moved with it";
    EXPECT_EQ(files::CopyFile(source, loaded, false), 0u);
  }
  EXPECT_EQ(files::DeleteFile(loaded + u".delete"), 0u);
  EXPECT_EQ(files::DeleteFile(loaded + u".delete"), files::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(machine.path() + "/Windows/System32/drivers/kesmet.sys"));
}

TEST(FilesTest, TheRestartListIsCarriedOutByTheNextStart) {
  velmora::test::ScopedMachineRoot machine;
  const std::u16string drivers = u"C:\\Windows\\System32\\drivers\\";
  std::filesystem::create_directories(machine.path() + "/Windows/System32/drivers");
  for (const char* name : {"a.sys", "b.sys", "c.sys"}) {
    std::ofstream(machine.path() + "/Windows/System32/drivers/" + name) << name;
  }
  EXPECT_EQ(files::MoveFileEx(drivers + u"a.sys", u"", files::MOVEFILE_DELAY_UNTIL_REBOOT), 0u);
  EXPECT_EQ(files::MoveFileEx(drivers + u"b.sys", drivers + u"d.sys", files::MOVEFILE_DELAY_UNTIL_REBOOT), 0u);
  EXPECT_EQ(files::MoveFileEx(drivers + u"c.sys", u"", files::MOVEFILE_DELAY_UNTIL_REBOOT), 0u);
  EXPECT_TRUE(files::FileExists(drivers + u"a.sys")) << "nothing happens before the restart";
  using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
  EXPECT_EQ(files::PendingOperations(),
            (Pairs{{drivers + u"a.sys", u""}, {drivers + u"b.sys", drivers + u"d.sys"}, {drivers + u"c.sys", u""}}));
  {
    files::FileInUse still_loaded(platform::LocalPath(drivers + u"c.sys"));
    files::RunPendingOperations();
  }
  EXPECT_FALSE(files::FileExists(drivers + u"a.sys"));
  EXPECT_TRUE(files::FileExists(drivers + u"d.sys"));
  EXPECT_EQ(files::PendingOperations(), (Pairs{{drivers + u"c.sys", u""}})) << "in use: left for the next one";
  files::RunPendingOperations();
  EXPECT_EQ(files::PendingOperations(), Pairs{});
  EXPECT_FALSE(files::FileExists(drivers + u"c.sys"));
}

}  // namespace

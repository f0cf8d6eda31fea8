#include "common/Core/System/DataFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/Core/Config/Config.h"
#include "platform/shell/KnownFolders.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::Core::Tools {
namespace {

namespace fs = std::filesystem;

class DataFolderTest : public ::testing::Test {
 protected:
  std::string Root() const { return machine_.path(); }
  std::string UserFolder() const {
    return Root() + "/Users/" + platform::shell::CurrentUserName() + "/AppData/Local";
  }

  velmora::test::ScopedMachineRoot machine_;
};

TEST_F(DataFolderTest, MachineHomeIsStoredOnceAndThenTakenFromTheSetting) {
  EXPECT_FALSE(Config::HasValue("system_home_path"));
  EXPECT_EQ(GetSystemHomePath(true), Root() + "/ProgramData");
  EXPECT_EQ(Config::GetUtf8("system_home_path", ""), Root() + "/ProgramData");

  const std::string elsewhere = Root() + "/elsewhere";
  Config::SetUtf8("system_home_path", elsewhere);
  EXPECT_EQ(GetSystemHomePath(true), elsewhere) << "taken without asking the shell";
  const std::string folder = GetDataFolder(true);
  EXPECT_EQ(folder, elsewhere + "/Nembris/Velmora");
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0055, 0055u) << "open to every user";
}

TEST_F(DataFolderTest, UserHomeNeverTouchesTheSetting) {
  Config::SetUtf8("system_home_path", Root() + "/elsewhere");
  EXPECT_EQ(GetSystemHomePath(false), UserFolder());
  EXPECT_EQ(GetDataFolder(false), UserFolder() + "/Nembris/Velmora");
  EXPECT_TRUE(fs::is_directory(UserFolder() + "/Nembris/Velmora"));
  EXPECT_EQ(Config::GetUtf8("system_home_path", ""), Root() + "/elsewhere");

  velmora::test::ScopedMachineRoot fresh;
  GetDataFolder(false);
  EXPECT_FALSE(Config::HasValue("system_home_path"));
}

TEST_F(DataFolderTest, EmptyHomePathNeverMeansTheCurrentFolder) {
  // The user's profile cannot be made, so the home path comes out empty.
  std::ofstream(Root() + "/Users") << "in the way";
  const fs::path work = Root() + "/work";
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  EXPECT_EQ(GetSystemHomePath(false), "");
  const std::string folder = GetDataFolder(false);
  fs::current_path(previous);

  EXPECT_EQ(folder, Root() + "/ProgramData/Nembris/Velmora");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(work / "Nembris"));
}

TEST_F(DataFolderTest, UnwritableSettingLeavesTheShellAnswer) {
  // A damaged hive takes no writes: the folder is still answered, and the
  // shell is asked again at the next call.
  GetSystemHomePath(false);  // makes the machine root's folders
  fs::create_directories(Root() + "/registry");
  std::ofstream(Root() + "/registry/machine.hive") << "velmora-hive 1\n";
  EXPECT_EQ(GetSystemHomePath(true), Root() + "/ProgramData");
  EXPECT_EQ(GetSystemHomePath(true), Root() + "/ProgramData");
}

}  // namespace
}  // namespace tarvo::Core::Tools

/*
 * Checks GetFolderPath against a temporary machine root: where the two folders lie, when they are
 * made, and that a failure leaves the caller's path alone. The expected user folder is built with
 * CurrentUserName, so the tests run under any login.
 */
#include "platform/shell/KnownFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/ScopedMachineRoot.h"

namespace platform::shell {
namespace {

TEST(KnownFolders, FoldersLieUnderTheMachineRootAndAreCreatedOnRequest) {
  velmora::test::ScopedMachineRoot machine;
  std::string path = "unchanged";
  EXPECT_FALSE(GetFolderPath(KnownFolder::kCommonAppData, FolderCreation::kNever, path));
  EXPECT_EQ(path, "unchanged");

  ASSERT_TRUE(GetFolderPath(KnownFolder::kCommonAppData, FolderCreation::kIfMissing, path));
  EXPECT_EQ(path, machine.path() + "/ProgramData");
  ASSERT_TRUE(GetFolderPath(KnownFolder::kLocalAppData, FolderCreation::kIfMissing, path));
  EXPECT_EQ(path, machine.path() + "/Users/" + CurrentUserName() + "/AppData/Local");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a user's own folder is private";
  // Made by the call above, the folder is now found without leave to create it.
  EXPECT_TRUE(GetFolderPath(KnownFolder::kLocalAppData, FolderCreation::kNever, path));
}

TEST(KnownFolders, SomethingInTheWayFails) {
  velmora::test::ScopedMachineRoot machine;
  // The temporary stream closes at the end of this statement, so the file already blocks "Users"
  // when the folders below it are to be made.
  std::ofstream(machine.path() + "/Users") << "not a folder";
  std::string path = "unchanged";
  EXPECT_FALSE(GetFolderPath(KnownFolder::kLocalAppData, FolderCreation::kIfMissing, path));
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(std::filesystem::is_regular_file(machine.path() + "/Users"));
}

}  // namespace
}  // namespace platform::shell

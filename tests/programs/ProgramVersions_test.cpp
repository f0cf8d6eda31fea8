// The programs and the installer helper library as the build leaves them
// carry their version, read from the file as the installer and the update
// check read it.

#include <gtest/gtest.h>

#include <string>

#include "platform/resources/FileVersion.h"
#include "platform/text/Unicode.h"

namespace {

std::string FileVersionOf(const char* program) {
  platform::resources::FileVersionInfo info;
  std::u16string version;
  if (!platform::resources::ReadFileVersionInfo(program, info) ||
      !platform::resources::QueryFileVersionString(info, u"\\StringFileInfo\\040904b0\\FileVersion", version)) {
    return "<none>";
  }
  return platform::text::Utf16ToUtf8(version);
}

TEST(ProgramVersionsTest, EveryProgramCarriesTheVersionOfTheBuild) {
  const struct {
    const char* program;
    const char* version;
  } kPrograms[] = {
      {SERVICE_PROGRAM, TREE_FILE_VERSION},
      {CLIENT_PROGRAM, TREE_FILE_VERSION},
      {SETUP_PROGRAM, SETUP_FILE_VERSION},
      {INSTALLER_HELPER, TREE_FILE_VERSION},
  };
  for (const auto& p : kPrograms) {
    SCOPED_TRACE(p.program);
    EXPECT_EQ(FileVersionOf(p.program), p.version);
  }
}

}  // namespace

// The INF store of the machine as SetupCopyOEMInfW fills it.

#include "platform/setupapi/DeviceSetup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/text/Unicode.h"
#include "testing/FileSizeLimit.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/TempFolder.h"

namespace platform::setupapi {
namespace {

namespace fs = std::filesystem;

// A class INF of some size, so that a full disk can cut it.
std::string InfText(const std::string& provider) {
  return "[Version]\nSignature=\"$Windows NT$\"\nClass=USB\nClassGuid={36FC9E60-C465-11CF-8056-444553540000}\n"
         "Provider=" + provider + "\n; " + std::string(2000, 'x') + "\n";
}

std::string StoredText(const velmora::test::ScopedMachineRoot& machine, const std::string& name) {
  std::ifstream file(machine.path() + "/Windows/INF/" + name, std::ios::binary);
  return file ? std::string(std::istreambuf_iterator<char>(file), {}) : std::string("<missing>");
}

size_t StoredCount(const velmora::test::ScopedMachineRoot& machine) {
  std::error_code missing;
  const fs::directory_iterator entries(machine.path() + "/Windows/INF", missing);
  return missing ? 0 : static_cast<size_t>(std::distance(entries, fs::directory_iterator()));
}

// The same text is stored once; another text takes the next free name.
TEST(CopyOemInfTest, EachTextIsStoredOnceUnderTheNextFreeName) {
  velmora::test::ScopedMachineRoot machine;
  const velmora::test::TempFolder product("velmora-product");
  const std::u16string first = text::Utf8ToUtf16(product.Write("first.inf", InfText("First")));
  const std::u16string second = text::Utf8ToUtf16(product.Write("second.inf", InfText("Second")));
  EXPECT_EQ(CopyOemInf(first), ERROR_SUCCESS);
  EXPECT_EQ(CopyOemInf(first), ERROR_SUCCESS);
  EXPECT_EQ(CopyOemInf(second), ERROR_SUCCESS);
  EXPECT_EQ(StoredText(machine, "oem0.inf"), InfText("First"));
  EXPECT_EQ(StoredText(machine, "oem1.inf"), InfText("Second"));
  EXPECT_EQ(StoredCount(machine), 2u);
}

// An INF that a full disk cuts is not reported stored, and no cut copy is
// left in the store under a name of its own.
TEST(CopyOemInfTest, AnInfThatCannotBeStoredWholeIsAFailure) {
  velmora::test::ScopedMachineRoot machine;
  const velmora::test::TempFolder product("velmora-product");
  const std::u16string inf = text::Utf8ToUtf16(product.Write("product.inf", InfText("Product")));
  fs::create_directories(machine.path() + "/Windows/INF");
  DWORD result = ERROR_SUCCESS;
  {
    const velmora::test::FileSizeLimit full_disk(512);
    result = CopyOemInf(inf);
  }
  EXPECT_NE(result, ERROR_SUCCESS);
  EXPECT_EQ(StoredCount(machine), 0u);
  EXPECT_EQ(CopyOemInf(inf), ERROR_SUCCESS) << "with room again";
  EXPECT_EQ(StoredText(machine, "oem0.inf"), InfText("Product"));
}

}  // namespace
}  // namespace platform::setupapi

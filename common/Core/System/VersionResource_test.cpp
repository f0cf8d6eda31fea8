/*
 * Covers the version lookup at two levels: modules loaded with dlopen go through
 * ReadVersionResource, while a resource built in the test goes straight to QueryVersionString.
 */
#include "common/Core/System/VersionResource.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/resources/VersionResource.h"

namespace tarvo::hardware {
namespace {

std::u16string VersionOfModule(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  if (!module) return u"(not loaded)";
  // Read before dlclose, since the handle is good only while the module is loaded; the returned
  // string owns its text and outlives it.
  std::u16string version = ReadVersionResource(module);
  dlclose(module);
  return version;
}

TEST(VersionResource, FileVersionThenProductVersionThenNothing) {
  EXPECT_EQ(VersionOfModule(MODULE_WITH_FILE_VERSION), u"3.6.12192");
  EXPECT_EQ(VersionOfModule(MODULE_WITH_PRODUCT_VERSION_ONLY), u"3.6");
  EXPECT_EQ(VersionOfModule(MODULE_WITHOUT_VERSION), u"");
  EXPECT_EQ(ReadVersionResource(nullptr), u"") << "this test program carries no version";
}

// Table and string names match in either case, and the closing backslash may be left out. Another
// table, another string, another root or a path that ends at the table finds nothing.
TEST(VersionResource, QueryPathsLikeTheSystemOnes) {
  const platform::resources::VersionString strings[] = {{u"FileVersion", u"1.2"}};
  const platform::resources::VersionResource resource{platform::resources::kVersionResourceMagic, u"040904b0",
                                                      strings, 1};
  const struct {
    const char16_t* path;
    bool found;
  } kCases[] = {
      {u"\\StringFileInfo\\040904b0\\FileVersion\\", true},
      {u"\\StringFileInfo\\040904B0\\fileversion", true},
      {u"\\StringFileInfo\\040904e4\\FileVersion\\", false},  // another table
      {u"\\StringFileInfo\\040904b0\\ProductVersion\\", false},
      {u"\\VarFileInfo\\040904b0\\FileVersion", false},
      {u"\\StringFileInfo\\040904b0", false},
  };
  for (const auto& test : kCases) {
    // A miss must leave the output alone, so the text starts with a value that a hit would
    // replace.
    std::u16string value = u"unchanged";
    EXPECT_EQ(platform::resources::QueryVersionString(resource, test.path, value), test.found);
    EXPECT_EQ(value, test.found ? u"1.2" : u"unchanged");
  }
}

}  // namespace
}  // namespace tarvo::hardware

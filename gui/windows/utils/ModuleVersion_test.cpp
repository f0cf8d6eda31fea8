/*
 * Checks the version text of a program that carries a version resource.
 */
#include "gui/windows/utils/ModuleVersion.h"

#include <gtest/gtest.h>

#include "platform/resources/VersionResource.h"

// Applies to the whole program, so the test in CritSection_test.cpp that expects an empty version
// must be built into another one.
VELMORA_VERSION_RESOURCE(u"3.7.12345", u"3.7");

namespace {

TEST(ModuleVersionTest, TheFileVersionWinsOverTheProductVersion) {
  EXPECT_EQ(GetModuleVersionString(nullptr), u"3.7.12345");
}

}  // namespace

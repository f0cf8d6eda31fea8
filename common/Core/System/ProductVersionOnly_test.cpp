// A program whose version resource has a ProductVersion and no FileVersion:
// its version text is "0", whatever the product says.
#include <gtest/gtest.h>

#include "common/Core/System/SystemInfo.h"
#include "common/Core/System/VersionResource.h"
#include "platform/registry/RegistryTesting.h"
#include "platform/resources/VersionResource.h"

namespace {
const platform::resources::VersionString kStrings[] = {{u"ProductVersion", u"3.6"}};
}  // namespace
extern "C" __attribute__((visibility("default"), used)) const platform::resources::VersionResource
    velmora_version_resource = {platform::resources::kVersionResourceMagic, u"040904b0", kStrings, 1};

namespace tarvo::Core::Tools {
namespace {

TEST(ProductVersionOnly, AppVersionIsZero) {
  platform::registry::test_support::ScopedMachineRoot machine;
  ASSERT_EQ(hardware::ReadVersionResource(nullptr), u"3.6") << "the resource is there";
  EXPECT_EQ(GetAppVersion(), "0");
  EXPECT_EQ(GetUserAgent().rfind("Tarvo/0 (", 0), 0u) << GetUserAgent();
}

}  // namespace
}  // namespace tarvo::Core::Tools

// A program that carries a version resource, as the service does.
#include <gtest/gtest.h>

#include "common/Core/System/SystemInfo.h"
#include "platform/resources/VersionResource.h"
#include "testing/ScopedMachineRoot.h"

VELMORA_VERSION_RESOURCE(u"3.6.12192", u"3.6");

namespace tarvo::Core::Tools {
namespace {

TEST(AppVersion, ComesFromTheProgramsOwnResource) {
  velmora::test::ScopedMachineRoot machine;
  EXPECT_EQ(GetAppVersion(), "3.6.12192");
  EXPECT_EQ(GetUserAgent(), "Tarvo/3.6.12192 (Windows; 10.0.19045)");
}

}  // namespace
}  // namespace tarvo::Core::Tools

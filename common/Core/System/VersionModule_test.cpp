// A loadable module with or without a version resource, for the reader's
// tests; which one it is comes from the build.
#include "platform/resources/VersionResource.h"

#if defined(MODULE_WITH_FILE_VERSION)
VELMORA_VERSION_RESOURCE(u"3.6.12192", u"3.6");
#elif defined(MODULE_WITH_PRODUCT_VERSION_ONLY)
namespace {
const platform::resources::VersionString kStrings[] = {{u"ProductVersion", u"3.6"}};
}  // namespace
extern "C" __attribute__((visibility("default"))) const platform::resources::VersionResource
    velmora_version_resource = {platform::resources::kVersionResourceMagic, u"040904b0", kStrings, 1};
#endif

extern "C" __attribute__((visibility("default"))) int velmora_test_module_marker() { return 1; }

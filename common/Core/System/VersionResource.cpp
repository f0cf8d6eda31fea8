#include "common/Core/System/VersionResource.h"

#include "platform/resources/VersionResource.h"

namespace tarvo::hardware {

std::u16string ReadVersionResource(void* module) {
  const platform::resources::VersionResource* resource = platform::resources::FindVersionResource(module);
  if (!resource) return {};
  std::u16string version;
  if (!platform::resources::QueryVersionString(*resource, u"\\StringFileInfo\\040904b0\\FileVersion\\", version) &&
      !platform::resources::QueryVersionString(*resource, u"\\StringFileInfo\\040904b0\\ProductVersion\\", version)) {
    return {};
  }
  // The text ends at its first NUL, as the resource's strings do.
  return version.substr(0, version.find(u'\0'));
}

}  // namespace tarvo::hardware

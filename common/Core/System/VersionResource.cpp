#include "common/Core/System/VersionResource.h"

#include "platform/resources/VersionResource.h"

namespace tarvo::hardware {
namespace {

constexpr char16_t kFileVersion[] = u"\\StringFileInfo\\040904b0\\FileVersion\\";
constexpr char16_t kProductVersion[] = u"\\StringFileInfo\\040904b0\\ProductVersion\\";

// The string `path` of the module's version resource, up to its first NUL
// as the resource's strings end. False when the module has no such string.
bool QueryString(void* module, const char16_t* path, std::u16string& text) {
  text.clear();
  const platform::resources::VersionResource* resource = platform::resources::FindVersionResource(module);
  if (!resource || !platform::resources::QueryVersionString(*resource, path, text)) return false;
  text.resize(text.find(u'\0') == std::u16string::npos ? text.size() : text.find(u'\0'));
  return true;
}

}  // namespace

std::u16string ReadVersionResource(void* module) {
  std::u16string version;
  if (!QueryString(module, kFileVersion, version)) QueryString(module, kProductVersion, version);
  return version;
}

std::u16string ReadFileVersion(void* module) {
  std::u16string version;
  QueryString(module, kFileVersion, version);
  return version;
}

}  // namespace tarvo::hardware

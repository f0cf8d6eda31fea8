/*
 * Looks up the version resource that a module exports under a fixed symbol name, and reads strings
 * from it by path. The path is split at backslashes and must come to exactly three parts: the
 * fixed word, the table and the string name.
 */
#include "platform/resources/VersionResource.h"

#include <dlfcn.h>

#include <vector>

// Defined by VELMORA_VERSION_RESOURCE in a program that has a version; a
// program without one leaves the weak reference null.
extern "C" __attribute__((weak)) const platform::resources::VersionResource velmora_version_resource;

namespace platform::resources {
namespace {

constexpr char kSymbol[] = "velmora_version_resource";

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find(u'\\');
    // Empty parts are dropped, so "\StringFileInfo\040904b0\FileVersion\" gives three parts with
    // or without its outer backslashes.
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::u16string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

const VersionResource* FindVersionResource(ModuleHandle module) {
  // The running program is reached through the weak reference, whose address is null when nothing
  // defines it; other modules go through dlsym.
  const VersionResource* resource =
      module ? static_cast<const VersionResource*>(dlsym(module, kSymbol)) : &velmora_version_resource;
  return resource && resource->magic == kVersionResourceMagic ? resource : nullptr;
}

bool QueryVersionString(const VersionResource& resource, std::u16string_view path, std::u16string& value) {
  const std::vector<std::u16string_view> parts = SplitPath(path);
  if (parts.size() != 3 || !SameIgnoringCase(parts[0], u"StringFileInfo") ||
      !SameIgnoringCase(parts[1], resource.language)) {
    return false;
  }
  for (uint32_t i = 0; i < resource.count; ++i) {
    // An entry with a null value counts as missing, and the search goes on to later entries of the
    // same name.
    if (SameIgnoringCase(parts[2], resource.strings[i].name) && resource.strings[i].value) {
      value = resource.strings[i].value;
      return true;
    }
  }
  return false;
}

}  // namespace platform::resources

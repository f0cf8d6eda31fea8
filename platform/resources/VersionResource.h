#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The version resource of a program or shared module. A module gets one by
// writing VELMORA_VERSION_RESOURCE(u"3.6.12192", u"3.6") once in one of its
// source files (outside any namespace); it then carries the string table
// "040904b0" with "FileVersion" and "ProductVersion".
namespace platform::resources {

inline constexpr uint32_t kVersionResourceMagic = 0x56455231;  // "VER1"

struct VersionString {
  const char16_t* name;
  const char16_t* value;
};

struct VersionResource {
  uint32_t magic;
  const char16_t* language;  // string table name, such as u"040904b0"
  const VersionString* strings;
  uint32_t count;
};

// A loaded module: null for the running program, else a handle from dlopen.
using ModuleHandle = void*;

// The module's version resource, like FindResourceW(module, 1, RT_VERSION)
// and LoadResource; null when it has none. The resource lives as long as the
// module stays loaded.
const VersionResource* FindVersionResource(ModuleHandle module);

// Like VerQueryValueW with a path "\StringFileInfo\<table>\<name>\" (the
// last backslash may be left out; names compare without regard to case).
// False, `value` unchanged, when the table or the string is missing.
bool QueryVersionString(const VersionResource& resource, std::u16string_view path, std::u16string& value);

}  // namespace platform::resources

#define VELMORA_VERSION_RESOURCE(file_version, product_version)                                        \
  namespace {                                                                                           \
  const ::platform::resources::VersionString velmora_version_strings[] = {                             \
      {u"FileVersion", file_version}, {u"ProductVersion", product_version}};                           \
  }                                                                                                     \
  extern "C" __attribute__((visibility("default"), used))                                               \
  const ::platform::resources::VersionResource velmora_version_resource = {                            \
      ::platform::resources::kVersionResourceMagic, u"040904b0", velmora_version_strings,               \
      sizeof velmora_version_strings / sizeof velmora_version_strings[0]}

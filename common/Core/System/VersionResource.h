#pragma once

#include <string>

// Reads the file version a module carries in its version resource.
namespace tarvo::hardware {

// The "FileVersion" of the module's "040904b0" string table, else its
// "ProductVersion", else the empty text (also when the module has no version
// resource). A null module is the running program; any other is a handle
// from dlopen.
std::u16string ReadVersionResource(void* module);

// Only the "FileVersion" of that table: the program's version text, which
// has no fallback (a module with only a ProductVersion gives the empty text).
std::u16string ReadFileVersion(void* module);

}  // namespace tarvo::hardware

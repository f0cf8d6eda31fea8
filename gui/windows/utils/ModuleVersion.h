#pragma once

#include <string>

// The version text of a module (null: the program itself): its file
// version, else its product version, else empty.
std::u16string GetModuleVersionString(void* module);

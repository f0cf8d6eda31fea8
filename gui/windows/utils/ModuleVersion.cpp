/*
 * Hands the module on to the core's version resource reader.
 */
#include "gui/windows/utils/ModuleVersion.h"

#include "common/Core/System/VersionResource.h"

std::u16string GetModuleVersionString(void* module) { return tarvo::hardware::ReadVersionResource(module); }

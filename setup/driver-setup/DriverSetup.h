#pragma once

// The setup tool's two flows: installing the three drivers and adding the
// program's client token, and removing the token and, when no program uses
// the drivers any more (or removal is forced), the drivers.

#include <string>

#include "setup/driver-setup/CommandLine.h"

namespace rigwell {

// 1 when the driver steps ran and the hub filter step succeeded, else 0.
int InstallDrivers(const std::string& token, bool need_drivers);
// 1 when a virtual hub node was removed, else 0 (also when other programs
// still use the drivers).
int UninstallDrivers(const std::string& token, bool force);

// The whole run for `request`, with the tool's own file name; the exit
// code (-1: the file name names no usable token for an install).
int Run(const Request& request, const std::u16string& file_name);

}  // namespace rigwell

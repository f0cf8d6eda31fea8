#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/hardware/HardwareKeys.h"
#include "platform/hardware/KernelQueries.h"
#include "platform/hardware/LinuxFiles.h"

namespace platform::hardware {

// The fields of the first processor in /proc/cpuinfo.
std::map<std::string, std::string> FirstProcessorFields(const LinuxFiles& files);

// "HARDWARE\DESCRIPTION\System\CentralProcessor\0": "VendorIdentifier" from
// /proc/cpuinfo and "~MHz", the processor's fixed rated frequency (see
// RatedMegahertz).
std::unique_ptr<StaticHardwareKey> MakeProcessorKey(const LinuxFiles& files);

// A frequency that stays put while the machine runs: cpufreq's base or
// highest frequency of processor 0, else /proc/cpuinfo's "cpu MHz" when the
// kernel reports there the fixed calibrated clock (no APERF/MPERF counters);
// 0 when there is none.
uint32_t RatedMegahertz(const LinuxFiles& files);

SystemInfo ReadSystemInfo(const LinuxFiles& files, KernelQueries& kernel);

}  // namespace platform::hardware

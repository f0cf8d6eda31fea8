/*
 * Builds the texts that describe the program and its host by asking the platform layer and
 * converting its UTF-16 answers to UTF-8. A failed query becomes a fixed fallback text or false,
 * so callers get no error to handle. GetUserAgent is put together from three of the other
 * functions, so a change to their texts shows there too. The IPv6 answer is the one result kept
 * between calls.
 */
#include "common/Core/System/SystemInfo.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/Core/System/VersionResource.h"
#include "common/Core/Tools.h"
#include "platform/service/ServiceManager.h"
#include "platform/system/SystemInfo.h"

namespace tarvo::Core::Tools {

std::string GetAppVersion() {
  const std::u16string version = hardware::ReadFileVersion(nullptr);
  return version.empty() ? "0" : Utf16StringToUtf8(version);
}

std::string GetOSName() { return "Windows"; }

bool IsOS64Bit() { return sizeof(void*) == 8; }

std::string GetOSVersion() {
  platform::system::OsVersionInfo info;
  if (!platform::system::GetVersionEx(info)) return "unknown";
  const std::string service_pack = Utf16StringToUtf8(info.service_pack);
  char text[256];
  // Both formats take the same four arguments: without a service pack, "%.0s" consumes the empty
  // text and prints nothing. Three numbers of up to 20 digits, 128 bytes of pack text and the
  // punctuation fit in 256 bytes.
  std::snprintf(text, sizeof text, service_pack.empty() ? "%lu.%lu.%lu%.0s" : "%lu.%lu.%lu (%.128s)",
                static_cast<unsigned long>(info.major_version), static_cast<unsigned long>(info.minor_version),
                static_cast<unsigned long>(info.build_number), service_pack.c_str());
  return text;
}

std::string GetHostName() {
  // Room for 15 characters and the terminating NUL.
  constexpr uint32_t kNameBufferLength = 16;
  std::u16string name;
  if (!platform::system::GetComputerName(kNameBufferLength, name)) return "localhost";
  return Utf16StringToUtf8(name);
}

std::string GetUserAgent() {
  return "Tarvo/" + GetAppVersion() + " (" + GetOSName() + "; " + GetOSVersion() + ")";
}

std::string GetConsoleUser() { return "system"; }

bool IsIPv6Available() {
  // Filled once, by whichever thread asks first; the others wait for it.
  static const bool available = platform::system::HasIPv6Transport();
  return available;
}

bool IsRunningAsService() {
  std::vector<platform::service::ServiceStatusProcess> services;
  if (platform::service::EnumServices(services) != platform::registry::ERROR_SUCCESS) return false;
  const auto process_id = static_cast<uint32_t>(getpid());
  for (const auto& service : services) {
    if (service.process_id == process_id) return true;
  }
  return false;
}

}  // namespace tarvo::Core::Tools

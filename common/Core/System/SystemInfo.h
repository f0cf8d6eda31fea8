#pragma once

#include <string>

// What program and machine this is: texts that travel in the sign-in
// message, in every HTTPS request and on the local control endpoint. Each
// function answers with its fallback instead of failing, logs nothing, and
// may be called from any thread. The version, OS and host texts are read
// afresh at every call.
namespace tarvo::Core::Tools {

// The program's own file version ("3.6.12192"), "0" when it has none.
std::string GetAppVersion();
// Always "Windows".
std::string GetOSName();
// Whether the system is 64-bit: true in the service's 64-bit build.
bool IsOS64Bit();
// "10.0.19045", or "6.1.7601 (Service Pack 1)" with a service pack;
// "unknown" when the system does not answer.
std::string GetOSVersion();
// The computer name (at most 15 characters); "localhost" when the system
// does not answer or the name does not fit.
std::string GetHostName();
// "Tarvo/<version> (<OS name>; <OS version>)".
std::string GetUserAgent();
// The user the service acts for: always "system".
std::string GetConsoleUser();
// Whether an IPv6 transport is installed; asked once per process, so a later
// change shows only after a restart.
bool IsIPv6Available();
// Whether this process is the process of a service that the service manager
// lists; false when the manager cannot be asked.
bool IsRunningAsService();

}  // namespace tarvo::Core::Tools

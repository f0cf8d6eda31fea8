#include "common/Core/Config/Config.h"
#include "common/Core/LogWriters.h"
#include "common/Core/Logging.h"
#include "common/Core/System/DataFolder.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "daemon/win/Daemon.h"

namespace tarvo {
namespace {

constexpr int kDaemonChannel = 0;
constexpr int kUsbChannel = 5;
constexpr int kExtraChannel = 6;
constexpr int32_t kLogFileSize = 100 * 1024 * 1024;
constexpr int32_t kLogFileCount = 5;

// Sets the channel's level from the registry now and again at every change
// of the value (with another default once the value is gone).
void FollowLevel(const char* value_name, int channel, uint32_t first_default, uint32_t later_default) {
  Core::Logging::SetLevel(static_cast<int>(Core::Config::GetDword(value_name, first_default)), channel);
  Core::Config::Subscribe(value_name, [channel, later_default](const char* name) {
    Core::Logging::SetLevel(static_cast<int>(Core::Config::GetDword(name, later_default)), channel);
  });
}

}  // namespace

bool Daemon::SetupLogging() {
  FollowLevel("daemon_log_level", kDaemonChannel, 4, 3);
  FollowLevel("tolmusb_log_level", kUsbChannel, 4, 0);
  Core::Logging::SetLevel(Core::Logging::kTrace, kExtraChannel);

  const int channels[] = {kDaemonChannel, kUsbChannel, kExtraChannel};
  // Linux consoles speak UTF-8 already: there is no code page to switch.
  if (Core::Config::GetDword("daemon_log_stderr", 1) != 0) {
    for (const int channel : channels) Core::Logging::AddWriter(Core::Logging::GetStderrWriter(), channel);
  }

  const bool as_service = Core::Tools::IsRunningAsService();
  const std::string path = Core::Tools::GetDataFolder(as_service) + "/daemon.log";
  Core::Logging::Writer* file = Core::Logging::CreateRotatingFileWriterForPath(path, kLogFileSize, kLogFileCount);
  // Every user may read the service's log; only the service writes it.
  if (as_service) Core::Tools::GrantEveryoneAccess(path);
  for (const int channel : channels) Core::Logging::AddWriter(file, channel);
  return true;
}

}  // namespace tarvo

/*
 * Routes the client's log lines to a rotating file, and to standard error on request, then writes
 * the opening lines.
 */
#include "gui/windows/utils/ClientLogging.h"

#include "common/Core/Config/Config.h"
#include "common/Core/LogWriters.h"
#include "common/Core/Logging.h"
#include "common/Core/System/DataFolder.h"
#include "common/Core/System/SystemInfo.h"
#include "gui/windows/utils/ModuleVersion.h"
#include "platform/text/Unicode.h"

namespace {
constexpr int kClientChannel = 0;
}

std::string ClientLogFolder() {
  return tarvo::Core::Tools::GetDataFolder(tarvo::Core::Tools::IsRunningAsService());
}

void SetupClientLogging() {
  namespace Logging = tarvo::Core::Logging;
  using tarvo::Core::Config;
  // The level also governs the start lines below: at 2 these Info lines are not written.
  Logging::SetLevel(static_cast<int>(Config::GetDword("gui_log_level", Logging::kDebug)), kClientChannel);
  // Linux consoles speak UTF-8 already: there is no code page to switch.
  if (Config::GetDword("gui_log_stderr", 0) != 0) Logging::AddWriter(Logging::GetStderrWriter(), kClientChannel);
  Logging::AddWriter(
      Logging::CreateRotatingFileWriter(ClientLogFolder(), "gui", ".log", kClientLogMaximumSize, kClientLogFileCount),
      kClientChannel);

  // Used only after the writers are in place, so that the dashes and the version reach them as the
  // first lines.
  Logging::Logger logger("CController::CController", kClientChannel);
  logger.Info("%s", std::string(60, '-').c_str());
  logger.Info("GUI %s", platform::text::Utf16ToUtf8(GetModuleVersionString(nullptr)).c_str());
}

#include <cstdio>
#include <cstdlib>

#include "common/Core/System/DataFolder.h"
#include "common/Core/Logging.h"
#include "common/Core/System/SystemInfo.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "daemon/win/CrashHandler.h"
#include "daemon/win/Daemon.h"
#include "daemon/win/Entry.h"
#include "daemon/win/NodeRegistration.h"
#include "daemon/win/SignalStop.h"

namespace tarvo::Entry {
namespace {

// The password of the node registration test run: from the environment, so
// that it never shows in the process list; a debug build also takes it from
// the command line.
constexpr char kPasswordVariable[] = "VELMORA_CREATE_NODES_PASSWORD";

struct ConsoleOptions {
  long create_nodes = 0;
  std::string email;
  std::string password;
};

ConsoleOptions ReadOptions(const Arguments& arguments) {
  ConsoleOptions options;
  if (const char* password = std::getenv(kPasswordVariable)) options.password = password;
  // An option without its value (the last argument) is ignored.
  for (size_t index = 2; index + 1 < arguments.size(); ++index) {
    const std::string& option = arguments[index];
    if (option == "--create-nodes") {
      options.create_nodes = std::strtol(arguments[++index].c_str(), nullptr, 10);
    } else if (option == "--email") {
      options.email = arguments[++index];
#ifndef NDEBUG
    } else if (option == "--password") {
      options.password = arguments[++index];
#endif
    }
  }
  return options;
}

int RunNodeRegistration(const ConsoleOptions& options) {
  if (options.email.empty() || options.password.empty()) {
    std::fputs("no email or password\n", stderr);
    return -1;
  }
  Core::WorkLoop::Main()->PostDelayed(1000, [options] {
    CreateNodes(options.email, options.password, static_cast<int>(options.create_nodes));
  });
  return Core::WorkLoop::RunMain();
}

}  // namespace

int ConsoleMain(const Arguments& arguments) {
  const ConsoleOptions options = ReadOptions(arguments);
  if (options.create_nodes > 0) return RunNodeRegistration(options);

  SignalStop signal_stop([] { Daemon::Instance().Stop(); });
  CCrashHandler::InstallProcessHandlers(Core::Tools::GetDataFolder(Core::Tools::IsRunningAsService()));
  CCrashHandler::InstallThreadHandlers();
  Core::Tools::SetThreadName("main");
  Daemon::SetupLogging();
  Core::WorkLoop::Main()->Post([] {
    if (!Daemon::Instance().Start()) {
      TARVO_LOGGER(logger);
      logger.Info("Failed to start the daemon");
      Core::WorkLoop::QuitMain(-1);
    } else {
      Daemon::Instance().WatchDevices();
    }
  });
  const int exit_code = Core::WorkLoop::RunMain();
  // A stop signal ends the service in order, which is a clean exit.
  return signal_stop.received() ? 0 : exit_code;
}

}  // namespace tarvo::Entry

#include "daemon/win/CrashHandler.h"
#include "testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/registry/RegistryTesting.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo {
namespace {

// Runs `crash` in a child process with the handlers installed; its exit
// code, -1 when it did not exit by itself.
int CrashInChild(const std::string& folder, const std::function<void()>& crash) {
  const pid_t child = fork();
  if (child == 0) {
    CCrashHandler::InstallProcessHandlers(folder);
    CCrashHandler::InstallThreadHandlers();
    crash();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadDump(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(CrashHandlerTest, FaultsLeaveAPrivateDumpAndExitCodeOne) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    const char* first_line;
  } cases[] = {
  // The address sanitizer keeps SIGSEGV for its own report in test builds.
#ifndef __SANITIZE_ADDRESS__
      {"null write", [] { *static_cast<volatile int*>(nullptr) = 1; }, "signal 11\n"},
#endif
      {"illegal instruction", [] { __builtin_trap(); }, "signal 4\n"},
      {"abort", [] { abort(); }, "signal 6\n"},
      {"uncaught exception", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, "signal 0\n"},
  };
  velmora::test::ScopedMachineRoot machine;
  const std::string dump = machine.path() + "/tarvo.dmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A dump left by an earlier crash is replaced, and its rights with it.
    std::ofstream(dump) << "older dump";
    chmod(dump.c_str(), 0644);
    EXPECT_EQ(CrashInChild(machine.path(), c.crash), 1);
    const std::string text = ReadDump(dump);
    EXPECT_EQ(text.rfind(c.first_line, 0), 0u) << text;
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
    EXPECT_EQ(text.find("older dump"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(dump.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace tarvo

// The identity of the real host: it must not drift between calls, nor
// between processes running at once on different processors.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Core/MachineId/HardwareId.h"
#include "common/Core/MachineId/HardwareIdCache.h"
#include "common/Core/MachineId/HardwareRawTexts.h"
#include "platform/machine/MachineRoot.h"
#include "testing/ScopedMachineRoot.h"

namespace tarvo::hardware {
namespace {

namespace fs = std::filesystem;

constexpr char kOutputVariable[] = "VELMORA_HWID_TEST_OUTPUT";

// A machine root without a "hardware" folder, so the host itself is read.
using HostMachine = velmora::test::ScopedMachineRoot;

std::vector<int> AllowedProcessors() {
  cpu_set_t allowed;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        cpus.push_back(cpu);
      }
    }
  }
  return cpus;
}

// Runs this test program's WritesIdOfChild case on `cpu` only.
pid_t StartChild(int cpu, const std::string& output) {
  pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
    setenv(kOutputVariable, output.c_str(), 1);
    const char* arguments[] = {"/proc/self/exe", "--gtest_filter=HardwareIdHost.WritesIdOfChild", nullptr};
    execv(arguments[0], const_cast<char* const*>(arguments));
    _exit(127);
  }
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(HardwareIdHost, WritesIdOfChild) {
  const char* output = std::getenv(kOutputVariable);
  if (!output) {
    GTEST_SKIP() << "runs only as the child of SameInConcurrentProcessesOnDifferentProcessors";
  }
  // The process's kept id, which a fresh process computes from this host.
  std::ofstream(output) << Core::Tools::GetHardwareId();
}

TEST(HardwareIdHost, SameOnEveryCall) {
  HostMachine machine;
  auto source = platform::hardware::CreateHardwareSource();
  std::cout << "partition: " << RawPartitionText(*source) << "\ngeometry: " << RawGeometryText(*source)
            << "\nserial: " << RawSerialNumberText(*source) << "\nprocessor: " << RawProcessorText(*source)
            << "\nbios: " << RawBiosText(*source) << "\nadapters: " << RawAdapterText(*source) << "\n";
  std::string first = BuildHardwareId(kAllHardwareIdComponents);
  std::cout << first << "\n";
  EXPECT_EQ(first, BuildHardwareId(kAllHardwareIdComponents));
  // The id kept for the process is compared in fresh processes (below): in
  // this one an earlier test may have filled it from a fixture machine.
}

TEST(HardwareIdHost, SameInConcurrentProcessesOnDifferentProcessors) {
  HostMachine machine;
  std::vector<int> cpus = AllowedProcessors();
  ASSERT_FALSE(cpus.empty());
  std::string outputs[] = {machine.path() + "/first", machine.path() + "/second"};
  pid_t children[] = {StartChild(cpus.front(), outputs[0]), StartChild(cpus.back(), outputs[1])};
  std::string own = BuildHardwareId(kAllHardwareIdComponents);
  for (pid_t child : children) {
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ReadFile(outputs[0]), own);
  EXPECT_EQ(ReadFile(outputs[1]), own);
}

}  // namespace
}  // namespace tarvo::hardware

#include <fcntl.h>
#include <linux/hdreg.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/hardware/KernelQueries.h"
#include "platform/hardware/LinuxFiles.h"

namespace platform::hardware {
namespace {

#if defined(__x86_64__) || defined(__i386__)

// Per-processor leaves (APIC ids, the core type of hybrid parts) would make
// the identity depend on where the thread happens to run, so the thread is
// held on one processor while it reads: the lowest online one, or when the
// process may not go there, the lowest it may use. The affinity is put back
// afterwards.
class PinnedProcessorIdentification : public ProcessorIdentification {
 public:
  PinnedProcessorIdentification() {
    pinned_ = sched_getaffinity(0, sizeof(original_), &original_) == 0 && (PinTo(LowestOnline()) || PinTo(LowestAllowed()));
  }
  ~PinnedProcessorIdentification() override {
    if (pinned_) {
      sched_setaffinity(0, sizeof(original_), &original_);
    }
  }

  CpuidRegisters Read(uint32_t leaf, uint32_t subleaf) override {
    CpuidRegisters registers;
    __cpuid_count(leaf, subleaf, registers.eax, registers.ebx, registers.ecx, registers.edx);
    return registers;
  }

 private:
  static int LowestOnline() {
    auto online = LinuxFiles("/").Read("/sys/devices/system/cpu/online");
    auto cpus = online ? ParseCpuList(*online) : std::vector<unsigned>();
    return cpus.empty() ? -1 : static_cast<int>(cpus.front());
  }
  int LowestAllowed() const {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &original_)) {
        return cpu;
      }
    }
    return -1;
  }
  static bool PinTo(int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
      return false;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
  }

  cpu_set_t original_{};
  bool pinned_ = false;
};

#endif

class NativeKernelQueries : public KernelQueries {
 public:
  std::optional<std::u16string> WindowsDirectory() override { return u"C:\\Windows"; }

  std::string MachineName() override {
    utsname names{};
    return uname(&names) == 0 ? names.machine : "";
  }

  uint32_t PageSize() override {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint32_t>(size) : 4096;
  }

  std::unique_ptr<ProcessorIdentification> OpenProcessorIdentification() override {
#if defined(__x86_64__) || defined(__i386__)
    if (__get_cpuid_max(0, nullptr) != 0) {
      return std::make_unique<PinnedProcessorIdentification>();
    }
#endif
    return nullptr;
  }

  std::optional<std::vector<uint8_t>> AtaIdentity(const std::string& device_name) override {
    if (device_name.empty() || device_name.find('/') != std::string::npos) {
      return std::nullopt;
    }
    int fd = open(("/dev/" + device_name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return std::nullopt;
    }
    std::vector<uint8_t> identity(512);
    bool ok = ioctl(fd, HDIO_GET_IDENTITY, identity.data()) == 0;
    close(fd);
    if (!ok) {
      return std::nullopt;
    }
    return identity;
  }
};

}  // namespace

std::unique_ptr<KernelQueries> CreateNativeKernelQueries() {
  return std::make_unique<NativeKernelQueries>();
}

}  // namespace platform::hardware

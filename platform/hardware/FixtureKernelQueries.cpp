/*
 * Simulates the kernel's answers from small files in one folder, so a test needs neither an ioctl
 * nor the CPUID instruction. Queries open their file anew on each call. Processor data is the
 * exception: it is parsed once into a map owned by the returned object, so later reads touch no
 * file.
 */
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include "platform/hardware/KernelQueries.h"
#include "platform/hardware/LinuxFiles.h"

namespace platform::hardware {
namespace {

class FixtureProcessorIdentification : public ProcessorIdentification {
 public:
  explicit FixtureProcessorIdentification(std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> leaves)
      : leaves_(std::move(leaves)) {}

  CpuidRegisters Read(uint32_t leaf, uint32_t subleaf) override {
    // Leaf and subleaf must both match; a pair that is not listed reads as four zero registers,
    // not as an error.
    auto found = leaves_.find({leaf, subleaf});
    return found == leaves_.end() ? CpuidRegisters{} : found->second;
  }

 private:
  std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> leaves_;
};

// Every answer comes from a file of the folder; a missing file gives what a
// plain x86-64 host would answer, except for the processor instruction,
// which is then missing.
class FixtureKernelQueries : public KernelQueries {
 public:
  explicit FixtureKernelQueries(const std::string& folder) : files_(folder) {}

  std::optional<std::u16string> WindowsDirectory() override {
    auto text = files_.ReadTrimmed("/windows_directory");
    if (!text) {
      return u"C:\\Windows";
    }
    // A file that is present but blank simulates a failing call, which a missing file cannot do
    // because it selects the default.
    if (text->empty()) {
      return std::nullopt;
    }
    // Bytes are widened one by one without decoding, so the file has to be ASCII.
    return std::u16string(text->begin(), text->end());
  }

  std::string MachineName() override { return files_.ReadTrimmed("/machine").value_or("x86_64"); }

  // Read as decimal; "0x1000" stops at the x, counts as no number and gives 4096.
  uint32_t PageSize() override { return static_cast<uint32_t>(files_.ReadNumber("/page_size").value_or(4096)); }

  std::unique_ptr<ProcessorIdentification> OpenProcessorIdentification() override {
    auto text = files_.Read("/cpuid");
    if (!text) {
      return nullptr;
    }
    std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> leaves;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      uint32_t leaf = 0;
      uint32_t subleaf = 0;
      CpuidRegisters registers;
      // std::hex stays in force for all six fields; a line with fewer, such as a blank one, is
      // skipped.
      if (fields >> std::hex >> leaf >> subleaf >> registers.eax >> registers.ebx >> registers.ecx >> registers.edx) {
        leaves[{leaf, subleaf}] = registers;
      }
    }
    return std::make_unique<FixtureProcessorIdentification>(std::move(leaves));
  }

  std::optional<std::vector<uint8_t>> AtaIdentity(const std::string& device_name) override {
    // Binary data, so it is read untrimmed: a trailing 0x20 byte belongs to the 512.
    auto bytes = files_.Read("/ata_identity/" + device_name);
    if (!bytes || bytes->size() != 512) {
      return std::nullopt;
    }
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
  }

 private:
  LinuxFiles files_;
};

}  // namespace

std::unique_ptr<KernelQueries> CreateFixtureKernelQueries(const std::string& folder) {
  return std::make_unique<FixtureKernelQueries>(folder);
}

}  // namespace platform::hardware

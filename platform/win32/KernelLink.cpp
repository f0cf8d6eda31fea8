/*
 * Holds the one kernel link the process uses, making a HostLink the first time one is asked for
 * with none installed, and supplies the joining fallback for gathered device controls.
 */
#include "platform/win32/KernelLink.h"

#include <mutex>
#include <vector>

#include "platform/win32/HostLink.h"

namespace platform::win32 {
namespace {

// Guards `installed`, so that two threads asking first at once make a single HostLink.
std::mutex link_mutex;
std::shared_ptr<KernelLink> installed;

}  // namespace

bool KernelLink::DeviceIoControlGathered(uintptr_t handle, uint32_t code, std::span<const uint8_t> head,
                                         std::span<const uint8_t> body, void* output, uint32_t output_length,
                                         const void* key, Done done) {
  // This joined copy lives only until the return, so a DeviceIoControl that pends must not go on
  // using the input pointer.
  std::vector<uint8_t> input(head.begin(), head.end());
  input.insert(input.end(), body.begin(), body.end());
  return DeviceIoControl(handle, code, input.data(), static_cast<uint32_t>(input.size()), output, output_length, key,
                         std::move(done));
}

KernelLink& CurrentKernelLink() {
  std::lock_guard<std::mutex> lock(link_mutex);
  if (!installed) installed = std::make_shared<HostLink>();
  return *installed;
}

void InstallKernelLink(std::shared_ptr<KernelLink> link) {
  std::lock_guard<std::mutex> lock(link_mutex);
  installed = std::move(link);
}

}  // namespace platform::win32

#include "platform/win32/KernelLink.h"

#include <mutex>

#include "platform/win32/HostLink.h"

namespace platform::win32 {
namespace {

std::mutex link_mutex;
std::shared_ptr<KernelLink> installed;

}  // namespace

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

// The toy control driver as an image file of its own, loaded with dlopen.

#include "platform/kernel/testing/ToyControlDriver.h"

extern "C" __attribute__((visibility("default"))) ksim::NtStatus KsimDriverEntry(
    ksim::DriverObject* driver, const ksim::UnicodeString* registry_path) {
  return ksim::toy::DriverEntry(driver, registry_path);
}

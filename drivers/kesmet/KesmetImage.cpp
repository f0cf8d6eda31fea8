// kesmet as an image file of its own: only its entry is visible, so that
// the image keeps its own code and globals and really unloads.

#include "drivers/kesmet/Kesmet.h"

extern "C" __attribute__((visibility("default"))) ksim::NtStatus KsimDriverEntry(
    ksim::DriverObject* driver, const ksim::UnicodeString* registry_path) {
  return kesmet::DriverEntry(driver, registry_path);
}

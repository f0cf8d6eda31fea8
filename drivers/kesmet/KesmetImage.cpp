// kesmet as an image file of its own: only its entry is visible, so that
// the image keeps its own code and globals and really unloads.

#include "drivers/kesmet/Kesmet.h"
#include "platform/resources/FileVersion.h"

// What the setup tool compares before it replaces an installed filter.
VELMORA_FILE_VERSION_RECORD("2.6.2.0");

extern "C" __attribute__((visibility("default"))) ksim::NtStatus KsimDriverEntry(
    ksim::DriverObject* driver, const ksim::UnicodeString* registry_path) {
  return kesmet::DriverEntry(driver, registry_path);
}

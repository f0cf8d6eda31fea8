#pragma once

// Root-enumerated device nodes for tests, as the setup tools make them for
// a driver installed on the root bus: a bus driver whose PDOs answer their
// device id, one hardware id and their instance id, and start.

#include <string>

#include "platform/kernel/Objects.h"
#include "platform/kernel/Types.h"

namespace ksim {
class Image;
class Kernel;

namespace testing {

class RootBus {
 public:
  // The bus driver's entry; load it (as "ksimroot") and hand its image in.
  static NtStatus Entry(DriverObject* driver, const UnicodeString* registry_path);
  RootBus(Kernel* kernel, Image* image) : kernel_(kernel), image_(image) {}

  // A PDO "ROOT\<name>" with hardware id `hardware_id` and instance id
  // `instance_id`, handed to the PnP manager, which enumerates it on its
  // thread.
  DeviceObject* Add(const std::u16string& name, const std::u16string& hardware_id,
                    const std::u16string& instance_id = u"0000");

  Image* image() const { return image_; }

 private:
  Kernel* kernel_;
  Image* image_;
};

}  // namespace testing
}  // namespace ksim

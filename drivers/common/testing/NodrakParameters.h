#pragma once

// nodrak's service key in the machine's registry, for tests: the driver
// reads its settings from the "Parameters" key below it when it needs them.

#include <gtest/gtest.h>

#include "platform/registry/Registry.h"

namespace driver_testing {

// The service key as the kernel names it (the registry path the driver's
// entry is given).
inline constexpr char16_t kNodrakServiceKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nodrak";

// The "Parameters" key, made when missing, open for writing.
inline platform::registry::Key NodrakParameters() {
  namespace reg = platform::registry;
  reg::Key parameters;
  EXPECT_EQ(reg::Key::Create(reg::Hive::kLocalMachine,
                             u"System\\CurrentControlSet\\Services\\nodrak\\Parameters",
                             reg::KEY_ALL_ACCESS, parameters),
            reg::ERROR_SUCCESS);
  return parameters;
}

}  // namespace driver_testing

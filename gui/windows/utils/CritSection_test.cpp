/*
 * Checks the lock's nesting and exclusion, and the version text of a program that carries none.
 */
#include "gui/windows/utils/CritSection.h"

#include <gtest/gtest.h>

#include <thread>

#include "gui/windows/utils/ModuleVersion.h"

namespace {

TEST(CritSectionTest, NestedLocksAndOtherThreads) {
  tarvo::CCritSection section;
  section.Lock();
  section.Lock();  // the owner may enter again
  EXPECT_TRUE(section.IsLocked());
  bool entered = true;
  // Tried from another thread, because the owner's own TryLock would succeed on a recursive mutex.
  std::thread([&] { entered = section.TryLock(); }).join();
  EXPECT_FALSE(entered);
  EXPECT_TRUE(section.IsLocked());
  section.Unlock();
  EXPECT_FALSE(section.IsLocked());  // cleared by the first unlock of the pair
  section.Unlock();
  std::thread([&] {
    entered = section.TryLock();
    // The thread that entered has to unlock: a mutex may be released only by its owner.
    if (entered) section.Unlock();
  }).join();
  EXPECT_TRUE(entered);
}

TEST(ModuleVersionTest, AProgramWithoutAVersionResourceHasNoVersionText) {
  EXPECT_EQ(GetModuleVersionString(nullptr), u"");
}

}  // namespace

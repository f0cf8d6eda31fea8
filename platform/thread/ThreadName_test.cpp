/*
 * Sets and reads thread names, mostly on fresh threads, because the buffer belongs to the thread
 * and a new one is sure to start unnamed.
 */
#include "platform/thread/ThreadName.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace platform::thread {
namespace {

TEST(ThreadName, NamesAreKeptInFullUpTo127Characters) {
  std::thread([] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(syscall(SYS_gettid)));
    const std::string expected = std::string("0x") + hex;
    EXPECT_EQ(expected, GetThreadName());
    // The second read finds the name that the first one stored.
    EXPECT_EQ(expected, GetThreadName());

    SetThreadName("nodes:prober:a-name-longer-than-linux-keeps");
    EXPECT_EQ("nodes:prober:a-name-longer-than-linux-keeps", GetThreadName());
    SetThreadName(std::string(200, 'n'));
    EXPECT_EQ(std::string(127, 'n'), GetThreadName());
  }).join();
}

TEST(ThreadName, EachThreadKeepsItsOwnName) {
  SetThreadName("first");
  std::thread([] {
    SetThreadName("second");
    EXPECT_EQ("second", GetThreadName());
  }).join();
  // The inner thread has ended by now and wrote only its own buffer.
  EXPECT_EQ("first", GetThreadName());
}

}  // namespace
}  // namespace platform::thread

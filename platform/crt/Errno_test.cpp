#include "platform/crt/Errno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace platform::crt {
namespace {

TEST(CrtErrno, MapsTheNumbersTheNetworkCodeComparesAgainst) {
  struct Case {
    int linux_errno;
    int expected;
  } const cases[] = {
      {0, 0},
      {EPIPE, 32},
      {ECONNRESET, 108},
      {ENOTSOCK, 128},
      {ETIMEDOUT, 138},
      {ECONNREFUSED, 107},
      {EINTR, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linux_errno);
    EXPECT_EQ(c.expected, FromLinuxErrno(c.linux_errno));
  }
}

TEST(CrtErrno, UnmappedNumbersNeverCollideAndKeepTheirText) {
  const int mapped = FromLinuxErrno(ESHUTDOWN);  // 108 on Linux
  EXPECT_NE(kECONNRESET, mapped);
  ASSERT_NE(nullptr, ErrnoText(mapped));
  EXPECT_EQ(std::string(strerror(ESHUTDOWN)), ErrnoText(mapped));
  EXPECT_STREQ("connection reset", ErrnoText(kECONNRESET));
  EXPECT_EQ(nullptr, ErrnoText(9999));
}

}  // namespace
}  // namespace platform::crt

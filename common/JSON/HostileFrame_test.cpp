// Hostile peers in a process of their own, whose peak memory it reports:
// the longest frame there may be, all of it a JSON-text array of zeros (it
// would decode to about fifty times its length), must fail the link with
// 115; forty links that announce that length and send nothing more must not
// make the receiver reserve it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(HostileFrameTest, PeakMemoryStaysSmall) {
  struct Case {
    const char* mode;
    int failure;
  } cases[] = {
      {"text-array", 115},
      {"announce", 0},  // nothing came that could end the links
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.mode);
    const std::string command = std::string("exec " HOSTILE_FRAME_PROBE " ") + test.mode;
    FILE* probe = popen(command.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, probe) != nullptr;
    const int status = pclose(probe);
    ASSERT_TRUE(read) << "the probe printed nothing";
    EXPECT_EQ(status, 0) << line;
    int failure = -1;
    long peak_kib = -1, start_kib = -1, hwm_kib = -1;
    ASSERT_EQ(std::sscanf(line, "failure=%d peak_kib=%ld start_kib=%ld hwm_kib=%ld", &failure, &peak_kib,
                          &start_kib, &hwm_kib),
              4)
        << line;
    EXPECT_EQ(failure, test.failure);
    constexpr long kLimitKib = 200L * 1024;
    // getrusage's peak carries over from this (test) process into the
    // probe: it tells the probe's own peak only when this one was small.
    if (start_kib < kLimitKib) {
      EXPECT_LT(peak_kib, kLimitKib) << "peak memory of the receiving process in KiB (getrusage)";
    }
    EXPECT_GT(hwm_kib, 0);
    EXPECT_LT(hwm_kib, kLimitKib) << "peak memory of the receiving process in KiB (VmHWM)";
  }
}

}  // namespace

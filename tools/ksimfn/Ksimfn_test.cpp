// The script tool runs a script on the loopback model and prints a line per
// step; a script it cannot read is refused.

#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/TempFolder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Output {
  std::vector<std::string> lines;
  int status;
};

// Writes the script to a temporary folder and runs the tool on it through the shell. `options` is
// joined straight to the path, so it must end in a blank, as "--times " does.
Output RunTool(const std::string& script_text, const std::string& options = "") {
  velmora::test::TempFolder folder;
  std::string path = folder / "script.txt";
  // The unnamed stream closes at the end of this statement, so the text is on disk before the tool
  // reads it.
  std::ofstream(path) << script_text;
  Output output;
  FILE* pipe = popen((std::string(KSIMFN_PROGRAM) + " " + options + path + " 2>&1").c_str(), "r");
  char line[512];
  // A line longer than 511 characters would come out as several entries.
  while (pipe && fgets(line, sizeof(line), pipe)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    output.lines.push_back(text);
  }
  // This is pclose's wait status, not the bare exit code, so tests only compare it with 0; -1
  // means the tool was not started.
  output.status = pipe ? pclose(pipe) : -1;
  return output;
}

TEST(KsimfnTest, RunsAScriptOnTheLoopback) {
  Output output = RunTool(
      "configuration-descriptor\nselect-configuration\nvendor-out 0x02 0f0e\nvendor-in 0x01 2\n"
      "bulk-out 0x01 4 # the pattern\nbulk-in 0x81 8\n");
  EXPECT_EQ(output.status, 0);
  // The vendor bytes come back inverted: 0f becomes f0 and 0e becomes f1. The bulk pattern starts
  // at 01 and grows by 7: 01, 08, 0f, 16. The last step asks for 8 bytes and gets the 4 written
  // before. The script's remark is not echoed.
  EXPECT_THAT(output.lines,
              ElementsAre(HasSubstr("configuration-descriptor: status=0x00000000"),
                          HasSubstr("select-configuration: status=0x00000000"),
                          "vendor-out 0x02 0f0e: status=0x00000000 usbd=0x00000000 bytes=2",
                          "vendor-in 0x01 2: status=0x00000000 usbd=0x00000000 bytes=2 data=f0f1",
                          "bulk-out 0x01 4: status=0x00000000 usbd=0x00000000 bytes=4",
                          "bulk-in 0x81 8: status=0x00000000 usbd=0x00000000 bytes=4 data=01080f16"));
}

// Each step is timed alone: its line is the untimed one with the time
// after it.
TEST(KsimfnTest, TimesEachStep) {
  Output output = RunTool("select-configuration\nvendor-out 0x02 0f0e\nvendor-in 0x01 2\n", "--times ");
  EXPECT_EQ(output.status, 0);
  // MatchesRegex must match the whole line, so the time comes last, with one decimal.
  EXPECT_THAT(output.lines,
              ElementsAre(MatchesRegex("select-configuration: status=0x00000000 .* us=[0-9]+\\.[0-9]"),
                          MatchesRegex("vendor-out 0x02 0f0e: status=0x00000000 usbd=0x00000000 bytes=2 "
                                       "us=[0-9]+\\.[0-9]"),
                          MatchesRegex("vendor-in 0x01 2: status=0x00000000 usbd=0x00000000 bytes=2 "
                                       "data=f0f1 us=[0-9]+\\.[0-9]")));
}

TEST(KsimfnTest, RefusesAScriptItCannotRead) {
  // The length after the endpoint is missing. The single expected entry also shows that no step
  // printed a line.
  Output output = RunTool("bulk-in 0x81\n");
  EXPECT_NE(output.status, 0);
  EXPECT_THAT(output.lines, ElementsAre("ksimfn: line 1: bulk-in 0x81"));
}

}  // namespace

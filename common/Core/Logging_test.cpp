/*
 * Drives loggers and writers against real files in a temporary folder, then reads the files back
 * to check levels, columns, truncation, rotation and concurrent writing. The registry is
 * process-wide and keeps its writers, so each test that registers one uses a channel number of its
 * own. Reading back while a writer is still open works because every line is flushed as it is
 * written.
 */
#include "common/Core/Logging.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Core/LogWriters.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "testing/TempFolder.h"

namespace tarvo::Core::Logging {
namespace {

namespace fs = std::filesystem;

// AttachFile connects a channel to a file but sets no level, so a test must call SetLevel before
// it makes the loggers it expects to write.
class LoggingTest : public ::testing::Test {
 protected:
  // A file writer on a fresh file, registered for `channel`.
  FileWriter* AttachFile(int channel, const std::string& name = "test.log") {
    auto* writer = new FileWriter;  // writers live until the process ends
    writer->Open(folder_ / name);
    AddWriter(writer, channel);
    return writer;
  }

  std::vector<std::string> Lines(const std::string& name = "test.log") const {
    std::ifstream in(folder_ / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  velmora::test::TempFolder folder_{"velmora-log"};
};

TEST(CleanFunctionName, ReducesCompilerNamesToQualifiedNames) {
  struct Case {
    const char* input;
    const char* expected;
  } const cases[] = {
      {nullptr, ""},
      {"", ""},
      {"tarvo::Core::WorkLoop::Worker", "Core::WorkLoop::Worker"},
      {"static void tarvo::Core::WorkLoop::Worker(std::shared_ptr<tarvo::Core::WorkLoop>)",
       "Core::WorkLoop::Worker"},
      {"virtual bool tarvo::Net::TCPConnectorImpl::Connect(int) const", "Net::TCPConnectorImpl::Connect"},
      {"const std::string& tarvo::Session::Name()", "Session::Name"},
      {"void* tarvo::X::Alloc()", "X::Alloc"},
      {"tarvo::Foo::Bar()::<lambda()>", "Foo::Bar"},
      {"tarvo::Daemon::Daemon(int)", "Daemon::Daemon"},
      {"conn_id:17", "conn_id:17"},
      // The desktop client's classes, without their namespaces.
      {"void tarvo::gui::CController::Start()", "CController::Start"},
      {"tarvo::gui::CController::CController(ControllerDeps)", "CController::CController"},
      {"virtual void nembris::gui::CFoldButton::SetFolded(bool)", "CFoldButton::SetFolded"},
      {"void tarvo::gui::chat::Info::SetNodeName(const std::u16string&, const std::u16string&)",
       "chat::Info::SetNodeName"},
      {"void CGravatarLoader::Impl::NeedAvatar(const std::string&)", "CGravatarLoader::Impl::NeedAvatar"},
      // A prefix is only dropped when at least two characters would remain.
      {"tarvo::X", "tarvo::X"},
      {"tarvo::XY", "XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input ? c.input : "(null)");
    EXPECT_EQ(c.expected, CleanFunctionName(c.input));
  }
  // The "(int)" matters: the length cap applies only where a parenthesis is found.
  EXPECT_EQ(127u, CleanFunctionName((std::string(200, 'f') + "(int)").c_str()).size());
}

TEST_F(LoggingTest, LevelsDecideWhatIsWritten) {
  constexpr int kChannel = 11;
  AttachFile(kChannel);
  // Made before SetLevel, so it carries level 0 although the channel already has a writer.
  Logger unset(__func__, kChannel);
  unset.Error("never: the channel has no level");

  // Level 3 is kInfo: error, warning and info pass, debug and trace do not.
  SetLevel(3, kChannel);
  Logger logger("tarvo::Test::Levels", kChannel);
  logger.Error("error");
  logger.Warning("warning");
  logger.Info("info");
  logger.Debug("debug");
  logger.Trace("trace");

  // A level change reaches new loggers only.
  SetLevel(5, kChannel);
  logger.Trace("still not");
  Logger(__func__, kChannel).Trace("now traced");

  const auto lines = Lines();
  // Three lines from the first logger and one from the logger made after the level rose to 5.
  ASSERT_EQ(4u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" ERR "));
  EXPECT_NE(std::string::npos, lines[0].find(" error"));
  EXPECT_NE(std::string::npos, lines[1].find(" WAR "));
  EXPECT_NE(std::string::npos, lines[2].find(" info"));
  EXPECT_NE(std::string::npos, lines[3].find("now traced"));
}

TEST_F(LoggingTest, LineHasTheFixedColumns) {
  constexpr int kChannel = 12;
  FileWriter* writer = AttachFile(kChannel);
  SetLevel(5, kChannel);

  auto loop = WorkLoop::Create("main");
  loop->Launch(1);
  // Two empty operations run first, so the logging one is the third and the counter column reads
  // "03".
  for (int i = 0; i < 2; ++i) loop->PostAndWait([] {});
  loop->PostAndWait([] { Logger("tarvo::Daemon::Start", kChannel).Warning("value %d", 42); });
  loop->Terminate(false);

  // Calling the writer directly skips the level check, so a level without a text can be tried. The
  // empty argument list is never read, because the format has no conversions.
  va_list none{};
  writer->VPrintf(9, "Odd::Level", "odd", none);

  const auto lines = Lines();
  ASSERT_EQ(2u, lines.size());
  const std::string& line = lines[0];
  EXPECT_TRUE(std::regex_match(line.substr(0, 19), std::regex(R"(\d{8}\.\d{6}\.\d{3})"))) << line;
  EXPECT_EQ("WAR", line.substr(20, 3));
  // Right-aligned: 34 blanks and the 4 letters of "main" fill the 38 columns.
  EXPECT_EQ(std::string(34, ' ') + "main", line.substr(24, 38));
  EXPECT_EQ("03", line.substr(63, 2));
  // Left-aligned: 13 characters and 37 blanks fill the 50 columns.
  EXPECT_EQ("Daemon::Start" + std::string(37, ' '), line.substr(66, 50));
  // The message follows 19 + 3 + 38 + 2 + 50 column characters and 5 separating blanks, which is
  // offset 117.
  EXPECT_EQ("value 42", line.substr(117));
  EXPECT_EQ("???", lines[1].substr(20, 3));
  EXPECT_EQ("--", lines[1].substr(63, 2));  // no work loop on this thread
}

TEST_F(LoggingTest, UnnamedThreadShowsItsIdAndLongMessagesAreCut) {
  constexpr int kChannel = 13;
  AttachFile(kChannel);
  SetLevel(3, kChannel);
  std::string thread_name;
  // A fresh thread is used because it has been given no name; its name is fetched inside it, since
  // GetThreadName answers for the calling thread.
  std::thread([&] {
    thread_name = Tools::GetThreadName();
    Logger(__func__, kChannel).Info("%s", std::string(20000, 'x').c_str());
  }).join();

  // Read as one block instead of through Lines(), so that the final line feed is counted too.
  std::ifstream in(folder_ / "test.log", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  EXPECT_EQ(16383u, text.size());  // cut to fill the 16 KB line buffer with its terminator
  EXPECT_EQ('\n', text.back());
  EXPECT_NE(std::string::npos, text.find(" " + thread_name + " "));
  // rfind with position 0 can match only at the start, so this checks for the prefix "0x".
  EXPECT_EQ(0u, thread_name.rfind("0x", 0));
}

TEST_F(LoggingTest, RotatingWriterShiftsNumberedFiles) {
  constexpr int kChannel = 14;
  SetLevel(3, kChannel);
  // An existing file of exactly the maximum size rotates at once.
  std::ofstream(folder_ / "daemon.log") << std::string(1000, 'a');
  std::ofstream(folder_ / "daemon.3.log") << "oldest";
  // The constructor already rotates: 1000 bytes reach the maximum of 1000, number 3 is removed and
  // file 0 becomes number 1.
  auto* writer = CreateRotatingFileWriterForPath(folder_ / "daemon.log", 1000, 3);
  EXPECT_EQ(0, writer->bytes_written());
  EXPECT_TRUE(fs::exists(folder_ / "daemon.1.log"));
  EXPECT_EQ(1000u, fs::file_size(folder_ / "daemon.1.log"));
  EXPECT_FALSE(fs::exists(folder_ / "daemon.3.log"));  // the highest number is dropped
  AddWriter(writer, kChannel);

  // Writing rotates only once the size exceeds the maximum.
  Logger logger(__func__, kChannel);
  const std::string chunk(300, 'm');
  int lines_before_rotation = 0;
  // daemon.1.log exists since construction, so daemon.2.log appears with the next rotation. The
  // bound of 100 ends the loop if that never comes.
  while (!fs::exists(folder_ / "daemon.2.log") && lines_before_rotation < 100) {
    logger.Info("%s", chunk.c_str());
    ++lines_before_rotation;
  }
  // A line is 117 + 300 + 1 = 418 bytes: two make 836, the third reaches 1254 and triggers the
  // rotation.
  EXPECT_EQ(3, lines_before_rotation);  // 3 lines of ~420 bytes cross 1000
  EXPECT_GT(fs::file_size(folder_ / "daemon.1.log"), 1000u);
  EXPECT_EQ(0u, fs::file_size(folder_ / "daemon.log"));

  // At three lines per rotation, 20 lines rotate six times, enough to push files past the highest
  // number.
  for (int i = 0; i < 20; ++i) logger.Info("%s", chunk.c_str());
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(4, files);  // file 0 and three numbered ones
}

TEST_F(LoggingTest, RotateCalledDirectlyRotatesBelowTheLimit) {
  // Held by unique_ptr because it is never registered; a writer known to the registry must not be
  // deleted.
  std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(folder_.path(), "svc", ".log", 1000, 2));
  // Written through a second stream, so the writer's own byte count stays 0 and only the direct
  // call can cause the rotation.
  std::ofstream(folder_ / "svc.log") << "short";
  writer->Rotate();
  EXPECT_TRUE(fs::exists(folder_ / "svc.1.log"));
  EXPECT_EQ(5u, fs::file_size(folder_ / "svc.1.log"));
  EXPECT_EQ(0u, fs::file_size(folder_ / "svc.log"));
}

TEST_F(LoggingTest, RotationWithNoNumberedFilesOnlyEmptiesTheFile) {
  std::ofstream(folder_ / "gui.log") << std::string(50, 'a');
  // 50 bytes exceed the maximum of 10, so the constructor rotates; with a count of 0 there is
  // nothing to shift and the file is truncated.
  std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(folder_.path(), "gui", ".log", 10, 0));
  EXPECT_EQ(0u, fs::file_size(folder_ / "gui.log"));
  EXPECT_FALSE(fs::exists(folder_ / "gui.1.log"));
  // FilePath only builds a name: it accepts numbers above the count and creates nothing.
  EXPECT_EQ(folder_ / "gui.4.log", writer->FilePath(4));
}

TEST_F(LoggingTest, UnopenableFileDropsLinesSilently) {
  constexpr int kChannel = 15;
  // fopen creates no folders, so the stream stays null and the byte count stays 0.
  auto* writer = CreateRotatingFileWriter(folder_ / "missing-folder", "daemon", ".log", 100, 2);
  AddWriter(writer, kChannel);
  SetLevel(5, kChannel);
  // Passes the level check and reaches the writer, which returns on the null stream.
  Logger(__func__, kChannel).Error("dropped");
  EXPECT_EQ(0, writer->bytes_written());
  EXPECT_TRUE(IsConfigured());
}

TEST_F(LoggingTest, LinesOfManyThreadsNeverMix) {
  constexpr int kChannel = 16;
  AttachFile(kChannel);
  SetLevel(3, kChannel);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      Tools::SetThreadName("writer" + std::to_string(t));
      Logger logger(__func__, kChannel);
      // Each thread repeats one letter of its own, so a foreign letter in a body would reveal
      // mixed lines.
      const std::string body(500, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) logger.Info("%s", body.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = Lines();
  // 8 threads times 200 lines; the order between threads is left open.
  ASSERT_EQ(1600u, lines.size());
  for (const std::string& line : lines) {
    // The message ends the line, so the last 500 characters are the body, whatever the header's
    // width.
    const std::string body = line.substr(line.size() - 500);
    ASSERT_EQ(std::string(500, body[0]), body);
  }
}

}  // namespace
}  // namespace tarvo::Core::Logging

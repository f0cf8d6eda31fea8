/*
 * Checks which logs are listed, what the archive holds and how the user's request to save it runs.
 * Tests write small logs into temporary folders, build the archive and read it back with
 * ReadArchive, which uses libzip directly. The last test goes through a controller on fakes, so
 * the dialog, the archive and the shell calls are seen together.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>

#include "gui/windows/controller/Controller.h"
#include "gui/windows/controller/LogArchive.h"
#include "gui/windows/controller/LogMasking.h"
#include "gui/windows/controller/testing/Fakes.h"
#include "platform/ui/window/CmdUI.h"
#include "testing/TempFolder.h"

namespace tarvo::gui::testing {
namespace {

// The entries of an archive with their texts, in archive order.
std::vector<std::pair<std::string, std::string>> ReadArchive(const std::string& path) {
  // An archive that cannot be opened gives the same empty list as one without entries.
  std::vector<std::pair<std::string, std::string>> entries;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    // The size in stat is that of the uncompressed text, so a single read fills the string.
    std::string text(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, text.data(), stat.size);
    zip_fclose(file);
    entries.emplace_back(zip_get_name(archive, i, 0), text);
  }
  zip_close(archive);
  return entries;
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.first);
  return names;
}

// daemon.2.log is absent, so daemon.3.log is never reached. dll.log is listed as a base name but
// does not exist, which is why five paths give four entries.
TEST(LogArchive, EntriesFollowTheSeriesAndStopAtAGap) {
  velmora::test::TempFolder service("svc"), client("gui");
  service.Write("daemon.log", "service now\n");
  service.Write("daemon.1.log", "service before\n");
  service.Write("daemon.3.log", "beyond the gap\n");
  client.Write("gui.log", "client now\n");
  client.Write("gui.1.log", "client before\n");
  const auto paths = ListLogFiles(service.path(), client.path(), true, true);
  EXPECT_EQ(paths, (std::vector<std::string>{service / "daemon.log", service / "daemon.1.log", client / "gui.log",
                                             client / "gui.1.log", client / "dll.log"}))
      << "a base name is listed whether it exists or not";
  const std::string archive = client / "velmora-logs.zip";
  ASSERT_TRUE(ZipLogFiles(archive, paths));
  const auto entries = ReadArchive(archive);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"daemon.log", "daemon.1.log", "gui.log", "gui.1.log"}));
  EXPECT_EQ(entries[0].second, "service now\n");
}

TEST(LogArchive, SecretsAreMaskedInEveryEntry) {
  velmora::test::TempFolder client("gui");
  // Covers an escaped quote inside a value, a space before the colon, and a value cut off at the
  // end of the file. The mask has five stars whatever the length, the cut-off value gains no
  // closing quote, and "user" is left alone.
  client.Write("gui.log", R"(login {"command":"LoginComputerByToken","key":"tok-1\"23"} {"password" : "hunter2"})"
                          "\n" R"(proxy {"proxy_passwd":"p","user":"u"} {"passwd":"cut-off)");
  const std::string archive = client / "a.zip";
  ASSERT_TRUE(ZipLogFiles(archive, {client / "gui.log"}));
  const std::string text = ReadArchive(archive).at(0).second;
  EXPECT_EQ(text, R"(login {"command":"LoginComputerByToken","key":"*****"} {"password" : "*****"})"
                  "\n" R"(proxy {"proxy_passwd":"*****","user":"u"} {"passwd":"*****)");
}

TEST(LogArchive, NoLogNoArchive) {
  velmora::test::TempFolder client("gui");
  const std::string archive = client / "a.zip";
  // Three base names are listed here and none exists, so nothing is added; the call below covers a
  // list that is empty from the start.
  EXPECT_FALSE(ZipLogFiles(archive, ListLogFiles(client / "none", client.path(), true, true)));
  EXPECT_FALSE(std::filesystem::exists(archive));
  EXPECT_FALSE(ZipLogFiles(archive, {}));
}

TEST(LogArchive, SeriesStopAfterTwoHundredFiftyFive) {
  velmora::test::TempFolder client("gui");
  // Files 256 and 257 exist but lie past the limit. The base plus 255 rotations makes 256 paths,
  // although gui.log itself was not written.
  for (int i = 1; i <= 257; ++i) client.Write("gui." + std::to_string(i) + ".log", "x");
  std::vector<std::string> paths;
  AddLogFileSeries(paths, client / "gui.log");
  EXPECT_EQ(paths.size(), 256u);
  EXPECT_EQ(paths.back(), client / "gui.255.log");
}

TEST(LogArchive, TheArchiveIsNamedByTheLocalTime) {
  setenv("TZ", "UTC", 1);
  // Makes the new zone take effect, as localtime_r is not required to read TZ itself. The setting
  // lasts for the rest of the process.
  tzset();
  EXPECT_EQ(DefaultLogArchiveName(1797527700), "velmora-logs-20261217_171500");
}

TEST(LogArchive, CollectLogsAsksForAPlaceAndShowsTheResult) {
  velmora::test::TempFolder service("svc"), client("gui");
  client.Write("gui.log", "only the client's log\n");
  // A controller on the rig's fakes that knows the two log folders.
  ControllerRig rig;
  // The log folders are part of the dependencies, so a second controller is built from a changed
  // copy while the rig's shell goes on recording its calls.
  ControllerDeps deps = rig.Deps();
  deps.service_log_folder = service.path();
  deps.client_log_folder = client.path();
  CController controller(deps);
  rig.shell->save_path = client / "out.zip";
  controller.OnCmdMsg(32822, platform::ui::command_code::kExecute, nullptr);
  EXPECT_EQ(Names(ReadArchive(client / "out.zip")), (std::vector<std::string>{"gui.log"}));
  // The save dialog comes first and the folder view after it; message boxes are recorded apart, in
  // boxes. Only the prefix of the proposed name is compared, as the rest depends on the clock.
  ASSERT_EQ(rig.shell->calls.size(), 2u);
  EXPECT_EQ(rig.shell->calls[0].rfind("AskSavePath(velmora-logs-", 0), 0u) << rig.shell->calls[0];
  EXPECT_EQ(rig.shell->calls[1], "ShowFileInFolder(" + client / "out.zip" + ")");

  // With its one log gone the same command has nothing to pack, so ZipLogFiles returns false and
  // the error box appears.
  std::filesystem::remove(client / "gui.log");
  controller.OnCmdMsg(32822, platform::ui::command_code::kExecute, nullptr);
  EXPECT_EQ(rig.shell->boxes.size(), 1u) << "nothing to collect: the error box";
  // An empty path is how the dialog reports a cancel. The count stays at 1 because CollectLogs
  // returns before it tries to build an archive.
  rig.shell->save_path.clear();
  controller.OnCmdMsg(32822, platform::ui::command_code::kExecute, nullptr);
  EXPECT_EQ(rig.shell->boxes.size(), 1u) << "cancelled: nothing happens";
}

}  // namespace
}  // namespace tarvo::gui::testing

/*
 * Collects the rotated logs of service and client into one ZIP file with their secrets masked.
 * CollectLogs asks for a path, ListLogFiles names the candidates, and ZipLogFiles reads, masks and
 * adds those that exist. Texts are held in memory until zip_close writes the archive, so their
 * buffers must outlive the loop that adds them. Any failure on the way drops the whole archive
 * rather than leaving a partial one.
 */
#include "gui/windows/controller/LogArchive.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Core/Logging.h"
#include "gui/windows/controller/ControllerImpl.h"
#include "gui/windows/controller/LogMasking.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {
namespace {

constexpr int kMaximumRotation = 255;
constexpr const char* kLogExtension = ".log";

bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  // An empty file sets the fail bit of content, not the bad bit of file, so it counts as read and
  // gives an empty text.
  if (file.bad()) return false;
  text = content.str();
  return true;
}

// Adds the text as an entry; the archive owns the copy from then on.
bool AddEntry(zip_t* archive, const std::string& name, const std::string& text) {
  // malloc(0) may return null, which would look like a lack of memory; an empty log therefore asks
  // for one byte.
  void* copy = std::malloc(text.size() ? text.size() : 1);
  if (!copy) return false;
  std::memcpy(copy, text.data(), text.size());
  // The final 1 makes the source free the buffer. Until the source exists the copy must be freed
  // by hand, afterwards through zip_source_free.
  zip_source_t* source = zip_source_buffer(archive, copy, text.size(), 1);
  if (!source) {
    std::free(copy);
    return false;
  }
  // The archive takes over the source on success alone. With the overwrite flag, a second file of
  // the same name replaces the earlier entry instead of failing.
  if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
    zip_source_free(source);
    return false;
  }
  return true;
}

}  // namespace

void AddLogFileSeries(std::vector<std::string>& paths, const std::string& base_path) {
  paths.push_back(base_path);
  std::string stem = base_path;
  // "gui.log" becomes "gui" and gives "gui.1.log"; a base without the extension is kept whole, so
  // "trace" gives "trace.1.log".
  if (stem.size() >= std::strlen(kLogExtension) &&
      stem.compare(stem.size() - std::strlen(kLogExtension), std::string::npos, kLogExtension) == 0) {
    stem.resize(stem.size() - std::strlen(kLogExtension));
  }
  for (int number = 1; number <= kMaximumRotation; ++number) {
    const std::string rotated = stem + "." + std::to_string(number) + kLogExtension;
    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined ends the
    // series like a missing one.
    if (!std::filesystem::exists(rotated, error)) break;
    paths.push_back(rotated);
  }
}

std::vector<std::string> ListLogFiles(const std::string& service_folder, const std::string& client_folder,
                                      bool with_service_logs, bool with_client_logs) {
  const auto in = [](const std::string& folder, const char* name) {
    return (std::filesystem::path(folder) / name).string();
  };
  std::vector<std::string> paths;
  if (with_service_logs) AddLogFileSeries(paths, in(service_folder, "daemon.log"));
  if (with_client_logs) {
    AddLogFileSeries(paths, in(client_folder, "gui.log"));
    AddLogFileSeries(paths, in(client_folder, "dll.log"));
  }
  return paths;
}

bool ZipLogFiles(const std::string& archive_path, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  // Starts as false so that a list whose files are all missing counts as a failure.
  bool ok = false;
  for (const std::string& path : paths) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) continue;
    std::string text;
    if (!ReadWhole(path, text) ||
        !AddEntry(archive, std::filesystem::path(path).filename().string(), MaskSecretsInText(text))) {
      // Takes back the true that an earlier file may have set.
      ok = false;
      break;
    }
    ok = true;
  }
  if (!ok) {
    zip_discard(archive);
  } else if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    ok = false;
  }
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(archive_path, ignored);
  }
  return ok;
}

std::string DefaultLogArchiveName(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  // The name takes 28 characters for a four-digit year, and it carries no extension.
  char name[64];
  std::strftime(name, sizeof(name), "velmora-logs-%Y%m%d_%H%M%S", &local);
  return name;
}

void CControllerImpl::CollectLogs() {
  TARVO_LOGGER(logger);
  // The filter pairs a translated label with its pattern, separated by bars and closed by two.
  const std::u16string filter = FormatPlaceholder(u"%s|*.zip||", "%s", TranslateId(IDSD_SAVE_LOGS_FILTER));
  const std::string path = deps_.shell->AskSavePath(DefaultLogArchiveName(std::time(nullptr)), filter);
  if (path.empty()) return;
  logger.Debug("CControllerImpl::CollectLogs: %s", path.c_str());
  if (ZipLogFiles(path, ListLogFiles(deps_.service_log_folder, deps_.client_log_folder, true, true))) {
    deps_.shell->ShowFileInFolder(path);
  } else {
    deps_.shell->MessageBox(TranslateId(IDSD_SAVE_LOGS_ERR_MSG), TranslateId(IDS_ERROR_TITLE), platform::ui::mb::kOk);
  }
}

}  // namespace tarvo::gui

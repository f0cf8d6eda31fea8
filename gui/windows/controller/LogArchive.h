#pragma once

#include <ctime>
#include <string>
#include <vector>

// The archive of the service's and the client's logs that the user saves
// for support.
namespace tarvo::gui {

// Appends a log's series: the base file itself (whether it exists or not),
// then base.1.log, base.2.log ... up to the first missing number, 255 at
// most.
void AddLogFileSeries(std::vector<std::string>& paths, const std::string& base_path);

// The service's "daemon.log", then the client's "gui.log" and "dll.log",
// each with its series.
std::vector<std::string> ListLogFiles(const std::string& service_folder, const std::string& client_folder,
                                      bool with_service_logs, bool with_client_logs);

// Writes a ZIP archive with one entry per existing listed file, named by
// the file name alone, in list order; secrets in the logs are masked in
// the entries. True when at least one file went in and nothing failed;
// otherwise no archive is left behind.
bool ZipLogFiles(const std::string& archive_path, const std::vector<std::string>& paths);

// "velmora-logs-20261217_171500" for the local time given.
std::string DefaultLogArchiveName(std::time_t now);

}  // namespace tarvo::gui

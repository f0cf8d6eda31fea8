/*
 * Tracks whether the Hamachi VPN is online from one line of its status file, and tells which
 * adapters are the VPN's. Start takes the folder from the registry, starts a thread that waits on
 * inotify, and reads the status once itself; after that, changes in the folder make the thread
 * read it again. Both reads end in one atomic flag, which Excludes consults. Stop wakes the thread
 * through an eventfd and joins it before the descriptors are closed.
 */
#include "common/Net/NATT/HamachiWatch.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "platform/crt/Errno.h"
#include "platform/registry/Registry.h"

namespace tarvo::Net::Info {
namespace {

namespace registry = platform::registry;

// Only this much of the file's head is read; a line beyond it goes unseen.
constexpr size_t kMaxStatusBytes = 4095;
// A longer line ends the scan, and the state stays as it was.
constexpr size_t kMaxLineLength = 127;

// "" unless the value is a REG_SZ.
std::string ReadText(const registry::Key& key, const char16_t* name) {
  registry::ValueInfo value;
  if (key.GetValue(name, value) != registry::ERROR_SUCCESS || value.type != registry::REG_SZ) return "";
  return Core::Tools::Utf16StringToUtf8(registry::TextFromData(value.data));
}

}  // namespace

HamachiWatch::~HamachiWatch() { Stop(); }

bool HamachiWatch::Start() {
  TARVO_LOGGER(logger);
  registry::Key key;
  if (registry::Key::Open(registry::Hive::kLocalMachine, u"SOFTWARE\\Wow6432Node\\LogMeIn Hamachi", registry::KEY_READ,
                          key) != registry::ERROR_SUCCESS &&
      registry::Key::Open(registry::Hive::kLocalMachine, u"SOFTWARE\\LogMeIn Hamachi", registry::KEY_READ, key) !=
          registry::ERROR_SUCCESS) {
    return false;
  }
  folder_ = ReadText(key, u"EngineConfigDir");
  version_ = ReadText(key, u"Version");
  key.Close();
  // The version is only logged, yet an empty one counts as not installed.
  if (folder_.empty() || version_.empty()) return false;
  logger.Info("LogMeIn Hamachi v%s configs: '%s'", version_.c_str(), folder_.c_str());
  file_ = folder_ + "/h2-engine.ini";
  bool changed = false;
  // The watch comes before the first read, so a change between the two is not lost. Failure still
  // returns true, since the configuration was found.
  if (!SetupHamachiNotify(folder_) || !UpdateHamachiStatus(changed)) {
    Stop();
    logger.Error("Failed to setup Hamachi's config directory changes notifications");
  }
  return true;
}

bool HamachiWatch::SetupHamachiNotify(const std::string& folder) {
  TARVO_LOGGER(logger);
  notify_ = inotify_init1(IN_CLOEXEC);
  stop_ = eventfd(0, EFD_CLOEXEC);
  // Watching the folder also catches a file replaced by renaming, which IN_MOVED_TO reports.
  if (notify_ < 0 || stop_ < 0 ||
      inotify_add_watch(notify_, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
    logger.Debug("FindFirstChangeNotification('%s') failed: %d", folder.c_str(),
                 platform::crt::FromLinuxErrno(errno));
    Stop();
    return false;
  }
  watcher_ = std::thread([this] { Watcher(); });
  return true;
}

void HamachiWatch::Watcher() {
  for (;;) {
    pollfd waits[2] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno == EINTR) continue;
    // Stopping goes first, even when a change is pending.
    if (waits[1].revents || !(waits[0].revents & POLLIN)) return;
    char events[4096];
    // The events' content is not examined; reading them only keeps poll from returning again for
    // the same change.
    if (read(notify_, events, sizeof(events)) <= 0) return;
    bool changed = false;
    if (!UpdateHamachiStatus(changed)) return;
  }
}

bool HamachiWatch::UpdateHamachiStatus(bool& changed) {
  TARVO_LOGGER(logger);
  std::ifstream file(file_, std::ios::binary);
  if (!file) {
    logger.Error("Failed to open '%s'. Shutting down...", file_.c_str());
    return false;
  }
  std::string text(kMaxStatusBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineLength) break;
    start = end + 1;
    if (line.find("Reconnect") == std::string::npos) continue;
    // The last character decides: "Reconnect=1" is online, "Reconnect=0" offline.
    const bool online = !line.empty() && line.back() != '0';
    if (online != online_.exchange(online)) {
      logger.Info("Hamachi network is %s", online ? "Online" : "Offline");
      changed = true;
    }
    // The first matching line settles it.
    break;
  }
  return true;
}

void HamachiWatch::Stop() {
  if (stop_ >= 0) {
    const uint64_t one = 1;
    // The watcher does not read the counter, so the eventfd stays readable until closed.
    [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof(one));
  }
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  if (watcher_.joinable()) watcher_.detach();
  if (notify_ >= 0) close(notify_);
  if (stop_ >= 0) close(stop_);
  notify_ = -1;
  stop_ = -1;
}

bool HamachiWatch::Excludes(const Interface& record) const {
  if (!online_) return false;
  for (const Address& address : record.addresses) {
    if (address.is_v4() && (address.to_v4().to_uint() >> 24) == 25) return true;
  }
  return false;
}

}  // namespace tarvo::Net::Info

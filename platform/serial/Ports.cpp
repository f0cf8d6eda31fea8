#include "platform/serial/Ports.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/serial/MachinePorts.h"
#include "platform/serial/Termios.h"
#include "platform/text/Unicode.h"

namespace platform::serial {
namespace {

constexpr char16_t kCompanionPrefix[] = u"NULL_";
// How often the virtual ports are looked at for an application of another
// program: what it sets lives only in the pty's termios, which tell nobody.
constexpr auto kOutsidePeriod = std::chrono::milliseconds(20);

struct Entry {
  std::string tty_path;
  std::shared_ptr<SerialLink> link;
  bool is_virtual = false;
  int master_fd = -1;  // virtual: the companion's side of the pty
  int keeper_fd = -1;  // virtual: keeps the slave open so the master never hangs up
  bool open = false;            // real port or application end
  bool companion_open = false;  // virtual only
  std::string published;        // virtual: its name under the machine's "dev" folder
};

struct Table {
  std::mutex lock;  // guards everything below
  std::map<std::u16string, std::shared_ptr<Entry>> entries;
  bool driver_loaded = true;
  bool watching = false;  // the watcher of outside applications runs
};

Table& GetTable() {
  static Table* table = new Table();
  return *table;
}

void CloseEntryFds(Entry& entry) {
  if (entry.master_fd >= 0) close(entry.master_fd);
  if (entry.keeper_fd >= 0) close(entry.keeper_fd);
  entry.master_fd = entry.keeper_fd = -1;
}

std::shared_ptr<Port> OpenCompanion(const std::shared_ptr<Entry>& entry, int& error) {
  if (entry->companion_open) {
    error = EBUSY;
    return nullptr;
  }
  const int fd = fcntl(entry->master_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  entry->companion_open = true;
  std::weak_ptr<Entry> weak = entry;
  return std::make_shared<Port>(fd, Port::Kind::kCompanion, entry->link, 1, [weak] {
    std::lock_guard<std::mutex> hold(GetTable().lock);
    if (auto alive = weak.lock()) alive->companion_open = false;
  });
}

std::shared_ptr<Port> OpenEnd(const std::shared_ptr<Entry>& entry, const std::u16string& application, int& error) {
  if (entry->open) {
    error = EBUSY;
    return nullptr;
  }
  const int fd = open(entry->tty_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // The lock tells other programs the virtual port is taken; a program that
  // holds it has the port open already.
  if (entry->is_virtual && !machine_ports::Lock(fd)) {
    error = EBUSY;
    close(fd);
    return nullptr;
  }
  if (!entry->is_virtual && !termios_settings::MakeRaw(fd)) {
    error = errno;
    close(fd);
    return nullptr;
  }
  entry->open = true;
  const bool is_virtual = entry->is_virtual;
  std::weak_ptr<Entry> weak = entry;
  std::shared_ptr<SerialLink> link = entry->link;
  if (is_virtual) {
    link->ChangeSettings(kEventOpenState, [&](SerialLink::Settings& settings) {
      settings.open = true;
      settings.application = application;
    });
  }
  return std::make_shared<Port>(fd, is_virtual ? Port::Kind::kApplication : Port::Kind::kReal, link, 0,
                                [weak, link, is_virtual] {
                                  {
                                    std::lock_guard<std::mutex> hold(GetTable().lock);
                                    if (auto alive = weak.lock()) alive->open = false;
                                  }
                                  if (!is_virtual) return;
                                  link->ChangeSettings(kEventOpenState, [](SerialLink::Settings& settings) {
                                    settings.open = false;
                                    settings.application.clear();
                                  });
                                });
}

// A port of the machine that this program did not register: a real port,
// or the virtual port another program made. Its modem lines are this
// handle's own, as a pty has none that another program could see.
std::shared_ptr<Port> OpenMachinePort(const std::u16string& name, int& error) {
  const int fd = machine_ports::OpenTty(text::Utf16ToUtf8(name), error);
  if (fd < 0) return nullptr;
  return std::make_shared<Port>(fd, Port::Kind::kReal, std::make_shared<SerialLink>(SerialLink::Wiring::kStraight), 0,
                                nullptr);
}

// An application of another program on a virtual port: it holds the lock of
// the pty, and its speed and line control are the pty's termios, which go to
// the link with their events as the application end's own changes do. Table
// lock held.
void MirrorOutsideApplication(Entry& entry) {
  if (entry.open) return;  // the application is this program's
  const bool open = machine_ports::HeldElsewhere(entry.keeper_fd);
  const SerialLink::Settings settings = entry.link->GetSettings();
  uint32_t events = open != settings.open ? kEventOpenState : 0;
  const uint32_t baud = open ? termios_settings::GetBaudRate(entry.keeper_fd) : settings.baud;
  LineControl line = settings.line;
  if (open) termios_settings::GetLineControl(entry.keeper_fd, line);
  if (baud != 0 && baud != settings.baud) events |= kEventBaudRate;
  if (!(line == settings.line)) events |= kEventLineControl;
  if (events == 0) return;
  entry.link->ChangeSettings(events, [&](SerialLink::Settings& changed) {
    changed.open = open;
    changed.application.clear();
    if (baud != 0) changed.baud = baud;
    changed.line = line;
  });
}

// Runs while there are virtual ports.
void WatchOutsideApplications() {
  Table& table = GetTable();
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(table.lock);
      bool any = false;
      for (const auto& [name, entry] : table.entries) {
        if (!entry->is_virtual) continue;
        any = true;
        MirrorOutsideApplication(*entry);
      }
      if (!any) {
        table.watching = false;
        return;
      }
    }
    std::this_thread::sleep_for(kOutsidePeriod);
  }
}

}  // namespace

std::shared_ptr<SerialLink> RegisterPort(const std::u16string& name, const std::string& tty_path) {
  auto entry = std::make_shared<Entry>();
  entry->tty_path = tty_path;
  entry->link = std::make_shared<SerialLink>(SerialLink::Wiring::kStraight);
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  table.entries[name] = entry;
  return entry->link;
}

void UnregisterPort(const std::u16string& name) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  table.entries.erase(name);
}

std::shared_ptr<Port> OpenPortAs(const std::u16string& name, const std::u16string& application, int& error) {
  error = ENOENT;
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  const std::u16string prefix = kCompanionPrefix;
  if (name.compare(0, prefix.size(), prefix) == 0) {
    auto found = table.entries.find(name.substr(prefix.size()));
    if (found == table.entries.end() || !found->second->is_virtual) return nullptr;
    return OpenCompanion(found->second, error);
  }
  auto found = table.entries.find(name);
  if (found == table.entries.end()) return OpenMachinePort(name, error);
  return OpenEnd(found->second, application, error);
}

std::shared_ptr<Port> OpenPort(const std::u16string& name, int& error) { return OpenPortAs(name, u"", error); }

namespace virtual_driver {

bool IsLoaded() {
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  return table.driver_loaded;
}

void SetLoaded(bool loaded) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  table.driver_loaded = loaded;
}

bool AddPort(const std::u16string& name) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  if (!table.driver_loaded || name.empty() || table.entries.count(name) != 0) return false;
  auto entry = std::make_shared<Entry>();
  entry->is_virtual = true;
  entry->link = std::make_shared<SerialLink>(SerialLink::Wiring::kNullModem);
  entry->master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char path[128] = {};
  if (entry->master_fd < 0 || grantpt(entry->master_fd) != 0 || unlockpt(entry->master_fd) != 0 ||
      ptsname_r(entry->master_fd, path, sizeof path) != 0) {
    CloseEntryFds(*entry);
    return false;
  }
  entry->tty_path = path;
  entry->keeper_fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  entry->published = text::Utf16ToUtf8(name);
  if (entry->keeper_fd < 0 || !termios_settings::MakeRaw(entry->keeper_fd) ||
      !machine_ports::Publish(entry->published, entry->tty_path)) {
    CloseEntryFds(*entry);
    return false;
  }
  table.entries[name] = entry;
  if (!table.watching) {
    table.watching = true;
    std::thread(WatchOutsideApplications).detach();
  }
  return true;
}

bool DeletePort(const std::u16string& name) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.entries.find(name);
  if (found == table.entries.end() || !found->second->is_virtual) return false;
  machine_ports::Withdraw(found->second->published, found->second->tty_path);
  CloseEntryFds(*found->second);
  table.entries.erase(found);
  return true;
}

bool Exists(const std::u16string& name) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.entries.find(name);
  return found != table.entries.end() && found->second->is_virtual;
}

std::shared_ptr<SerialLink> LinkOf(const std::u16string& name) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.entries.find(name);
  return found == table.entries.end() ? nullptr : found->second->link;
}

}  // namespace virtual_driver
}  // namespace platform::serial

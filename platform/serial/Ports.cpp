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
#include "platform/serial/PortState.h"
#include "platform/serial/Termios.h"
#include "platform/text/Unicode.h"

namespace platform::serial {
namespace {

constexpr char16_t kCompanionPrefix[] = u"NULL_";
// How often the ports are looked at for what other programs of the machine
// did: an application of another program on a virtual port sets the pty's
// termios and the port's state file, and a device side sets the input lines
// of a real port in its state file; neither tells anybody.
constexpr auto kOutsidePeriod = std::chrono::milliseconds(20);
// Reads of the kernel's lock table, after the pass's own, before a port an
// application held is believed released: with other programs locking and
// unlocking beside it, about one read in ten missed a lock held all along.
constexpr int kLooksBeforeRelease = 8;

struct Entry {
  std::string tty_path;
  std::shared_ptr<SerialLink> link;
  bool is_virtual = false;
  int master_fd = -1;  // virtual: the companion's side of the pty
  int keeper_fd = -1;  // virtual: keeps the slave open so the master never hangs up
  bool open = false;            // real port or application end
  bool companion_open = false;  // virtual only
  std::string published;        // virtual: its name under the machine's "dev" folder
  // Counts opens and closes of the application end here, so that the
  // watcher can tell when its reading of the lock table predates one.
  uint64_t opens_and_closes = 0;
};

// A real port of the machine open in this program, whose modem lines and
// line control are kept in step with the port's state file.
struct MachinePort {
  std::string name;
  std::shared_ptr<SerialLink> link;
};

struct Table {
  std::mutex lock;  // guards everything below
  std::map<std::u16string, std::shared_ptr<Entry>> entries;
  std::vector<std::shared_ptr<MachinePort>> machine_ports;
  bool driver_loaded = true;
  bool watching = false;  // the watcher of other programs runs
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
  ++entry->opens_and_closes;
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
                                    if (auto alive = weak.lock()) {
                                      alive->open = false;
                                      ++alive->opens_and_closes;
                                    }
                                  }
                                  if (!is_virtual) return;
                                  link->ChangeSettings(kEventOpenState, [](SerialLink::Settings& settings) {
                                    settings.open = false;
                                    settings.application.clear();
                                  });
                                });
}

constexpr Line kInputLines[] = {Line::kCts, Line::kDsr, Line::kDcd, Line::kRing};

uint32_t StatusBit(Line line) {
  switch (line) {
    case Line::kCts: return MS_CTS_ON;
    case Line::kDsr: return MS_DSR_ON;
    case Line::kDcd: return MS_RLSD_ON;
    default: return MS_RING_ON;
  }
}

void WatchOtherPrograms();

// Table lock held.
void StartWatcher(Table& table) {
  if (table.watching) return;
  table.watching = true;
  std::thread(WatchOtherPrograms).detach();
}

// A port of the machine that this program did not register: a real port,
// or the virtual port another program made. Its line control starts from
// what the tty and the port's state file keep; its modem lines follow the
// state file while it is open. Table lock held.
std::shared_ptr<Port> OpenMachinePort(const std::u16string& name, int& error) {
  const std::string utf8 = text::Utf16ToUtf8(name);
  const int fd = machine_ports::OpenTty(utf8, error);
  if (fd < 0) return nullptr;
  auto mirror = std::make_shared<MachinePort>();
  mirror->name = utf8;
  mirror->link = std::make_shared<SerialLink>(SerialLink::Wiring::kStraight);
  LineControl line;
  termios_settings::GetLineControl(fd, line);
  port_state::State state;
  if (port_state::Read(utf8, state)) {
    line.word_length = state.word_length;
    line.parity = state.parity;
  }
  mirror->link->ChangeSettings(0, [&](SerialLink::Settings& settings) { settings.line = line; });
  Table& table = GetTable();
  table.machine_ports.push_back(mirror);
  StartWatcher(table);
  std::weak_ptr<MachinePort> weak = mirror;
  return std::make_shared<Port>(fd, Port::Kind::kReal, mirror->link, 0, [weak] {
    Table& table = GetTable();
    std::lock_guard<std::mutex> hold(table.lock);
    std::erase_if(table.machine_ports, [&](const std::shared_ptr<MachinePort>& port) { return port == weak.lock(); });
  });
}

// The device side's input lines from the state file reach the port (with
// their events); what the port set of its outputs and line control goes to
// the file.
void MirrorMachinePort(const MachinePort& port, const port_state::State& state) {
  for (Line line : kInputLines) port.link->SetInput(0, line, (state.modem_status & StatusBit(line)) != 0);
  const LineControl line = port.link->GetSettings().line;
  port_state::State wanted = state;
  wanted.dtr = port.link->Output(0, Line::kDtr);
  wanted.rts = port.link->Output(0, Line::kRts);
  wanted.brk = port.link->BreakOn(0);
  wanted.word_length = line.word_length;
  wanted.parity = line.parity;
  if (wanted == state) return;
  port_state::Update(port.name, [&](port_state::State& now) {
    now.dtr = wanted.dtr;
    now.rts = wanted.rts;
    now.brk = wanted.brk;
    now.word_length = wanted.word_length;
    now.parity = wanted.parity;
  });
}

// What one pass of the watcher does to the state file of a virtual port.
struct FileChange {
  bool clear_outputs = false;   // the outside application closed the port
  bool inputs_changed = false;  // the application end's inputs, for the file
  uint32_t modem_status = 0;
};

// An application of another program on a virtual port: it holds the lock of
// the pty; its speed and stop bits are the pty's termios, its word length,
// parity and output lines the port's state file (`state`, when the port has
// one), which go to the link with their events as the application end's own
// changes do. Table lock held.
FileChange MirrorOutsideApplication(Entry& entry, bool held, const port_state::State* state) {
  FileChange change;
  if (entry.open) return change;  // the application is this program's
  const SerialLink::Settings settings = entry.link->GetSettings();
  const bool open = held;
  uint32_t events = open != settings.open ? kEventOpenState : 0;
  const uint32_t baud = open ? termios_settings::GetBaudRate(entry.keeper_fd) : settings.baud;
  LineControl line = settings.line;
  if (open) {
    termios_settings::GetLineControl(entry.keeper_fd, line);
    if (state) {
      line.word_length = state->word_length;
      line.parity = state->parity;
    }
  }
  if (baud != 0 && baud != settings.baud) events |= kEventBaudRate;
  if (!(line == settings.line)) events |= kEventLineControl;
  if (events != 0) {
    entry.link->ChangeSettings(events, [&](SerialLink::Settings& changed) {
      changed.open = open;
      changed.application.clear();
      if (baud != 0) changed.baud = baud;
      changed.line = line;
    });
  }
  // A program that closes a port drops its outputs.
  const bool outputs_there = open && state;
  entry.link->SetOutput(0, Line::kDtr, outputs_there && state->dtr);
  entry.link->SetOutput(0, Line::kRts, outputs_there && state->rts);
  entry.link->SetBreak(0, outputs_there && state->brk);
  change.clear_outputs = !open && settings.open && state;
  change.modem_status = entry.link->ModemStatus(0);
  change.inputs_changed = state && state->modem_status != change.modem_status;
  return change;
}

// One port the watcher looks at in a pass.
struct Watched {
  std::shared_ptr<Entry> entry;          // a virtual port
  std::shared_ptr<MachinePort> machine;  // or a real port open here
  std::string name;
  uint64_t opens_and_closes = 0;
  int keeper_fd = -1;
  bool open_outside = false;  // another program had the virtual port open
  port_state::State state;
  bool has_state = false;
  FileChange change;
};

// Runs while there are virtual ports or real ports open here. The files of
// other programs (the kernel's lock table, the state files) are read once
// per pass and outside the table's lock.
void WatchOtherPrograms() {
  Table& table = GetTable();
  for (;;) {
    std::vector<Watched> watched;
    {
      std::lock_guard<std::mutex> hold(table.lock);
      for (const auto& [name, entry] : table.entries) {
        if (!entry->is_virtual) continue;
        Watched& port = watched.emplace_back();
        port.entry = entry;
        port.name = entry->published;
        port.opens_and_closes = entry->opens_and_closes;
        port.keeper_fd = entry->keeper_fd;
        port.open_outside = !entry->open && entry->link->GetSettings().open;
      }
      for (const std::shared_ptr<MachinePort>& machine_port : table.machine_ports) {
        Watched& port = watched.emplace_back();
        port.machine = machine_port;
        port.name = machine_port->name;
      }
      if (watched.empty()) {
        table.watching = false;
        return;
      }
    }
    bool any_virtual = false;
    for (Watched& port : watched) {
      port.has_state = port_state::Read(port.name, port.state);
      any_virtual = any_virtual || port.entry;
    }
    machine_ports::FlockTable flocks = any_virtual ? machine_ports::FlockTable::Read() : machine_ports::FlockTable();
    // A port seen closed that was open is looked for again first: a miss in
    // one read of the table would close and reopen the application's port,
    // which drops its lines and raises them again.
    for (const Watched& port : watched) {
      if (port.open_outside && port.keeper_fd >= 0) flocks.LookAgainFor(port.keeper_fd, kLooksBeforeRelease);
    }
    {
      std::lock_guard<std::mutex> hold(table.lock);
      for (Watched& port : watched) {
        // A port deleted since the list was made has its descriptors closed;
        // one opened or closed here since holds or dropped a lock that the
        // reading of the lock table may not show.
        if (!port.entry || port.entry->keeper_fd < 0 || port.entry->opens_and_closes != port.opens_and_closes) {
          continue;
        }
        port.change = MirrorOutsideApplication(*port.entry, flocks.HeldElsewhere(port.entry->keeper_fd),
                                               port.has_state ? &port.state : nullptr);
      }
    }
    for (const Watched& port : watched) {
      if (port.machine) {
        if (port.has_state) MirrorMachinePort(*port.machine, port.state);
        continue;
      }
      if (!port.change.clear_outputs && !port.change.inputs_changed) continue;
      port_state::Update(port.name, [&](port_state::State& now) {
        now.modem_status = port.change.modem_status;
        if (port.change.clear_outputs) now.dtr = now.rts = now.brk = false;
      });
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
  StartWatcher(table);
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

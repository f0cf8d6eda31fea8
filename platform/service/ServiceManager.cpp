/*
 * Keeps service records as registry keys and tells whether a service runs from a write lock on its
 * ".run" file, so the record itself holds no running state. InstallService and SetFailureActions
 * write a record's values, and the query functions read them back through OpenRecord.
 * ServiceProcess::Register takes the lock and writes the process id under it; EnumServices and
 * QueryServiceState look at that lock through RunningProcessId. A service has to be installed
 * before its process can register.
 */
#include "platform/service/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/machine/MachineRoot.h"
#include "platform/service/FailureCount.h"
#include "platform/service/ServiceAccount.h"
#include "platform/text/Unicode.h"

namespace platform::service {
namespace {

using namespace registry;

constexpr char16_t kServicesPath[] = u"SYSTEM\\CurrentControlSet\\Services";
// The record's "FailureActions" lists them as "restart/5000,none/5000".
constexpr char16_t kRestartWord[] = u"restart";
constexpr char16_t kNoneWord[] = u"none";

std::string RunFilePath(const std::u16string& name) { return ServiceFilePath(name, ".run"); }

// The name becomes one key below the Services key and one file name below "services/", so
// separators and the two dot names are refused: "../velmora" fails on its slash. The length counts
// UTF-16 units, and 256 of them still pass.
bool IsValidName(const std::u16string& name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of(u"/\\") == std::u16string::npos &&
         name != u"." && name != u"..";
}

// The service's record for reading.
Status OpenRecord(const std::u16string& name, Key& key) {
  // InstallService refuses such a name, so it can have no record and is answered as not installed.
  if (!IsValidName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  return Key::Open(Hive::kLocalMachine, std::u16string(kServicesPath) + u"\\" + name, KEY_READ, key);
}

// The lock of the whole file, as an open file description's own (OFD)
// lock: a process that ends lets go of it, and a look at it takes no lock,
// so a look never makes a service that registers at that moment find
// itself running already.
struct flock WholeFileWriteLock() {
  // The zeroed l_start and l_len, counted from SEEK_SET, cover the file to its end however it
  // grows. The OFD commands also require l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// F_OFD_GETLK replaces the asked lock with one that conflicts, or sets l_type to F_UNLCK when none
// does. A failing call counts as not held.
bool IsHeld(int fd) {
  struct flock lock = WholeFileWriteLock();
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// The id of the process that holds the service's lock, or 0.
uint32_t RunningProcessId(const std::u16string& name) {
  // Without O_CREAT, a look at a service that has never registered leaves no file behind.
  const int fd = open(RunFilePath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint32_t process_id = 0;
  // The id stays in the file after its process has ended, so it counts only while the lock is
  // held.
  if (IsHeld(fd)) {
    // The zeroed buffer is read one byte short, so the text ends with a NUL for strtoul, which
    // stops at the newline after the id.
    char text[32] = {};
    if (pread(fd, text, sizeof text - 1, 0) > 0) process_id = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  }
  close(fd);
  return process_id;
}

}  // namespace

// Service names compare without regard to case, so the files take the
// lower-case name.
std::string ServiceFilePath(const std::u16string& name, const std::string& extension) {
  std::string file = text::Utf16ToUtf8(name);
  // Folds ASCII letters only. The bytes of a longer UTF-8 sequence lie outside 'A' to 'Z' and pass
  // unchanged.
  for (char& c : file) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return MachinePath("services/" + file + extension);
}

Status InstallService(const ServiceConfig& config) {
  if (!IsValidName(config.name)) return ERROR_INVALID_PARAMETER;
  Key key;
  const std::u16string path = std::u16string(kServicesPath) + u"\\" + config.name;
  if (const Status status = Key::Create(Hive::kLocalMachine, path, KEY_ALL_ACCESS, key)) return status;
  // The list is built before the loop looks at it, so all five writes are tried even when an early
  // one fails; the first error in list order is returned.
  for (const Status status : {key.SetDword(u"Type", config.service_type), key.SetDword(u"Start", config.start_type),
                              key.SetDword(u"ErrorControl", config.error_control),
                              key.SetString(u"ImagePath", config.image_path, REG_EXPAND_SZ),
                              key.SetString(u"DisplayName", config.display_name)}) {
    if (status != ERROR_SUCCESS) return status;
  }
  // The mask 0x30 covers own (0x10) and shared (0x20) processes. A kernel driver gives 0x01 & 0x30
  // = 0 and gets no "ObjectName".
  if (config.service_type & SERVICE_WIN32) {
    if (const Status status = key.SetString(u"ObjectName", config.account)) return status;
  }
  return config.load_order_group.empty() ? ERROR_SUCCESS : key.SetString(u"Group", config.load_order_group);
}

Status EnumServices(std::vector<ServiceStatusProcess>& services) {
  services.clear();
  Key root;
  const Status opened = Key::Open(Hive::kLocalMachine, kServicesPath, KEY_READ, root);
  if (opened == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (opened != ERROR_SUCCESS) return opened;
  std::u16string name;
  Status status = ERROR_SUCCESS;
  // The index also moves past entries that are skipped below. The status that ends the loop
  // decides the result: ERROR_NO_MORE_ITEMS is the normal end, and another error goes to the
  // caller along with the entries found so far.
  for (uint32_t index = 0; (status = root.EnumKey(index, name)) == ERROR_SUCCESS; ++index) {
    Key service;
    // One key that cannot be opened, such as one deleted since EnumKey named it, does not fail the
    // whole listing.
    if (root.OpenSubKey(name, KEY_READ, service) != ERROR_SUCCESS) continue;
    ServiceStatusProcess entry;
    entry.name = name;
    if (service.GetDword(u"Type", entry.service_type) != ERROR_SUCCESS || !(entry.service_type & SERVICE_WIN32)) {
      continue;
    }
    service.GetString(u"DisplayName", entry.display_name);
    // The state follows from this one look, so the id and the state of an entry always agree.
    entry.process_id = RunningProcessId(name);
    entry.state = entry.process_id ? ServiceState::kRunning : ServiceState::kStopped;
    services.push_back(std::move(entry));
  }
  return status == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
}

Status CreateService(const ServiceConfig& config) {
  if (!IsValidName(config.name)) return ERROR_INVALID_PARAMETER;
  Key existing;
  // Only a record that opens counts as existing. After another result InstallService goes on, and
  // the caller gets its status.
  if (Key::Open(Hive::kLocalMachine, std::u16string(kServicesPath) + u"\\" + config.name, KEY_READ, existing) ==
      ERROR_SUCCESS) {
    return ERROR_SERVICE_EXISTS;
  }
  return InstallService(config);
}

Status DeleteService(const std::u16string& name) {
  Key services;
  if (!IsValidName(name) || Key::Open(Hive::kLocalMachine, kServicesPath, KEY_ALL_ACCESS, services) != ERROR_SUCCESS) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  const Status status = services.DeleteTree(name);
  // Only a record that is really gone loses its failure count, so a service installed later under
  // the same name counts from none.
  if (status == ERROR_SUCCESS) ForgetFailures(name);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : status;
}

Status SetFailureActions(const std::u16string& name, uint32_t reset_period_seconds,
                         const std::vector<FailureAction>& actions) {
  Key key;
  if (!IsValidName(name) ||
      Key::Open(Hive::kLocalMachine, std::u16string(kServicesPath) + u"\\" + name, KEY_ALL_ACCESS, key) !=
          ERROR_SUCCESS) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  // An empty list is stored as an empty text, which replaces earlier actions and reads back as no
  // actions.
  std::u16string text;
  for (const FailureAction& action : actions) {
    if (!text.empty()) text += u",";
    text += action.kind == FailureAction::Kind::kRestart ? kRestartWord : kNoneWord;
    text += u"/" + text::Utf8ToUtf16(std::to_string(action.delay_ms));
  }
  if (const Status status = key.SetDword(u"FailureResetPeriod", reset_period_seconds)) return status;
  return key.SetString(u"FailureActions", text);
}

Status QueryFailureActions(const std::u16string& name, uint32_t& reset_period_seconds,
                           std::vector<FailureAction>& actions) {
  // The outputs are reset before the lookup, so a caller's old values do not survive a failure.
  reset_period_seconds = 0;
  actions.clear();
  Key key;
  if (OpenRecord(name, key) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  // The results of both reads are ignored, because a record without failure actions is no error.
  key.GetDword(u"FailureResetPeriod", reset_period_seconds);
  std::u16string text;
  key.GetString(u"FailureActions", text);
  std::istringstream entries(text::Utf16ToUtf8(text));
  for (std::string entry; std::getline(entries, entry, ',');) {
    const size_t slash = entry.find('/');
    const std::u16string kind = text::Utf8ToUtf16(entry.substr(0, slash));
    FailureAction action;
    // A word other than "restart" reads as no action, so an unknown entry never causes a restart.
    action.kind = kind == kRestartWord ? FailureAction::Kind::kRestart : FailureAction::Kind::kNone;
    // In "restart/5000" the slash is at index 7 and the number begins at 8. An entry without a
    // slash is taken whole as the word and keeps a delay of 0.
    if (slash != std::string::npos) {
      action.delay_ms = static_cast<uint32_t>(std::strtoul(entry.c_str() + slash + 1, nullptr, 10));
    }
    actions.push_back(action);
  }
  return ERROR_SUCCESS;
}

std::optional<FailureAction> ActionForFailure(const std::vector<FailureAction>& actions, uint32_t failure) {
  if (actions.empty() || failure == 0) return std::nullopt;
  // With three actions, failure 2 gives index 1, and failure 4 gives min(4, 3) - 1 = 2, the last.
  // The check for 0 above keeps the subtraction from wrapping.
  return actions[std::min<size_t>(failure, actions.size()) - 1];
}

std::string ErrorMessage(Status code) {
  switch (code) {
    case 1: return "Incorrect function.";
    case 5: return "Access is denied.";
    case 87: return "The parameter is incorrect.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    // This code and the next two are plain numbers because their constants are in
    // ServiceControl.h, which is not included here.
    case 1052: return "The requested control is not valid for this service.";
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case 1062: return "The service has not been started.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case 1231: return "The network location cannot be reached.";
    default: return "";
  }
}

Status QueryServiceState(const std::u16string& name, ServiceState& state) {
  state = ServiceState::kStopped;
  Key key;
  if (OpenRecord(name, key) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  // The lock alone decides, so a service that has reported STOPPED still counts as running until
  // its process lets go.
  if (RunningProcessId(name)) state = ServiceState::kRunning;
  return ERROR_SUCCESS;
}

Status QueryServiceAccount(const std::u16string& name, std::u16string& account) {
  account.clear();
  Key key;
  if (OpenRecord(name, key) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  // An empty "ObjectName" is treated like a missing one.
  if (key.GetString(u"ObjectName", account) != ERROR_SUCCESS || account.empty()) account = kLocalSystem;
  return ERROR_SUCCESS;
}

Status QueryServiceProgram(const std::u16string& name, std::string& program) {
  program.clear();
  Key key;
  if (OpenRecord(name, key) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::u16string image;
  key.GetString(u"ImagePath", image);
  program = text::Utf16ToUtf8(image);
  // Quotes go only as a pair. The size check keeps a single quote character from serving as both
  // ends, which would make size() - 2 wrap.
  if (program.size() >= 2 && program.front() == '"' && program.back() == '"') program = program.substr(1, program.size() - 2);
  return ERROR_SUCCESS;
}

Status ServiceProcess::Register(const std::u16string& name, std::unique_ptr<ServiceProcess>& process) {
  Key key;
  if (OpenRecord(name, key) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  // The result is ignored, since the directory may exist already; if it is still missing, the open
  // below fails.
  mkdir(MachinePath("services").c_str(), 0755);
  // O_TRUNC must stay out: it would wipe the id of a running process before the lock is even
  // tried.
  const int fd = open(RunFilePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  struct flock lock = WholeFileWriteLock();
  // F_OFD_SETLK does not wait. The lock belongs to this open file, so a second registration within
  // the same process conflicts as well.
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  const std::string process_id = std::to_string(getpid()) + "\n";
  // The id is replaced only under the lock. Truncating first leaves no rest of a longer old id,
  // and closing the descriptor on failure gives the lock back.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, process_id.data(), process_id.size(), 0) < 0) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  // From here on the object owns the descriptor.
  process.reset(new ServiceProcess(fd));
  return ERROR_SUCCESS;
}

ServiceProcess::ServiceProcess(int lock_fd) : lock_fd_(lock_fd) {}

// Closing the descriptor lets go of the lock, provided no forked process holds a copy of it. The
// file and the old id in it stay.
ServiceProcess::~ServiceProcess() { close(lock_fd_); }

}  // namespace platform::service

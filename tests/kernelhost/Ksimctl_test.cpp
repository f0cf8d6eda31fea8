// ksimctl against a kernel host with the simulated USB stack: a device
// plugged by its location from a device file starts, is listed where it
// was plugged, and goes when unplugged; a taken or missing port is refused;
// shutdown stops the host with a clean ledger. What is plugged is plugged
// in again when the host restarts, and a damaged record of it costs only
// its damaged entries, each named in one line of the host's log. Installed drivers load with
// the host, or on demand through the service manager. A serial port added
// on a tty is named in SERIALCOMM and under the machine's dev folder, with
// a COM port interface arriving, and goes again when removed.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/files/Files.h"
#include "platform/kernel/host/testing/HostProcess.h"
#include "platform/machine/MachineRoot.h"
#include "platform/registry/Registry.h"
#include "platform/serial/testing/ChildProgram.h"
#include "platform/service/ServiceControl.h"
#include "platform/service/ServiceManager.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/HostLink.h"
#include "testing/ScopedMachineRoot.h"
#include "testing/WaitUntil.h"

namespace {

// What one run of ksimctl left behind: everything it printed, and its exit status, or -1 when the
// run gave none.
struct Output {
  std::string text;
  int status;
};

// Runs the tool through a shell and waits for it to end. The arguments are pasted in unquoted, so
// the shell splits them at blanks: a path with a space in it would reach the tool as two
// arguments.
Output Ksimctl(const std::string& arguments) {
  // An exit status lies between 0 and 255, so the -1 set here cannot pass for one if the pipe is
  // never opened.
  Output output{"", -1};
  // Standard error is folded into the same pipe. A test that compares the whole text therefore
  // also fails on an unexpected message, and a failed check can print the tool's complaint.
  FILE* pipe = popen((std::string(KSIMCTL) + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof(buffer), pipe)) output.text.append(buffer, got);
  // The loop above has read to the end of the output, so the tool is not cut off while still
  // writing. pclose then waits for it and returns a wait status, not the exit status itself.
  int status = pclose(pipe);
  // An exit status of 1 comes back as 256 and is unpacked to 1. A run ended by a signal has no
  // exit status and becomes -1, which matches none of the statuses the tests expect.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(KsimctlTest, PlugsListsAndUnplugsADeviceByItsLocation) {
  velmora::test::ScopedMachineRoot machine;
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}, {"--usb", "4"}));
  const std::string device = machine.path() + "/dongle.json";
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before ksimctl is given its path.
  std::ofstream(device) << R"({"model": {"kind": "loopback", "params": {}}, "serial": "FILE1"})";
  // Asks for the log again and again, with a new ksimctl run each time, because the plug command's
  // return is not taken as proof that the device has started.
  auto log_has = [](const std::string& text) {
    return velmora::test::WaitUntil(
        [&] { return Ksimctl("pnp-log").text.find(text) != std::string::npos; },
        std::chrono::seconds(30));
  };

  // The serial on the command line wins over the one in the file: the file says FILE1, while the
  // log and the list below must say S1.
  EXPECT_EQ(Ksimctl("plug USBPORT/1:3 " + device + " --serial S1").status, 0);
  EXPECT_TRUE(log_has("\\S1: START_DEVICE")) << Ksimctl("pnp-log").text;
  EXPECT_EQ(Ksimctl("list").text, "USBPORT/1:3 loopback S1\n");
  // Commands that must fail, each with the exit status it must give: 1 when the place is refused,
  // 2 when the path given as the device file is a folder.
  struct Case {
    const char* what;
    std::string arguments;
    int status;
  } refused[] = {
      {"a taken port", "plug USBPORT/1:3 " + device, 1},
      {"another controller", "plug USBPORT/2:1 " + device, 1},
      {"not a place", "plug USBPORT/x " + device, 1},
      {"not a device file", "plug USBPORT/1:2 " + machine.path(), 2},
      {"an empty port", "unplug USBPORT/1:1", 1},
  };
  // The refusals must also leave no trace: the unplug after the loop still has to find S1 at 1:3,
  // and the list has to be empty once it is gone.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ksimctl(c.arguments).status, c.status);
  }
  EXPECT_EQ(Ksimctl("unplug USBPORT/1:3").status, 0);
  EXPECT_TRUE(log_has("\\S1: REMOVE_DEVICE")) << Ksimctl("pnp-log").text;
  EXPECT_EQ(Ksimctl("list").text, "");
  EXPECT_EQ(Ksimctl("shutdown").status, 0);
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
  // Status 3 sets a missing host apart from the 1 and 2 of the refused commands above.
  EXPECT_EQ(Ksimctl("ledger").status, 3) << "no host runs any more";
}

// The lines of the host's log that name the record of plugged devices.
std::vector<std::string> LinesOnThePluggedFile(const std::string& machine) {
  // A log that cannot be opened gives no lines, just like a log that never names the record.
  std::vector<std::string> lines;
  std::ifstream log(machine + "/kernel/host.log");
  for (std::string line; std::getline(log, line);) {
    if (line.find("usb/plugged.json") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(KsimctlTest, WhatIsPluggedIsPluggedInAgainWhenTheHostRestarts) {
  velmora::test::ScopedMachineRoot machine;
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}, {"--usb", "4"}));
  const std::string dongle = machine.path() + "/dongle.json";
  const std::string hub = machine.path() + "/hub.json";
  std::ofstream(dongle) << R"({"model": {"kind": "loopback", "params": {}}})";
  // The four ports given here come back in the listing as the model "hub:4".
  std::ofstream(hub) << R"({"model": {"kind": "hub", "params": {"ports": 4}}})";
  auto started = [](const std::string& serial) {
    return velmora::test::WaitUntil(
        [&] { return Ksimctl("pnp-log").text.find("\\" + serial + ": START_DEVICE") != std::string::npos; },
        std::chrono::seconds(30));
  };

  ASSERT_EQ(Ksimctl("plug USBPORT/1:3 " + dongle + " --serial S1").status, 0);
  ASSERT_EQ(Ksimctl("plug USBPORT/1:2 " + hub).status, 0);
  // The location names a port on the hub at 1:2, so the hub has to be plugged first.
  ASSERT_EQ(Ksimctl("plug USBPORT/1:2:1 " + dongle + " --serial S2").status, 0);
  // S1 is taken out again before the restart, so the host must have dropped it from its record as
  // well as from the bus.
  ASSERT_EQ(Ksimctl("unplug USBPORT/1:3").status, 0);
  ASSERT_TRUE(host.Restart()) << "the ledger is not clean";
  // The hub comes back before the dongle behind it.
  EXPECT_EQ(Ksimctl("list").text, "USBPORT/1:2 hub:4\nUSBPORT/1:2:1 loopback S2\n");
  // S2 is awaited before the log is searched for S1: in a log where nothing had started yet, the
  // absence of S1 would show nothing.
  EXPECT_TRUE(started("S2")) << Ksimctl("pnp-log").text;
  EXPECT_EQ(Ksimctl("pnp-log").text.find("S1"), std::string::npos) << "unplugged before the restart";

  // A hub unplugged takes the dongle behind it along, for good.
  ASSERT_EQ(Ksimctl("unplug USBPORT/1:2").status, 0);
  ASSERT_TRUE(host.Restart()) << "the ledger is not clean";
  // Both locations must be gone. Had the dongle's entry outlived its hub in the record, the next
  // start would have an entry with no port to go to, and the check on the log below would show its
  // complaint.
  EXPECT_EQ(Ksimctl("list").text, "");
  EXPECT_EQ(Ksimctl("pnp-log").text.find("S2"), std::string::npos);
  EXPECT_TRUE(LinesOnThePluggedFile(machine.path()).empty());
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
}

// A record of plugged devices with one fault in it: what the one line of the
// host's log about it names, and what is plugged despite it.
struct DamagedRecord {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits alone.
  const char* name;
  std::string file;
  // Text that must occur in the one log line: the fault itself when the whole file is refused,
  // otherwise something that identifies the entry.
  std::string named;
  // The whole output expected from the list command, line ends included; empty when nothing may be
  // plugged.
  std::string plugged;
};

// Named by its case in the test's name and its output.
void PrintTo(const DamagedRecord& record, std::ostream* out) { *out << record.name; }

// Must stay above the table: objects at this level are constructed in the order they are written,
// and the table's rows copy these strings. It takes port 1:1, so the damaged entries mostly use
// others.
const std::string kGoodEntry = R"({"location": "USBPORT/1:1", "model": "loopback", "serial": "GOOD1"})";
const std::string kGoodPlugged = "USBPORT/1:1 loopback GOOD1\n";

// Before the good entry.
std::string WithTheGoodEntry(const std::string& entry) { return "[" + entry + ", " + kGoodEntry + "]"; }

// The first four records are refused as a whole and plug nothing; the rest lose one entry. Size
// and depth are tested apart: the nested record has 40000 bytes and must fail for its depth, while
// the one padded with 70000 blanks is valid JSON and must fail for its size. Where an entry has no
// usable text it is named by its position, counted from 1. Entries are taken in order, so a dongle
// listed before its hub is lost though the hub follows, and of two entries for one port,
// "USBPORT/1:1" and "1:1", the first keeps it.
const DamagedRecord kDamagedRecords[] = {
    {"NotJson", "[" + kGoodEntry + ",", "not JSON", ""},
    {"NotAList", kGoodEntry, "not a list", ""},
    {"NestedPastTheBound", std::string(20000, '[') + std::string(20000, ']'), "nested deeper", ""},
    {"LargerThanTheBound", "[" + kGoodEntry + std::string(70000, ' ') + "]", "larger than", ""},
    {"AnEntryThatIsNoObject", WithTheGoodEntry(R"("USBPORT/1:2 loopback")"), "USBPORT/1:2 loopback", kGoodPlugged},
    {"ALocationThatIsANumber", WithTheGoodEntry(R"({"location": 2, "model": "loopback"})"), "entry 1", kGoodPlugged},
    {"NoModel", WithTheGoodEntry(R"({"location": "USBPORT/1:2"})"), "USBPORT/1:2", kGoodPlugged},
    {"ASerialOfTwoWords", WithTheGoodEntry(R"({"location": "USBPORT/1:2", "model": "loopback", "serial": "A B"})"),
     "A B", kGoodPlugged},
    {"AnUnknownModel", WithTheGoodEntry(R"({"location": "USBPORT/1:2", "model": "toaster"})"), "toaster",
     kGoodPlugged},
    {"APortTheBusLacks", WithTheGoodEntry(R"({"location": "USBPORT/1:9", "model": "loopback"})"), "USBPORT/1:9",
     kGoodPlugged},
    {"AnotherController", WithTheGoodEntry(R"({"location": "USBPORT/2:1", "model": "loopback"})"), "USBPORT/2:1",
     kGoodPlugged},
    {"ADongleListedBeforeItsHub",
     "[" + kGoodEntry + R"(, {"location": "USBPORT/1:2:1", "model": "loopback", "serial": "X2"},
         {"location": "USBPORT/1:2", "model": "hub:4"}])",
     "USBPORT/1:2:1", kGoodPlugged + "USBPORT/1:2 hub:4\n"},
    {"TheSamePortTwice", "[" + kGoodEntry + R"(, {"location": "1:1", "model": "loopback", "serial": "X1"}])", "X1",
     kGoodPlugged},
};

class DamagedRecordTest : public ::testing::TestWithParam<DamagedRecord> {};

// Starts the host twice on the same machine folder: the first start must complain once and plug
// what it can, the second must plug the same and complain of nothing.
TEST_P(DamagedRecordTest, CostsOnlyItsDamagedEntry) {
  const DamagedRecord& record = GetParam();
  velmora::test::ScopedMachineRoot machine;
  // The host has not run here yet, so its folder has to be made first; the stream below would not
  // create it and the record would silently not be written.
  std::filesystem::create_directories(machine.path() + "/usb");
  std::ofstream(machine.path() + "/usb/plugged.json") << record.file;
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}, {"--usb", "4"}));
  EXPECT_EQ(Ksimctl("list").text, record.plugged);
  const std::vector<std::string> lines = LinesOnThePluggedFile(machine.path());
  // Stops the test on any other count, since the next line reads the first element.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(record.named), std::string::npos) << lines[0];

  // The record was made what is plugged: nothing left to skip.
  std::filesystem::remove(machine.path() + "/kernel/host.log");
  // The old log was removed before this, so the complaint of the first start cannot be counted
  // against the second.
  ASSERT_TRUE(host.Restart()) << "the ledger is not clean";
  EXPECT_EQ(Ksimctl("list").text, record.plugged);
  EXPECT_TRUE(LinesOnThePluggedFile(machine.path()).empty());
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
}

// The generated name shows which fault failed, where the default would be only an index into the
// table.
INSTANTIATE_TEST_SUITE_P(Ksimctl, DamagedRecordTest, ::testing::ValuesIn(kDamagedRecords),
                         [](const ::testing::TestParamInfo<DamagedRecord>& info) { return info.param.name; });

TEST(KsimctlTest, InstalledDriversLoadWithTheHost) {
  velmora::test::ScopedMachineRoot machine;
  // Done before any host runs: the host below is started with no drivers of its own, so what it
  // loads has to come from what is installed here.
  ASSERT_EQ(Ksimctl(std::string("init --root-driver nodrak=") + NODRAK_IMAGE +
                    " --driver poolecho=" + POOL_ECHO_IMAGE)
                .status,
            0);
  // A service whose image would lie outside the machine's Windows folder
  // is not loaded.
  namespace service = platform::service;
  ASSERT_EQ(service::InstallService({u"outside", u"outside", u"..\\..\\outside.sys",
                                     service::SERVICE_KERNEL_DRIVER, 1}),
            0u);
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}));
  // Read once, without polling: both devices must have started by the time the host's start has
  // returned.
  const std::string log = Ksimctl("pnp-log").text;
  EXPECT_NE(log.find("ROOT\\NODRAK\\0000: START_DEVICE"), std::string::npos) << log;
  EXPECT_NE(log.find("UsbQStub\\Devices\\0000: START_DEVICE"), std::string::npos) << log;
  // The link serves the whole test process, and CreateFileW reaches the host through it. It is
  // taken out again below so that later tests do not inherit it.
  platform::win32::InstallKernelLink(std::make_shared<platform::win32::HostLink>());
  platform::win32::HANDLE echo = platform::win32::CreateFileW(
      u"\\\\.\\PoolEcho", platform::win32::GENERIC_ALL, 0, nullptr, platform::win32::OPEN_EXISTING, 0,
      nullptr);
  // A check that lets the test go on, so a failure here still reaches the line that removes the
  // link.
  EXPECT_NE(echo, platform::win32::INVALID_HANDLE_VALUE);
  if (echo != platform::win32::INVALID_HANDLE_VALUE) platform::win32::CloseHandle(echo);
  platform::win32::InstallKernelLink(nullptr);
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
}

// A driver service started on demand: the service manager has the host
// load it, it runs while loaded, and a stop unloads it.
TEST(KsimctlTest, ADemandStartedDriverLoadsAndUnloadsThroughTheServiceManager) {
  velmora::test::ScopedMachineRoot machine;
  namespace service = platform::service;
  // The machine's folder stands in for drive C, so the image is copied to where the service's path
  // will look for it.
  std::filesystem::create_directories(machine.path() + "/Windows/System32/drivers");
  std::filesystem::copy_file(POOL_ECHO_IMAGE, machine.path() + "/Windows/System32/drivers/poolecho.sys");
  ASSERT_EQ(service::InstallService({u"poolecho", u"echo", u"C:\\Windows\\System32\\drivers\\poolecho.sys",
                                     service::SERVICE_KERNEL_DRIVER, service::SERVICE_DEMAND_START}),
            0u);
  // This failed start must not mark the service as running, or the start further down would be
  // refused as a second one.
  EXPECT_NE(service::StartService(u"poolecho"), 0u) << "no host runs";
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}));
  platform::win32::InstallKernelLink(std::make_shared<platform::win32::HostLink>());
  // Tells whether the driver is loaded by opening its device. The handle is closed at once, so the
  // test holds none open when it asks for the unload.
  auto opens = [] {
    platform::win32::HANDLE echo = platform::win32::CreateFileW(
        u"\\\\.\\PoolEcho", platform::win32::GENERIC_ALL, 0, nullptr, platform::win32::OPEN_EXISTING, 0, nullptr);
    if (echo == platform::win32::INVALID_HANDLE_VALUE) return false;
    platform::win32::CloseHandle(echo);
    return true;
  };
  service::ServiceState state = service::ServiceState::kRunning;
  EXPECT_FALSE(opens()) << "a demand-started driver waits for its start";
  EXPECT_EQ(service::StartService(u"poolecho"), 0u);
  EXPECT_TRUE(opens());
  // The same delete is tried again after the stop and must then succeed: the pair shows that the
  // image is held exactly while the driver is loaded.
  EXPECT_NE(platform::files::DeleteFile(u"C:\\Windows\\System32\\drivers\\poolecho.sys"), 0u) << "in use";
  // The return value matters as much as the state: the variable already holds kRunning, so only a
  // result of 0 shows that the query answered.
  EXPECT_EQ(service::QueryServiceState(u"poolecho", state), 0u);
  EXPECT_EQ(state, service::ServiceState::kRunning);
  EXPECT_EQ(service::StartService(u"poolecho"), service::ERROR_SERVICE_ALREADY_RUNNING);
  service::ServiceStatus status;
  EXPECT_EQ(service::ControlService(u"poolecho", service::SERVICE_CONTROL_STOP, status), 0u);
  EXPECT_FALSE(opens()) << "unloaded";
  EXPECT_EQ(platform::files::DeleteFile(u"C:\\Windows\\System32\\drivers\\poolecho.sys"), 0u) << "no longer in use";
  // The service is still known though its image has just been deleted; only its state has changed.
  EXPECT_EQ(service::QueryServiceState(u"poolecho", state), 0u);
  EXPECT_EQ(state, service::ServiceState::kStopped);
  EXPECT_EQ(service::ControlService(u"poolecho", service::SERVICE_CONTROL_STOP, status),
            service::ERROR_SERVICE_NOT_ACTIVE);
  platform::win32::InstallKernelLink(nullptr);
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
}

// The next notice of the COM port interface class, up to ten seconds.
std::optional<platform::win32::DeviceNotice> NextComPortNotice(platform::win32::DeviceNoticeQueue& notices) {
  // GUID_DEVINTERFACE_COMPORT as its bytes in memory.
  constexpr platform::win32::GuidBytes kComPort = {0xE0, 0xD1, 0xE0, 0x86, 0x89, 0x80, 0xD0, 0x11,
                                                   0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73};
  // A steady clock keeps the limit right if the system time is changed. Waiting in slices of 200
  // ms lets the limit be checked again even when no notice comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto notice = notices.Next(std::chrono::milliseconds(200));
    // Notices of other classes are taken off the queue and dropped, so a later call will not see
    // them.
    if (notice && notice->interface_class == kComPort) return notice;
  }
  return std::nullopt;
}

// The ports SERIALCOMM names, by value name.
std::map<std::u16string, std::u16string> SerialComm() {
  namespace registry = platform::registry;
  std::map<std::u16string, std::u16string> ports;
  registry::Key key;
  // A missing key gives an empty map, the same as a key without values, so a caller cannot tell
  // the two apart.
  if (registry::Key::Open(registry::Hive::kLocalMachine, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", registry::KEY_READ,
                          key) != registry::ERROR_SUCCESS) {
    return ports;
  }
  std::vector<registry::ValueInfo> values;
  key.EnumValues(values);
  for (const registry::ValueInfo& value : values) ports[value.name] = registry::TextFromData(value.data);
  return ports;
}

TEST(KsimctlTest, AddsAndRemovesASerialPortOnATty) {
  velmora::test::ScopedMachineRoot machine;
  velmora::test::HostProcess host;
  ASSERT_TRUE(host.Start(KSIM_HOST, {}, {}));
  platform::serial::testing::PtyPair pair(machine.path());
  ASSERT_TRUE(pair.ready());
  platform::win32::HostLink link;
  // Registered before the port is added, so the arrival is kept in the queue while the registry
  // and the link are checked first.
  std::shared_ptr<platform::win32::DeviceNoticeQueue> notices = link.RegisterDeviceNotification(nullptr);
  ASSERT_TRUE(notices);

  EXPECT_EQ(Ksimctl("serial-add COM3 " + pair.port_path()).status, 0);
  const std::map<std::u16string, std::u16string> added = {{u"\\Device\\Serial0", u"COM3"}};
  EXPECT_EQ(SerialComm(), added);
  char target[4096] = {};
  // readlink writes no terminator. The buffer starts zeroed and its last byte is held back, so the
  // text is terminated at any length.
  ASSERT_GT(readlink(platform::DevicePath("COM3").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), pair.port_path());
  auto arrival = NextComPortNotice(*notices);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->event, platform::win32::DBT_DEVICEARRIVAL);
  EXPECT_NE(arrival->name.find(u"COM3"), std::u16string::npos);

  EXPECT_EQ(Ksimctl("serial-add COM3 " + pair.port_path()).status, 1) << "the name is taken";
  EXPECT_EQ(Ksimctl("serial-add COM4 " + machine.path()).status, 1) << "a folder is no tty";
  // Neither refused command may have touched the names: COM3 stays as it was and COM4 is not
  // there.
  EXPECT_EQ(SerialComm(), added);

  EXPECT_EQ(Ksimctl("serial-remove COM3").status, 0);
  EXPECT_TRUE(SerialComm().empty());
  // Looks at the link itself and not at its target, so a link left dangling would be found too.
  EXPECT_FALSE(std::filesystem::is_symlink(platform::DevicePath("COM3")));
  // The next notice of this class has to be the removal, which also shows that the two refused
  // additions announced no arrival.
  auto removal = NextComPortNotice(*notices);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->event, platform::win32::DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(Ksimctl("serial-remove COM3").status, 1) << "no such port any more";
  EXPECT_EQ(Ksimctl("shutdown").status, 0);
  EXPECT_EQ(host.Stop(), 0) << "the ledger is not clean";
}

}  // namespace

// Storage insulation: the filters above a virtual mass-storage device's
// tree, the user's access list on it, and the drive letters moved under
// the device's DOS prefix.

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/pemk/testing/NodrakFixture.h"
#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/testing/StorageStack.h"

namespace pemk::testing {
namespace {

// A virtual mass-storage device: the storage stack's driver serves it and
// its children; the storage filters follow the tree and the scan moves the
// drive-letter links of its disks under the device's DOS device prefix.
class StorageInsulationTest : public ControlDeviceTest {
 protected:
  using StorageStack = ksim::testing::StorageStack;

  void TearDown() override {
    if (device_) {
      device_->StopAnswering();
      EXPECT_EQ(Remove(control_, 7), status::kSuccess);
      // The remove request completes once nodrak has told plug and play that
      // the hub's relations changed; plug and play removes the device on a
      // thread of its own, and the links moved for the device go with it.
      kernel().pnp().Flush();
      for (char16_t letter : std::u16string(u"EFG")) {
        EXPECT_FALSE(Exists((kPrefix + Drive(letter)).c_str()));
      }
      EXPECT_EQ(CloseMovingClock(service_.get(), control_), status::kSuccess);
    }
    device_.reset();
    NodrakTest::TearDown();
  }

  static std::u16string Drive(char16_t letter) { return u"\\" + std::u16string(1, letter) + u":"; }

  // Adds the device with `children` below it and runs the clock until every
  // device of the tree has started.
  void StartStorageDevice(std::vector<StorageStack::Child> children, const char16_t* prefix) {
    stack_ = std::make_unique<StorageStack>(&kernel(), LoadDriver("ksimdisk", &StorageStack::Entry),
                                            kDeviceId, std::move(children));
    ASSERT_EQ(Add(control_, 7), status::kSuccess);
    SetPrefix(prefix);
    device_ = std::make_unique<DeviceService>(service_, control_);
    ASSERT_EQ(device_->SetupPools(), status::kSuccess);
    device_->StartAnswering();
    ASSERT_TRUE(RunClockUntil([&] { return AllStarted(stack_->children()); })) << DumpLog();
  }

  void SetPrefix(const char16_t* prefix) {
    uint8_t record[kSidRecordBytes] = {};
    memcpy(record, prefix, std::char_traits<char16_t>::length(prefix) * sizeof(char16_t));
    ASSERT_EQ(Control(control_, IOCTL_NODRAK_SET_DOS_PREFIX, record, sizeof(record)),
              status::kSuccess);
  }

  bool AllStarted(const std::vector<StorageStack::Child>& children) {
    for (const StorageStack::Child& child : children) {
      const PnpManager::DevNode* node = Node(child.id);
      if (!node || !node->started || !AllStarted(child.children)) return false;
    }
    return true;
  }

  const PnpManager::DevNode* Node(const std::u16string& device_id) {
    kernel().pnp().Flush();
    for (const PnpManager::DevNode* node : Tree()) {
      if (node->device_id == device_id) return node;
    }
    return nullptr;
  }

  std::vector<const PnpManager::DevNode*> Tree() {
    std::vector<const PnpManager::DevNode*> nodes;
    if (const PnpManager::DevNode* top = NodeNamed(kDeviceId)) Collect(top, &nodes);
    return nodes;
  }

  static void Collect(const PnpManager::DevNode* node, std::vector<const PnpManager::DevNode*>* out) {
    out->push_back(node);
    for (const PnpManager::DevNode* child : node->children) Collect(child, out);
  }

  std::u16string Target(const std::u16string& link) {
    std::u16string target;
    return kernel().objects().LinkTarget(link, &target) ? target : u"(none)";
  }

  static constexpr char16_t kPrefix[] = u"\\Sessions\\0\\DosDevices\\00000000-0001a2b3";

  std::unique_ptr<StorageStack> stack_;
  std::unique_ptr<DeviceService> device_;
};

struct StorageCase {
  const char* name;
  std::vector<ksim::testing::StorageStack::Child> children;
  std::u16string moved;  // drive letters found under the prefix
  std::u16string kept;   // drive letters left in "\GLOBAL??"
};

void PrintTo(const StorageCase& test, std::ostream* out) { *out << test.name; }

class StorageTreeTest : public StorageInsulationTest,
                        public ::testing::WithParamInterface<StorageCase> {};

using Disk = ksim::testing::StorageStack::Disk;
const StorageCase kStorageCases[] = {
    {"DiskRightBelow", {{u"USBSTOR\\Disk0", Disk{0, u'E'}, {}}}, u"E", u""},
    {"DiskBelowADeviceThatIsNone",
     {{u"USB\\Composite", std::nullopt, {{u"USBSTOR\\Disk1", Disk{1, u'F'}, {}}}}}, u"F", u""},
    {"TwoDisksAtTwoDepths",
     {{u"USBSTOR\\Disk0", Disk{0, u'E'}, {}},
      {u"USB\\Composite", std::nullopt, {{u"USBSTOR\\Disk1", Disk{1, u'F'}, {}}}}},
     u"EF", u""},
    {"DiskThatDoesNotTellItsNumber", {{u"USBSTOR\\Disk2", Disk{2, u'G', false}, {}}}, u"", u"G"},
};

INSTANTIATE_TEST_SUITE_P(Trees, StorageTreeTest, ::testing::ValuesIn(kStorageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(StorageTreeTest, DriveLettersOfTheDevicesDisksMoveUnderItsPrefix) {
  const StorageCase& test = GetParam();
  {
    StartStorageDevice(test.children, kPrefix);
    ASSERT_FALSE(HasFailure());
    // A filter above each device of the tree and one on top of the device.
    size_t filters = 0;
    while (Exists((u"\\Device\\TESTnd-" + std::u16string(1, u'0' + filters)).c_str())) ++filters;
    EXPECT_EQ(filters, Tree().size());
    auto moved_all = [&] {
      for (char16_t letter : test.moved) {
        if (Exists((u"\\GLOBAL??" + Drive(letter)).c_str())) return false;
      }
      return true;
    };
    EXPECT_TRUE(RunClockUntil(moved_all));
    // Later scans (every second while disks are found) change nothing.
    for (int second = 0; second < 3; ++second) Advance(1000);
    kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(50));
    for (char16_t letter : test.moved) {
      SCOPED_TRACE(std::string(1, static_cast<char>(letter)));
      EXPECT_FALSE(Exists((u"\\GLOBAL??" + Drive(letter)).c_str()));
      std::u16string volume = Target(kPrefix + Drive(letter));
      EXPECT_THAT(Narrow(volume), HasSubstr("\\Device\\HarddiskVolume"));
      // Links to the volume that are no drive letters stay.
      std::u16string number(1, static_cast<char16_t>(volume.back() - 1));
      EXPECT_EQ(Target(u"\\GLOBAL??\\Volume{" + number + u"}"), volume);
    }
    // A drive letter given again (as to a volume mounted anew) moves at the
    // next second's scan.
    for (char16_t letter : test.moved) {
      std::u16string global = u"\\GLOBAL??" + Drive(letter);
      std::u16string volume = Target(kPrefix + Drive(letter));
      UnicodeString link = MakeUnicodeString(global.c_str());
      UnicodeString target = MakeUnicodeString(volume.c_str());
      ASSERT_EQ(io::CreateSymbolicLink(&link, &target), status::kSuccess);
      EXPECT_TRUE(RunClockUntil([&] { return !Exists(global.c_str()); }));
      EXPECT_EQ(Target(kPrefix + Drive(letter)), volume);
    }
    for (char16_t letter : test.kept) {
      EXPECT_TRUE(Exists((u"\\GLOBAL??" + Drive(letter)).c_str()));
      EXPECT_FALSE(Exists((kPrefix + Drive(letter)).c_str()));
    }
  }
}

TEST_F(StorageInsulationTest, UserSetLaterReachesTheTreeAtTheNextRelations) {
  StartStorageDevice({{u"USB\\Composite",
                       std::nullopt,
                       {{u"USBSTOR\\Disk1", StorageStack::Disk{1, u'F'}, {}}}}},
                     u"");
  ASSERT_FALSE(HasFailure());
  // The composite device's stack: its PDO, the storage filter, its driver.
  DeviceObject* composite = Node(u"USB\\Composite")->pdo;
  DeviceObject* filter = composite->attached_device;
  ASSERT_NE(filter, nullptr);
  DeviceObject* function = filter->attached_device;
  ASSERT_NE(function, nullptr);
  EXPECT_THAT(ob::StoredDacl(function), IsEmpty());
  std::vector<uint8_t> sid = UserSidRecord();
  ASSERT_EQ(Control(control_, IOCTL_NODRAK_SET_USER_SID, sid.data(), 412), status::kSuccess);
  EXPECT_THAT(Dacl(u"\\Device\\USBPDO-0"), Not(IsEmpty()));
  EXPECT_THAT(ob::StoredDacl(function), IsEmpty()) << "only at the next relations";
  io::InvalidateDeviceRelations(composite, DeviceRelationType::kBusRelations);
  kernel().pnp().Flush();
  EXPECT_EQ(ob::StoredDacl(function), Dacl(u"\\Device\\USBPDO-0"));
}

NtStatus NoDispatchEntry(DriverObject*, const UnicodeString*) { return status::kSuccess; }

TEST_F(StorageInsulationTest, WithNoFilterNameFreeTheTreeIsNotWatched) {
  // Every filter name is taken.
  Image* names = LoadDriver("names", &NoDispatchEntry);
  std::vector<DeviceObject*> taken;
  for (int n = 0; n < 100; ++n) {
    std::string digits = std::to_string(n);
    std::u16string name = u"\\Device\\TESTnd-" + std::u16string(digits.begin(), digits.end());
    UnicodeString text = MakeUnicodeString(name.c_str());
    DeviceObject* device = nullptr;
    ASSERT_EQ(io::CreateDevice(names->driver(), 0, &text, DeviceType::kUnknown, 0, false, &device),
              status::kSuccess);
    taken.push_back(device);
  }
  StartStorageDevice({{u"USBSTOR\\Disk0", StorageStack::Disk{0, u'E'}, {}}}, kPrefix);
  ASSERT_FALSE(HasFailure());
  // The disk's driver sits right on its PDO: no filter, so no disk is found.
  DeviceObject* disk = Node(u"USBSTOR\\Disk0")->pdo;
  ASSERT_NE(disk->attached_device, nullptr);
  EXPECT_EQ(disk->attached_device->driver_object, disk->driver_object);
  for (int second = 0; second < 3; ++second) {
    kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(5));
    Advance(1000);
  }
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\E:"));
  // The unattached filters leave nothing behind (the unload's ledger check).
  for (DeviceObject* device : taken) io::DeleteDevice(device);
}

// Insulation switched off in the driver's settings.
class StorageInsulationOffTest : public StorageInsulationTest {
 protected:
  void SetParameters() override { SetParameter(u"EnableInsulation", 0); }
};

TEST_F(StorageInsulationOffTest, DisksAreNotScanned) {
  StartStorageDevice({{u"USBSTOR\\Disk0", StorageStack::Disk{0, u'E'}, {}}}, kPrefix);
  ASSERT_FALSE(HasFailure());
  for (int second = 0; second < 3; ++second) {
    kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(5));
    Advance(1000);
  }
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\E:"));
  EXPECT_FALSE(Exists((std::u16string(kPrefix) + u"\\E:").c_str()));
}

TEST_F(StorageInsulationTest, WithoutPrefixNothingMovesAndNoScanFollows) {
  StartStorageDevice({{u"USBSTOR\\Disk0", StorageStack::Disk{0, u'E'}, {}}}, u"");
  ASSERT_FALSE(HasFailure());
  for (int second = 0; second < 3; ++second) Advance(1000);
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\E:"));
  // A prefix set later waits for the next disk: no re-scan was armed.
  SetPrefix(kPrefix);
  for (int second = 0; second < 3; ++second) {
    kernel().WaitForTimedWaiters(1, std::chrono::milliseconds(5));
    Advance(1000);
  }
  EXPECT_TRUE(Exists(u"\\GLOBAL??\\E:"));
  EXPECT_FALSE(Exists((std::u16string(kPrefix) + u"\\E:").c_str()));
}

}  // namespace
}  // namespace pemk::testing

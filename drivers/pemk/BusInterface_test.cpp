// The USB bus, camera and location interfaces a virtual device offers its
// function driver.

#include <gmock/gmock.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/pemk/BusInterface.h"
#include "drivers/pemk/testing/NodrakFixture.h"

namespace pemk::testing {
namespace {

// A function driver's query for the USB bus interface of a virtual device
// goes to the service; the table it gets back carries nodrak's functions,
// which answer locally or call the service with a bus call record.
class NodrakBusInterfaceTest : public NodrakTest {
 protected:
  // The handler goes in before answering starts, so Answer sees the very first request. The device
  // added as number 7 has to turn up as a node before any test runs, because Query sends its
  // requests to node_->pdo.
  void SetUp() override {
    NodrakTest::SetUp();
    ASSERT_EQ(service_->Open("\\\\.\\NodrakControl", &control_), status::kSuccess);
    ASSERT_EQ(Add(control_, 7), status::kSuccess);
    service_side_ = std::make_unique<DeviceService>(service_, control_);
    service_side_->Intercept([this](const std::vector<uint8_t>& request) { return Answer(request); });
    ASSERT_EQ(service_side_->SetupPools(), status::kSuccess);
    service_side_->StartAnswering();
    ASSERT_TRUE(RunClockUntil([&] { return (node_ = NodeNamed(kDeviceId)) != nullptr; }));
  }

  // Undoes SetUp in reverse: answering stops, the device is removed, and the handle closes only
  // after the device's name is gone. A failed ASSERT in SetUp returns early and can leave
  // service_side_ null, in which case only the base class has anything to tear down.
  void TearDown() override {
    if (service_side_) {
      service_side_->StopAnswering();
      EXPECT_EQ(Remove(control_, 7), status::kSuccess);
      EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
      EXPECT_EQ(service_->Close(control_), status::kSuccess);
    }
    NodrakTest::TearDown();
  }

  // The service's side: a version 2 table for the query, results per call.
  bool Answer(const std::vector<uint8_t>& request) {
    // Bytes 48 and 49 of a request hold the major and minor function; what the request carries
    // starts after kRecordHeaderBytes. The result is true when a reply was sent and false when the
    // request was left alone.
    uint8_t major = request[48];
    uint8_t minor = request[49];
    std::vector<uint8_t> data;
    // A query carries the interface GUID directly after the header. The size is checked first so
    // the comparison stays inside the request.
    bool camera = request.size() >= layout::kRecordHeaderBytes + sizeof(Guid) &&
                  memcmp(request.data() + layout::kRecordHeaderBytes,
                         &pemk::kUsbCamdInterfaceGuid, sizeof(Guid)) == 0;
    if (major == MajorFunction::kPnp && minor == PnpMinor::kQueryInterface && camera) {
      // A camera table without CancelBulkReadWrite.
      std::vector<uint8_t> bytes(72, 0);
      uint16_t size_and_version[2] = {72, pemk::kUsbCamdVersion200};
      memcpy(bytes.data(), size_and_version, 4);
      // Marks the six slots at offsets 16 to 56 as present. The slot at 64, CancelBulkReadWrite,
      // stays zero, and the driver must then leave it null in the caller's table too.
      for (size_t offset = 16; offset < 64; offset += 8) bytes[offset] = 1;
      data = bytes;
    } else if (major == MajorFunction::kPnp && minor == PnpMinor::kQueryInterface) {
      pemk::UsbBusInterface table{};
      table.Size = 80;
      table.Version = 2;
      // The service's pointers only say which functions exist.
      std::vector<uint8_t> bytes(80, 0);
      memcpy(bytes.data(), &table, 8);
      // Marks eight slots, offsets 16 to 72, which fills an 80-byte version 2 table.
      // QueryBusTimeEx and QueryControllerType would lie beyond its end.
      for (size_t offset = 16; offset < 80; offset += 8) bytes[offset] = 1;
      data = bytes;
    } else if (major == pemk::kBusInterfaceCall) {
      std::vector<uint8_t> block(request.begin() + layout::kRecordHeaderBytes, request.end());
      {
        // Both vectors grow under one lock, so index n in calls_ and index n in blocks_ describe
        // the same call.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(block[0]);
        blocks_.push_back(block);
      }
      // The recorded copy keeps the bytes that followed the block; the reply is cut or padded to
      // exactly one block.
      block.resize(pemk::kBusCallBlockBytes);
      auto put = [&block](uint32_t offset, uint32_t value) { memcpy(&block[offset], &value, 4); };
      // Byte 0 is the call code, and results go back as 32-bit words at fixed offsets that differ
      // from call to call.
      switch (block[0]) {
        case 3: put(4, 0x600); put(8, 0x200); put(12, 1); break;
        case 7: put(4, 1); break;
        // Succeeds only when the first argument is 0x11, so a test can see both that the argument
        // arrived and that a failure comes back.
        case 8: put(20, block[4] == 0x11 ? 0 : 0xC0000001); break;
        // Each camera call returns a status made from its own code, for example 14 gives
        // 0xC000000E, which shows which call produced a result.
        case 13: case 14: case 15: case 16: case 17: put(4, 0xC0000000u + block[0]); break;
        case 10:
          put(4, 0x11);
          // Two 16-bit values share this word: the vendor 0x8086 in the low half and the device
          // 0x1234 in the high half. The next word packs four bytes, lowest first: class 0x06,
          // subclass 0x03, revision 0x05 and programming interface 0x20.
          put(8, 0x12348086);
          put(12, 0x20050306);
          put(16, 0);
          break;
        default: break;
      }
      data = block;
    } else {
      return false;
    }
    service_side_->Reply(AnswerTo(request, data));
    return true;
  }

  // Sends IRP_MN_QUERY_INTERFACE to the virtual device as a function driver does.
  NtStatus Query(const Guid& type, uint16_t size, uint16_t version, void* interface) {
    // The event and status block live on this stack frame, so the method must not return while the
    // request is pending.
    Event done;
    ke::InitializeEvent(&done, EventType::kNotification, false);
    IoStatusBlock iosb{};
    // Built as a device control request only to have the event and status block attached; the next
    // stack location is then rewritten as the PnP query.
    Irp* irp = io::BuildDeviceIoControlRequest(0, node_->pdo, nullptr, 0, nullptr, 0, false,
                                               &done, &iosb);
    if (!irp) return status::kInsufficientResources;
    IoStackLocation* stack = io::GetNextIrpStackLocation(irp);
    stack->major_function = MajorFunction::kPnp;
    stack->minor_function = PnpMinor::kQueryInterface;
    stack->parameters.query_interface.interface_type = &type;
    stack->parameters.query_interface.size = size;
    stack->parameters.query_interface.version = version;
    stack->parameters.query_interface.interface = interface;
    // A PnP request starts out as not supported, and a driver that does not handle it leaves that
    // status in place. The test with an unknown interface type relies on this.
    irp->io_status.status = status::kNotSupported;
    if (io::CallDriver(node_->pdo, irp) == status::kPending) {
      ke::WaitForSingleObject(&done, 0, 0, false, nullptr);
    }
    return iosb.status;
  }

  std::vector<uint8_t> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  Handle control_ = nullptr;
  std::unique_ptr<DeviceService> service_side_;
  const PnpManager::DevNode* node_ = nullptr;
  std::mutex mutex_;
  std::vector<uint8_t> calls_;  // call codes the service received
  std::vector<std::vector<uint8_t>> blocks_;  // their blocks and the bytes after them
};

TEST_F(NodrakBusInterfaceTest, AVersion3CallerOfAVersion2ServiceGetsTheDriversFunctions) {
  pemk::UsbBusInterface bus{};
  ASSERT_EQ(Query(pemk::kUsbBusInterfaceGuid, sizeof(bus), 3, &bus), status::kSuccess);
  EXPECT_EQ(bus.Version, 3);
  EXPECT_EQ(bus.Size, 96);
  EXPECT_EQ(bus.BusContext, node_->pdo);
  // The service's table had no QueryBusTimeEx; QueryControllerType comes
  // with version 3 whatever the service had.
  EXPECT_EQ(bus.QueryBusTimeEx, nullptr);
  ASSERT_NE(bus.QueryControllerType, nullptr);
  // Taking a reference on this interface is local: the call list is still empty further down. The
  // camera interface, by contrast, sends its references to the service.
  bus.InterfaceReference(bus.BusContext);

  uint32_t frame = 0;
  EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), status::kSuccess);
  EXPECT_EQ(frame, 2000u);
  EXPECT_EQ(bus.SubmitIsoOutUrb(bus.BusContext, nullptr), status::kNotSupported);
  EXPECT_EQ(bus.QueryBusInformation(bus.BusContext, 0, nullptr, nullptr, nullptr),
            status::kNotSupported);
  EXPECT_THAT(Calls(), IsEmpty());  // none of those left the machine

  pemk::UsbdVersionInformation version{};
  uint32_t capabilities = 0;
  bus.GetUSBDIVersion(bus.BusContext, &version, &capabilities);
  EXPECT_EQ(version.UsbdiVersion, 0x600u);
  EXPECT_EQ(version.SupportedUsbVersion, 0x200u);
  EXPECT_EQ(capabilities, 1u);
  EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
  // The same call with 0x11 and then 0x12 brings back the success and the failure that Answer
  // chooses from that argument.
  EXPECT_EQ(bus.EnumLogEntry(bus.BusContext, 0x11, 2, 3, 4), status::kSuccess);
  EXPECT_EQ(ToU32(bus.EnumLogEntry(bus.BusContext, 0x12, 2, 3, 4)), 0xC0000001u);
  uint32_t options = 0;
  uint16_t vendor = 0, device = 0;
  uint8_t class_code = 0, subclass = 0, revision = 0, prog_if = 0;
  EXPECT_EQ(bus.QueryControllerType(bus.BusContext, &options, &vendor, &device, &class_code,
                                    &subclass, &revision, &prog_if),
            status::kSuccess);
  EXPECT_EQ(options, 0x11u);
  EXPECT_EQ(vendor, 0x8086);
  EXPECT_EQ(device, 0x1234);
  EXPECT_EQ(class_code, 0x06);
  EXPECT_EQ(subclass, 0x03);
  EXPECT_EQ(revision, 0x05);
  EXPECT_EQ(prog_if, 0x20);
  // Every output pointer may be null. The call is still sent, which accounts for the second 10 in
  // the list at the end.
  EXPECT_EQ(bus.QueryControllerType(bus.BusContext, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
            status::kSuccess);

  // Above PASSIVE_LEVEL nothing is sent.
  Irql old = 0;
  // Results are kept in locals while the level is raised, and checked only after it is lowered
  // again.
  ke::RaiseIrql(kDispatchLevel, &old);
  bool high_speed = bus.IsDeviceHighSpeed(bus.BusContext);
  NtStatus controller = bus.QueryControllerType(bus.BusContext, &options, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
  ke::LowerIrql(old);
  EXPECT_FALSE(high_speed);
  EXPECT_EQ(controller, status::kNotSupported);
  // One version query, one speed query, two log entries and two controller queries. The
  // raised-level calls would have added another 7 and 10.
  EXPECT_THAT(Calls(), ElementsAre(3, 7, 8, 8, 10, 10));
}

TEST_F(NodrakBusInterfaceTest, TheCameraInterfaceCarriesTheDriversFunctionsWhichCallTheService) {
  pemk::UsbCamdInterface camera{};
  ASSERT_EQ(Query(pemk::kUsbCamdInterfaceGuid, sizeof(camera), 0x200, &camera), status::kSuccess);
  EXPECT_EQ(camera.Version, pemk::kUsbCamdVersion200);
  EXPECT_EQ(camera.Size, 72);
  EXPECT_EQ(camera.Context, node_->pdo);
  EXPECT_EQ(camera.CancelBulkReadWrite, nullptr) << "the service's table had none";
  ASSERT_NE(camera.SetIsoPipeState, nullptr);

  // Reference and dereference reach the service as calls 11 and 12, so the calls examined below
  // start at index 2 of blocks_.
  camera.InterfaceReference(camera.Context);
  camera.InterfaceDereference(camera.Context);
  uint8_t event[6] = {1, 2, 3, 4, 5, 6};
  int complete = 0;
  int context = 0;
  EXPECT_EQ(ToU32(camera.WaitOnDeviceEvent(camera.Context, 2, event, sizeof(event), &complete,
                                           &context, 7)),
            0xC000000Du);
  uint8_t bulk[4] = {9, 8, 7, 6};
  EXPECT_EQ(ToU32(camera.BulkReadWrite(camera.Context, 3, bulk, sizeof(bulk), nullptr, nullptr)),
            0xC000000Eu);
  // The first word of a stream request is its own length in bytes: 12 covers all three words. The
  // driver takes from it how much to send after the block.
  uint32_t stream_request[3] = {12, 0xAABBCCDD, 0x11223344};
  EXPECT_EQ(ToU32(camera.SetVideoFormat(camera.Context, stream_request)), 0xC0000011u);
  EXPECT_EQ(ToU32(camera.SetIsoPipeState(camera.Context, 1)), 0xC000000Fu);
  EXPECT_THAT(Calls(), ElementsAre(11, 12, 13, 14, 17, 15));

  auto word = [](const std::vector<uint8_t>& block, size_t offset) {
    uint64_t value = 0;
    memcpy(&value, block.data() + offset, 4);
    return value;
  };
  auto tail = [](const std::vector<uint8_t>& block) {
    return std::vector<uint8_t>(block.begin() + pemk::kBusCallBlockBytes, block.end());
  };
  // Held to the end of the test. Calls() takes the same non-recursive mutex, so it must not be
  // called after this point.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<uint8_t>& wait = blocks_[2];
  EXPECT_EQ(word(wait, 4), 2u);
  EXPECT_EQ(word(wait, 8), sizeof(event));
  EXPECT_EQ(word(wait, 20), 1u) << "loop-back travels as 0 or 1";
  // The completion routine and its context travel as plain 64-bit address values, at offsets 24
  // and 32 of the block.
  uint64_t pointers[2];
  memcpy(pointers, wait.data() + 24, 16);
  EXPECT_EQ(pointers[0], reinterpret_cast<uintptr_t>(&complete));
  EXPECT_EQ(pointers[1], reinterpret_cast<uintptr_t>(&context));
  EXPECT_EQ(tail(wait), std::vector<uint8_t>(event, event + sizeof(event)));
  EXPECT_EQ(word(blocks_[3], 4), 3u);
  EXPECT_EQ(tail(blocks_[3]), std::vector<uint8_t>(bulk, bulk + sizeof(bulk)));
  EXPECT_EQ(word(blocks_[4], 4), 12u);
  EXPECT_EQ(tail(blocks_[4]).size(), 12u);
  EXPECT_EQ(word(blocks_[5], 4), 1u);
}

TEST_F(NodrakBusInterfaceTest, TheCameraInterfaceIsNeverWrittenPastTheCallersSize) {
  pemk::UsbCamdInterface camera{};
  memset(&camera, 0xEE, sizeof(camera));
  // A 56-byte table ends right after SetVideoFormat, whose slot is at offset 48. SetIsoPipeState
  // and CancelBulkReadWrite, at 56 and 64, must keep the 0xEE fill.
  ASSERT_EQ(Query(pemk::kUsbCamdInterfaceGuid, 56, 0x200, &camera), status::kSuccess);
  EXPECT_EQ(camera.Context, node_->pdo);
  ASSERT_NE(camera.SetVideoFormat, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&camera);
  EXPECT_EQ(std::vector<uint8_t>(bytes + 56, bytes + 72), std::vector<uint8_t>(16, 0xEE));
  uint32_t stream_request[1] = {4};
  EXPECT_EQ(ToU32(camera.SetVideoFormat(camera.Context, stream_request)), 0xC0000011u);
}

// The service's table says it is 72 bytes long; the caller's holds 56. The
// caller's table keeps its own size, so a second query that leaves the size
// to the table's own field writes no more than the first.
TEST_F(NodrakBusInterfaceTest, AnAnswerNeverSaysTheCallersTableIsLargerThanItIs) {
  pemk::UsbCamdInterface camera{};
  memset(&camera, 0xEE, sizeof(camera));
  ASSERT_EQ(Query(pemk::kUsbCamdInterfaceGuid, 56, 0x200, &camera), status::kSuccess);
  EXPECT_EQ(camera.Size, 56);
  // With a size of 0 the table's own Size field sets the limit. Had the first answer stored the
  // service's 72 there, this query would overwrite the 16 bytes checked below.
  ASSERT_EQ(Query(pemk::kUsbCamdInterfaceGuid, 0, 0x200, &camera), status::kSuccess);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&camera);
  EXPECT_EQ(std::vector<uint8_t>(bytes + 56, bytes + 72), std::vector<uint8_t>(16, 0xEE));
}

TEST_F(NodrakBusInterfaceTest, TheLocationInterfaceIsAnsweredHereAndOtherTypesKeepTheirStatus) {
  pemk::PnpLocationInterface location{};
  ASSERT_EQ(Query(pemk::kLocationInterfaceGuid, sizeof(location), 1, &location), status::kSuccess);
  EXPECT_EQ(location.Size, 40);
  EXPECT_EQ(location.Context, node_->pdo);
  Wchar* strings = nullptr;
  ASSERT_EQ(location.GetLocationString(location.Context, &strings), status::kSuccess);
  ASSERT_NE(strings, nullptr);
  // Eight characters are compared: the six of "USB(1)", its terminator, and the second null that
  // ends a multi-string. The explicit length keeps the comparison from stopping at the first null.
  EXPECT_EQ(std::u16string(strings, 8), std::u16string(u"USB(1)\0\0", 8));
  ex::FreePool(strings);

  pemk::PnpLocationInterface small{};
  // GetLocationString sits at offset 32, so a 32-byte table has no room for it; the query is
  // refused and the table stays untouched there.
  EXPECT_EQ(Query(pemk::kLocationInterfaceGuid, 32, 1, &small), status::kNotSupported);
  EXPECT_EQ(small.GetLocationString, nullptr);
  const Guid other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  uint8_t table[64] = {};
  EXPECT_EQ(Query(other, sizeof(table), 1, table), status::kNotSupported);
  // Neither the location queries nor the unknown type may have been forwarded to the service.
  for (const DeviceService::Seen& seen : service_side_->seen()) {
    EXPECT_NE(seen.minor, PnpMinor::kQueryInterface);
  }
}

}  // namespace
}  // namespace pemk::testing

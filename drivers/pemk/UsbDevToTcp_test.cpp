// The bridge between a virtual device and the service: records through the
// pools end to end, cancellation, a device that goes, numbering and the
// service's strings.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/pemk/PortRequests.h"
#include "drivers/pemk/testing/BridgeFixture.h"
#include "platform/kernel/PoolAllocator.h"

namespace pemk::testing {
namespace {

// Blocks big enough for the script's largest record.
TEST_F(NodrakUrbTest, TheLoopbackScriptGivesTheLocalResultsThroughTheBridge) {
  RunLoopbackScript(8192);
}

// Records and answers longer than a block travel cut into several.
TEST_F(NodrakUrbTest, TheLoopbackScriptGivesTheLocalResultsInSmallBlocks) {
  RunLoopbackScript(512);
}

// A waited request that is cancelled ends at once and the service hears of
// it; one cancelled before it is sent never reaches the service.
TEST_F(NodrakRulesTest, CancelledRequestsEndWhetherWaitedOrNotYetSent) {
  StartDevice();
  Sent* waited = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, 0, 8, kPrinterOut);
  Send(waited);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_FALSE(record.empty());
  EXPECT_TRUE(StillWaiting(waited));
  io::CancelIrp(waited->irp);
  ASSERT_TRUE(Until([&] { return waited->returned.load(); }));
  EXPECT_EQ(waited->result, status::kCancelled);
  EXPECT_EQ(waited->completion, status::kCancelled);
  EXPECT_EQ(waited->urb()->hdr.status, usb::UsbdStatus::kCanceled);
  std::vector<uint8_t> notice = NextRecord();
  ASSERT_EQ(notice.size(), 96u);
  EXPECT_EQ(Field(notice, 40), 1u);
  EXPECT_EQ(Number(notice), Number(record));
  // A late answer for it finds nothing to complete.
  Reply(record, {}, {});

  for (uint32_t flags : {0u, kIn}) {
    Sent* early = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, flags, 8, kBulkOut);
    Prepare(early);
    early->irp->cancel = true;
    early->result = io::CallDriver(pdo_, early->irp);
    EXPECT_TRUE(early->completed);
    EXPECT_EQ(early->completion, status::kCancelled);
  }
  ExpectNothingMoreReachedTheService("a request cancelled before it was sent reached the service");
}

// A request whose record is still going into the pool (the service reads
// nothing meanwhile, so the pool fills halfway through it) is not the
// service's yet, and the bridge still reads its bytes: an answer with its
// number (which only a guess could give: a sharing node's) ends nothing, and
// a cancel ends it only once the bridge has read the last of its bytes,
// since its sender may free them the moment it ends. Either way the service
// then gets the whole record, and the request ends exactly once.
TEST_F(NodrakRulesTest, ARequestStillGoingIntoThePoolEndsOnlyOnceItIsThere) {
  // A vendor request of this length holds the service's only thread until
  // the test lets it go.
  constexpr uint32_t kHoldLength = 4321;
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  bool held = false, released = false;
  std::vector<uint8_t> holding_record;
  auto release = [&] {
    std::lock_guard<std::mutex> lock(hold_mutex);
    released = true;
    hold_changed.notify_all();
  };
  StartDevice([&](const std::vector<uint8_t>& request) {
    const auto* urb = reinterpret_cast<const usb::Urb*>(request.data() + 96);
    if (request.size() < 96 + sizeof(usb::UrbControlVendorOrClassRequest) ||
        urb->hdr.function != usb::UrbFunction::kVendorDevice ||
        urb->transfer.transfer_buffer_length != kHoldLength) {
      return false;
    }
    std::unique_lock<std::mutex> lock(hold_mutex);
    holding_record = request;
    held = true;
    hold_changed.notify_all();
    hold_changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    return false;  // then recorded for the test, as every other record
  });
  // Lets the service go on whatever the test ends in.
  std::shared_ptr<void> release_at_end(nullptr, [&](void*) { release(); });

  enum class Early { kAnswer, kCancel };
  for (Early early : {Early::kAnswer, Early::kCancel}) {
    SCOPED_TRACE(early == Early::kAnswer ? "an answer with its number" : "its sender cancels it");
    {
      std::lock_guard<std::mutex> lock(hold_mutex);
      held = released = false;
    }
    Sent* holding = NewUrb(usb::UrbFunction::kVendorDevice, kIn, kHoldLength);
    Send(holding);
    {
      std::unique_lock<std::mutex> lock(hold_mutex);
      ASSERT_TRUE(hold_changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    // Twelve blocks' worth: the pool's eight fill and the bridge's writer
    // waits for room in the middle of its record. Sent where its sender
    // cannot wait, so that nothing but the writer holds the request back.
    Sent* large = NewUrb(usb::UrbFunction::kBulkOrInterruptTransfer, 0, 12 * 8096, kBulkOut);
    SendAtDispatch(large);
    EXPECT_EQ(large->result, status::kPending);
    ASSERT_TRUE(Until([&] { return service_side_->RequestBlocksFilled() == 8; }));
    const uint32_t large_number = Number(holding_record) + 1;

    if (early == Early::kAnswer) {
      std::vector<uint8_t> guessed = holding_record;
      memcpy(guessed.data() + 20, &large_number, 4);
      Reply(guessed, {}, {});
    } else {
      io::CancelIrp(large->irp);
    }
    // Answers are taken in their order: once this one has completed its
    // request, the early one has been handled.
    Reply(holding_record, {}, {0x51});
    ASSERT_TRUE(Until([&] { return holding->completed.load(); }));
    EXPECT_FALSE(large->completed) << "ended while the bridge still read its bytes";

    release();
    EXPECT_EQ(NextRecord(), holding_record);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_EQ(record.size(), 96u + sizeof(usb::UrbBulkOrInterruptTransfer) + 12 * 8096);
    EXPECT_EQ(Number(record), large_number);
    if (early == Early::kAnswer) {
      Reply(record, {}, {});
      ASSERT_TRUE(Until([&] { return large->completed.load(); }));
      EXPECT_EQ(large->completion, status::kSuccess);
    } else {
      ASSERT_TRUE(Until([&] { return large->completed.load(); }));
      EXPECT_EQ(large->completion, status::kCancelled);
      std::vector<uint8_t> notice = NextRecord();
      ASSERT_EQ(notice.size(), 96u);
      EXPECT_EQ(Field(notice, 40), 1u);
      EXPECT_EQ(Number(notice), large_number);
    }
    ExpectNothingMoreReachedTheService("a record came that the case did not send");
  }
}

// Port requests, idle requests and hub requests carry no URB: one that
// arrives already cancelled is ended as cancelled all the same.
TEST_F(NodrakRulesTest, ARequestWithoutAnUrbArrivingCancelledEndsAsCancelled) {
  StartDevice();
  uint32_t port_status = 0xAAAAAAAA;
  Sent* request = NewInternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port_status);
  request->irp->cancel = true;
  request->result = io::CallDriver(pdo_, request->irp);
  EXPECT_TRUE(request->completed);
  EXPECT_EQ(request->completion, status::kCancelled);
  EXPECT_EQ(port_status, 0xAAAAAAAAu);
  ExpectNothingMoreReachedTheService("a request cancelled before it was sent reached the service");
}

// The service never had a request still waiting for the pools: cancelled,
// it ends at once and the service hears nothing of it.
TEST_F(NodrakRulesTest, ARequestCancelledBeforeThePoolsExistSendsTheServiceNothing) {
  AddDevice();
  Sent* early = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 8);
  Send(early);
  ASSERT_TRUE(Until([&] { return early->returned.load(); }));
  EXPECT_EQ(early->result, status::kPending);
  EXPECT_TRUE(io::CancelIrp(early->irp));
  ASSERT_TRUE(Until([&] { return early->completed.load(); }));
  EXPECT_EQ(early->completion, status::kCancelled);
  EXPECT_EQ(early->urb()->hdr.status, usb::UsbdStatus::kCanceled);
  ServeDevice();
  ExpectNothingMoreReachedTheService("a cancel notice or the request reached the service");
}

// When the device goes, a request the service was not given yet fails
// with USBD_STATUS_CANCELED, one it was given and has not answered with
// USBD_STATUS_STALL_PID; both with STATUS_UNSUCCESSFUL.
TEST_F(NodrakRulesTest, RequestsOfADeviceThatGoesFailAsNotSentOrNotAnswered) {
  struct Case {
    const char* what;
    bool served;
    uint32_t usbd_status;
  } cases[] = {
      {"not yet given to the service", false, usb::UsbdStatus::kCanceled},
      {"given to the service, unanswered", true, usb::UsbdStatus::kStallPid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.served) {
      StartDevice();
    } else {
      AddDevice();
    }
    Sent* request = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 8);
    Send(request);
    ASSERT_TRUE(Until([&] { return request->returned.load(); }));
    if (c.served) {
      ASSERT_FALSE(NextRecord().empty());
    }
    if (service_side_) service_side_->StopAnswering();
    EXPECT_EQ(Remove(control_, 7), status::kSuccess);
    ASSERT_TRUE(Until([&] { return request->completed.load(); }));
    EXPECT_EQ(request->completion, status::kUnsuccessful);
    EXPECT_EQ(request->urb()->hdr.status, c.usbd_status);
    EXPECT_TRUE(RunClockUntil([&] { return !Exists(u"\\Device\\USBPDO-0"); }));
    EXPECT_EQ(service_->Close(control_), status::kSuccess);
    control_ = nullptr;
    service_side_.reset();
  }
}

// A request its sender waits for, with a pending return once answered (a
// vendor IN that may be short): the answer completes it while the sender still waits, and
// the sender then returns STATUS_PENDING; its wake-up never goes before the
// completion, where it would hold the answer up.
TEST_F(NodrakRulesTest, AnAnswerCompletesItsRequestBeforeTheWaitingSenderReturnsPending) {
  StartDevice();
  Sent* request = NewUrb(usb::UrbFunction::kVendorDevice, kIn | usb::TransferFlags::kShortTransferOk, 4);
  bool returned_first = true;
  request->while_completing = [&] {
    // Time enough for a sender woken before the completion to return.
    returned_first = velmora::test::WaitUntil([&] { return request->returned.load(); },
                                              std::chrono::milliseconds(200));
  };
  Send(request);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_FALSE(record.empty());
  EXPECT_TRUE(StillWaiting(request));
  Reply(record, {}, {0x0A, 0x0B});
  ASSERT_TRUE(Until([&] { return request->completed.load() && request->returned.load(); }));
  EXPECT_FALSE(returned_first) << "the sender returned before its request was completed";
  EXPECT_EQ(request->completion, status::kSuccess);
  EXPECT_EQ(request->result, status::kPending);
  EXPECT_TRUE(request->pending_returned);
  EXPECT_EQ(request->urb()->transfer.transfer_buffer_length, 2u);
}

// STATUS_PENDING is no final status, and a request completed with it breaks
// the rules of I/O (a stop error on Windows): an answer from the sharing
// node that says so ends no request, which still takes the answer that does.
TEST_F(NodrakRulesTest, AnAnswerThatSaysPendingEndsNoRequest) {
  struct Case {
    const char* what;
    uint16_t function;
    uint64_t pipe;
  } cases[] = {
      {"an URB its sender waits for", usb::UrbFunction::kVendorDevice, 0},
      {"an URB that pends at once", usb::UrbFunction::kBulkOrInterruptTransfer, kBulkIn},
  };
  StartDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sent* request = NewUrb(c.function, kIn, 4, c.pipe);
    Send(request);
    std::vector<uint8_t> record = NextRecord();
    ASSERT_FALSE(record.empty());
    Reply(record, {}, {}, ToU32(status::kPending));
    // Answers are taken in order: once a later one has ended its request,
    // the first one has been handled.
    Sent* later = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 4);
    Send(later);
    std::vector<uint8_t> later_record = NextRecord();
    ASSERT_FALSE(later_record.empty());
    Reply(later_record, {}, {0x51});
    ASSERT_TRUE(Until([&] { return later->completed.load(); }));
    EXPECT_FALSE(request->completed) << "completed by an answer that said pending";
    Reply(record, {}, {0x0A, 0x0B});
    ASSERT_TRUE(Until([&] { return request->completed.load(); }));
    EXPECT_EQ(request->completion, status::kSuccess);
    EXPECT_EQ(request->urb()->transfer.transfer_buffer_length, 2u);
  }
}

// A plug and play request the service answers takes one request number,
// as an URB does: the numbers the service sees have no gaps.
TEST_F(NodrakRulesTest, AForwardedPlugAndPlayRequestTakesOneNumber) {
  std::mutex mutex;
  std::vector<uint32_t> numbers;
  AddDevice();
  ServeDevice([&](const std::vector<uint8_t>& request) {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.push_back(Number(request));
    return false;
  });
  kernel().pnp().Flush();
  {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.clear();
  }
  Sent* before = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 8);
  Send(before);
  std::vector<uint8_t> record = NextRecord();
  ASSERT_FALSE(record.empty());
  Reply(record, {});
  Sent* state = NewPnpRequest(PnpMinor::kQueryPnpDeviceState, status::kSuccess);
  ASSERT_TRUE(Completes(state));
  Sent* after = NewUrb(usb::UrbFunction::kVendorDevice, kIn, 8);
  Send(after);
  record = NextRecord();
  ASSERT_FALSE(record.empty());
  Reply(record, {});
  ASSERT_TRUE(Until([&] { return after->completed.load(); }));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  EXPECT_EQ(numbers[2], numbers[1] + 1);
}

// The device needs no resources: the question is answered here with the
// status it came with, and never reaches the service.
TEST_F(NodrakRulesTest, ResourceRequirementsKeepTheirStatusAndStayHere) {
  StartDevice();
  std::vector<DeviceService::Seen> before = service_side_->seen();
  Sent* query = NewPnpRequest(PnpMinor::kQueryResourceRequirements, status::kNotSupported);
  ASSERT_TRUE(Completes(query));
  EXPECT_EQ(query->completion, status::kNotSupported);
  EXPECT_EQ(service_side_->seen().size(), before.size());
}

// The service may send its strings without a terminator: the device's ids
// and texts still end where the service's bytes end.
TEST_F(NodrakRulesTest, IdsAndTextsWithoutTerminatorsEndWithTheServicesBytes) {
  AddDevice();
  auto unterminated = [](const std::u16string& text) {
    std::vector<uint8_t> bytes(text.size() * 2);
    memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
  };
  ServeDevice([&](const std::vector<uint8_t>& request) {
    if (request[48] != MajorFunction::kPnp) return false;
    uint64_t type;
    memcpy(&type, request.data() + 56, 8);
    std::vector<uint8_t> data;
    if (request[49] == PnpMinor::kQueryId && type == BusQueryId::kDeviceId) {
      data = unterminated(kDeviceId);
    } else if (request[49] == PnpMinor::kQueryId && type == BusQueryId::kHardwareIds) {
      // One string and no end of the list.
      data = unterminated(u"USB\\VID_FFF0&PID_0001&REV_0100");
    } else if (request[49] == PnpMinor::kQueryDeviceText &&
               type == DeviceTextType::kDescription) {
      data = unterminated(kDescription);
      data.push_back('!');  // and an odd byte
    } else {
      return false;
    }
    service_side_->Reply(AnswerTo(request, data));
    return true;
  });
  const PnpManager::DevNode* node = NodeNamed(kDeviceId);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->device_id, kDeviceId);
  EXPECT_THAT(node->hardware_ids, ElementsAre(u"USB\\VID_FFF0&PID_0001&REV_0100"));
  EXPECT_EQ(node->description, std::u16string(kDescription) + u"!");
}

// A device without compatible ids: the service's answer has no bytes, and
// the device starts without them.
TEST_F(NodrakRulesTest, ADeviceWithoutCompatibleIdsStarts) {
  AddDevice();
  ServeDevice([&](const std::vector<uint8_t>& request) {
    uint64_t type;
    memcpy(&type, request.data() + 56, 8);
    if (request[48] != MajorFunction::kPnp || request[49] != PnpMinor::kQueryId ||
        type != BusQueryId::kCompatibleIds) {
      return false;
    }
    service_side_->Reply(AnswerTo(request, {}));
    return true;
  });
  const PnpManager::DevNode* node = NodeNamed(kDeviceId);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->compatible_ids.empty());
}

// A hostile sharing node answers every capabilities request with a size of
// its own and more bytes than the structure has: the caller's structure
// keeps its size, so no later request reads or answers past it.
TEST_F(NodrakRulesTest, ACapabilitiesAnswerNeverSetsHowLargeTheCallersStructureIs) {
  AddDevice();
  std::mutex mutex;
  std::vector<uint32_t> carried;
  ServeDevice([&](const std::vector<uint8_t>& request) {
    if (request[48] != MajorFunction::kPnp || request[49] != PnpMinor::kQueryCapabilities) return false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      carried.push_back(Field(request, 88));
    }
    std::vector<uint8_t> data(2 * sizeof(DeviceCapabilities), 0xEE);
    const uint16_t hostile[2] = {63298, 1};
    memcpy(data.data(), hostile, sizeof(hostile));
    service_side_->Reply(AnswerTo(request, data));
    return true;
  });
  ASSERT_NE(NodeNamed(kDeviceId), nullptr);
  // A caller's structure of exactly its own size, asked twice.
  auto capabilities = std::make_unique<DeviceCapabilities>();
  for (int round = 0; round < 2; ++round) {
    capabilities->size = sizeof(DeviceCapabilities);
    capabilities->version = 1;
    Sent* query = NewPnpRequest(PnpMinor::kQueryCapabilities, status::kNotSupported);
    io::GetNextIrpStackLocation(query->irp)->parameters.device_capabilities.capabilities = capabilities.get();
    ASSERT_TRUE(Completes(query));
    EXPECT_EQ(capabilities->size, sizeof(DeviceCapabilities));
    EXPECT_EQ(capabilities->version, 1);
    EXPECT_EQ(capabilities->ui_number, 0xEEEEEEEEu) << "the answer's bytes";
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(carried.size(), 3u) << "the plug and play manager's and the test's";
  for (uint32_t length : carried) EXPECT_EQ(length, sizeof(DeviceCapabilities));
}

// The bus information's caller reads the whole structure: whatever length
// the sharing node answers with, the block it gets is the structure's size,
// the node's bytes first and zeros after them.
TEST_F(NodrakRulesTest, ABusInformationAnswerOfAnyLengthGivesAWholeStructure) {
  std::mutex mutex;
  std::vector<uint8_t> answered;
  StartDevice([&](const std::vector<uint8_t>& request) {
    if (request[48] != MajorFunction::kPnp || request[49] != PnpMinor::kQueryBusInformation) return false;
    std::lock_guard<std::mutex> lock(mutex);
    service_side_->Reply(AnswerTo(request, answered));
    return true;
  });
  for (size_t length : {size_t{3}, sizeof(PnpBusInformation), 2 * sizeof(PnpBusInformation)}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> sent(length);
    for (size_t index = 0; index < length; ++index) sent[index] = static_cast<uint8_t>(0xA0 + index);
    {
      std::lock_guard<std::mutex> lock(mutex);
      answered = sent;
    }
    Sent* query = NewPnpRequest(PnpMinor::kQueryBusInformation, status::kNotSupported);
    ASSERT_TRUE(Completes(query));
    EXPECT_EQ(query->completion, status::kSuccess);
    auto* information = reinterpret_cast<uint8_t*>(query->irp->io_status.information);
    ASSERT_NE(information, nullptr);
    EXPECT_EQ(kernel().pool().SizeOf(information), sizeof(PnpBusInformation));
    std::vector<uint8_t> expected(sizeof(PnpBusInformation), 0);
    std::copy_n(sent.begin(), std::min(length, expected.size()), expected.begin());
    EXPECT_EQ(std::vector<uint8_t>(information, information + sizeof(PnpBusInformation)), expected);
    ex::FreePool(information);
  }
}

// The system walks as many resource descriptors as a list's count says: a
// sharing node's count beyond its bytes is cut to the descriptors they hold,
// and an answer too short for the count gives no list.
TEST_F(NodrakRulesTest, AResourceListNeverCountsMoreDescriptorsThanItsBytesHold) {
  constexpr uint32_t kHeader = resource_list::kHeaderBytes, kEach = resource_list::kDescriptorBytes;
  std::mutex mutex;
  std::vector<uint8_t> answered;
  StartDevice([&](const std::vector<uint8_t>& request) {
    if (request[48] != MajorFunction::kPnp || request[49] != PnpMinor::kQueryResources) return false;
    std::lock_guard<std::mutex> lock(mutex);
    service_side_->Reply(AnswerTo(request, answered));
    return true;
  });
  struct Case {
    uint32_t count;   // what the sharing node's list says
    uint32_t length;  // the bytes it sends
    uint32_t kept;    // the count the system gets (with a list)
  };
  const Case cases[] = {
      {0, kHeader, 0},                        // no resources
      {2, kHeader + 2 * kEach, 2},            // a whole list
      {1, kHeader + 2 * kEach + 5, 1},        // bytes to spare stay
      {5, kHeader + 2 * kEach, 2},            // a count beyond the bytes
      {0xFFFFFFFF, kHeader + kEach + 35, 1},  // a hostile count, a descriptor cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " descriptors in " << c.length << " bytes");
    std::vector<uint8_t> sent(c.length, 0xC5);
    memcpy(sent.data(), &c.count, sizeof(c.count));
    {
      std::lock_guard<std::mutex> lock(mutex);
      answered = sent;
    }
    Sent* query = NewPnpRequest(PnpMinor::kQueryResources, status::kNotSupported);
    ASSERT_TRUE(Completes(query));
    auto* list = reinterpret_cast<uint8_t*>(query->irp->io_status.information);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(kernel().pool().SizeOf(list), c.length);
    uint32_t count = 0;
    memcpy(&count, list, sizeof(count));
    EXPECT_EQ(count, c.kept);
    EXPECT_TRUE(std::all_of(list + kHeader, list + c.length, [](uint8_t byte) { return byte == 0xC5; }))
        << "the descriptors as the node sent them";
    ex::FreePool(list);
  }
  for (uint32_t length : {0u, kHeader - 1}) {
    SCOPED_TRACE(length);
    {
      std::lock_guard<std::mutex> lock(mutex);
      answered.assign(length, 0x01);
    }
    Sent* query = NewPnpRequest(PnpMinor::kQueryResources, status::kNotSupported);
    ASSERT_TRUE(Completes(query));
    EXPECT_EQ(query->irp->io_status.information, 0u) << "no list";
  }
}

// The system frees the block of a query that succeeded and looks at nothing
// of one that failed: a failed answer with bytes gives its caller no block,
// which would stay in the pool for good.
TEST_F(NodrakRulesTest, AFailedQueryAnswerGivesNoBlockWhateverItsBytes) {
  StartDevice([&](const std::vector<uint8_t>& request) {
    const uint8_t minor = request[49];
    if (request[48] != MajorFunction::kPnp ||
        (minor != PnpMinor::kQueryResources && minor != PnpMinor::kQueryBusInformation &&
         minor != PnpMinor::kQueryDeviceText)) {
      return false;
    }
    service_side_->Reply(AnswerTo(request, std::vector<uint8_t>(64, 0x01),
                                  static_cast<uint32_t>(status::kUnsuccessful)));
    return true;
  });
  for (uint8_t minor : {PnpMinor::kQueryResources, PnpMinor::kQueryBusInformation, PnpMinor::kQueryDeviceText}) {
    SCOPED_TRACE(static_cast<int>(minor));
    Sent* query = NewPnpRequest(minor, status::kNotSupported);
    // Texts in the device's own language are answered by the device itself.
    io::GetNextIrpStackLocation(query->irp)->parameters.query_device_text.locale_id = 0x407;
    ASSERT_TRUE(Completes(query));
    EXPECT_EQ(query->completion, status::kUnsuccessful);
    EXPECT_EQ(query->irp->io_status.information, 0u);
  }
}

// A tree walker's question that the hub stub forwarded and then cancelled:
// the notice, like the question, says it is a hub request.
TEST_F(NodrakRulesTest, AHubRequestsCancelNoticeSaysItIsAHubRequest) {
  StartDevice();
  Handle hub = nullptr;
  ASSERT_EQ(service_->Open("\\\\.\\VHubStub", &hub), status::kSuccess);
  uint8_t buffer[64] = {1};
  Overlapped overlapped;
  std::thread caller([&] {
    service_->DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, buffer, 12, buffer,
                              sizeof(buffer), nullptr, &overlapped);
  });
  std::vector<uint8_t> request = NextRecord();
  ASSERT_GE(request.size(), layout::kRecordHeaderBytes);
  EXPECT_EQ(request[8], 1) << "the question is a hub request";
  EXPECT_TRUE(service_->CancelIoEx(hub, &overlapped));
  caller.join();
  ASSERT_TRUE(overlapped.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(overlapped.status(), status::kCancelled);
  std::vector<uint8_t> notice = NextRecord();
  ASSERT_EQ(notice.size(), 96u);
  EXPECT_EQ(Field(notice, 40), 1u);
  EXPECT_EQ(Number(notice), Number(request));
  EXPECT_EQ(notice[8], 1) << "the notice is no hub request";
  EXPECT_EQ(service_->Close(hub), status::kSuccess);
}

// Senders write their own records while nothing else is queued, the writer
// thread the rest: from several senders at once every record reaches the
// service exactly once, each sender's in the order it sent them. Each round
// starts with nothing queued, so one sender writes its record itself while
// the others queue theirs: they must not wait for a round that never comes,
// nor a sender's later record overtake its earlier one still queued.
TEST_F(NodrakRulesTest, RecordsFromManySendersReachTheServiceOnceEachInTheirOrder) {
  StartDevice();
  constexpr uint32_t kSenders = 6;
  constexpr uint32_t kRounds = 40;
  constexpr uint32_t kPerRound = 3;
  constexpr uint32_t kEach = kRounds * kPerRound;
  // A vendor IN pends at once; its length tells sender and turn.
  std::vector<std::vector<Sent*>> urbs(kSenders);
  for (uint32_t sender = 0; sender < kSenders; ++sender) {
    for (uint32_t turn = 0; turn < kEach; ++turn) {
      urbs[sender].push_back(NewUrb(usb::UrbFunction::kVendorDevice, kIn, 1 + sender * kEach + turn));
    }
  }
  std::atomic<uint32_t> started{0};
  std::vector<std::thread> senders;
  for (uint32_t sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([this, &urbs, &started, sender] {
      thread::SetImage(image_);
      for (uint32_t round = 0; round < kRounds; ++round) {
        // All at once: a wait that sleeps would spread them out.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started.load() <= round && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        for (uint32_t k = 0; k < kPerRound; ++k) {
          Sent* sent = urbs[sender][round * kPerRound + k];
          Prepare(sent);
          sent->result = io::CallDriver(pdo_, sent->irp);
          sent->returned = true;
        }
      }
    });
  }
  std::vector<uint32_t> next_turn(kSenders, 0);
  uint32_t round = 0;
  for (; round < kRounds && !HasFailure(); ++round) {
    started = round + 1;
    for (uint32_t n = 0; n < kSenders * kPerRound; ++n) {
      std::vector<uint8_t> record = NextRecord();
      if (record.empty()) {
        ADD_FAILURE() << "round " << round << ": " << n << " of " << kSenders * kPerRound
                      << " records came";
        break;
      }
      uint32_t id = reinterpret_cast<usb::Urb*>(record.data() + 96)->transfer.transfer_buffer_length - 1;
      EXPECT_LT(id, kSenders * kEach);
      EXPECT_EQ(id % kEach, next_turn[id / kEach % kSenders]++) << "sender " << id / kEach;
      Reply(record, {}, {});
    }
  }
  started = kRounds;
  for (std::thread& sender : senders) sender.join();
  for (uint32_t sender = 0; sender < kSenders && round == kRounds; ++sender) {
    for (Sent* sent : urbs[sender]) {
      EXPECT_EQ(sent->result, status::kPending);
      EXPECT_TRUE(Until([&] { return sent->completed.load(); }));
      EXPECT_EQ(sent->completion, status::kSuccess);
    }
  }
  ExpectNothingMoreReachedTheService("a record reached the service twice");
}

// Answers given on several threads at once, some written by their thread
// and some queued for the service's while the write pool is full or being
// written, each complete their own request once.
TEST_F(NodrakRulesTest, AnswersFromManyThreadsEachCompleteTheirOwnRequest) {
  StartDevice();
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kEach = 12;
  std::vector<Sent*> sent;
  std::vector<std::vector<uint8_t>> records;
  for (uint32_t n = 0; n < kThreads * kEach; ++n) {
    // A vendor IN pends at once; its length tells which it is.
    sent.push_back(NewUrb(usb::UrbFunction::kVendorDevice, kIn, 1 + n));
    SendAtDispatch(sent.back());
    records.push_back(NextRecord());
    ASSERT_FALSE(records.back().empty()) << "request " << n;
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> answerers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    answerers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (uint32_t k = 0; k < kEach; ++k) {
        const std::vector<uint8_t>& record = records[t * kEach + k];
        const auto length = static_cast<uint8_t>(
            reinterpret_cast<const usb::Urb*>(record.data() + 96)->transfer.transfer_buffer_length);
        Reply(record, {}, std::vector<uint8_t>(length, length));
      }
    });
  }
  go = true;
  for (std::thread& answerer : answerers) answerer.join();
  for (uint32_t n = 0; n < sent.size(); ++n) {
    ASSERT_TRUE(Until([&] { return sent[n]->completed.load(); })) << "request " << n;
    EXPECT_EQ(sent[n]->completion, status::kSuccess);
    EXPECT_EQ(sent[n]->buffer, std::vector<uint8_t>(1 + n, static_cast<uint8_t>(1 + n)))
        << "request " << n;
  }
}

}  // namespace
}  // namespace pemk::testing

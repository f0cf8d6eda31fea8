// The pending rules and the local completion rules of a forwarded request,
// as tables over the request, the device's interfaces and the tuning values.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/common/testing/NodrakParameters.h"
#include "drivers/usbforward/InterfaceTable.h"
#include "drivers/usbforward/PendingRules.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/Usb.h"

namespace pemk {
namespace {

using namespace ksim;
using usb::UrbFunction;

// The last byte of each pipe handle repeats its endpoint address, such as 0x81 in kIn1, which
// makes failures easier to read. The rules themselves take the address from the record.
constexpr uint64_t kOut1 = 0xB1BE000000000101;
constexpr uint64_t kIn1 = 0xB1BE000000000181;
constexpr uint64_t kOut2 = 0xB1BE000000000202;
constexpr uint64_t kInterruptIn = 0xB1BE000000000383;
// Belongs to no pipe in Interface(), so a lookup of it must fail.
constexpr uint64_t kUnknown = 0xB1BE00000000FFFF;

// One interface: bulk OUT 1 and IN 1 (a pair), bulk OUT 2, interrupt IN 3.
std::vector<uint8_t> Interface(uint8_t klass) {
  struct Pipe {
    uint8_t address;
    uint32_t type;
    uint64_t handle;
  };
  // The order matters, because pairing looks at direct neighbours. 0x01 and 0x81 share number 1
  // and are paired; 0x02 stands between numbers 1 and 3 and is not.
  const Pipe pipes[] = {{0x01, usb::PipeType::kBulk, kOut1},
                        {0x81, usb::PipeType::kBulk, kIn1},
                        {0x02, usb::PipeType::kBulk, kOut2},
                        {0x83, usb::PipeType::kInterrupt, kInterruptIn}};
  // A 24-byte head and four 24-byte pipes make 120 bytes. The vector is zero-filled, so
  // interface_number is 0 unless a test changes it.
  std::vector<uint8_t> bytes(24 + 4 * 24);
  auto* info = reinterpret_cast<usb::InterfaceInformation*>(bytes.data());
  // The table steps and bounds its walk by this length, so it has to cover all four pipes; a
  // smaller one would make PipesIn cut the count.
  info->length = static_cast<uint16_t>(bytes.size());
  info->klass = klass;
  info->number_of_pipes = 4;
  for (int i = 0; i < 4; ++i) {
    info->pipes[i].endpoint_address = pipes[i].address;
    info->pipes[i].pipe_type = pipes[i].type;
    info->pipes[i].pipe_handle = pipes[i].handle;
  }
  return bytes;
}

// What a table row says about a request. Leaving out the code gives an URB submission; rows for
// other requests set it and show that the URB is then ignored.
struct Request {
  uint16_t function;
  uint32_t flags;
  uint64_t pipe;
  uint32_t code = usb::kIoctlInternalSubmitUrb;
};

class PendingRulesTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("pending-rules");
  }

  // Runs `check` with an IRP whose current location carries `request`.
  template <class Check>
  void WithIrp(const Request& request, Check check) {
    // Lives on this stack frame, so `check` must not keep the IRP or the URB beyond its call.
    usb::Urb urb{};
    // The same length is set whatever the function, since the rules under test go by function,
    // flags and pipe handle.
    urb.hdr.length = sizeof(usb::UrbControlTransfer);
    urb.hdr.function = request.function;
    urb.transfer.transfer_flags = request.flags;
    // Written through the `transfer` view and read by the rules as bulk.pipe_handle, so the two
    // views must place the handle at the same offset.
    urb.transfer.pipe_handle = request.pipe;
    Irp* irp = io::AllocateIrp(1, false);
    // A new IRP has no current location yet. This step makes its single one current, and that is
    // the one the rules read.
    io::SetNextIrpStackLocation(irp);
    IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
    stack->major_function = MajorFunction::kInternalDeviceControl;
    stack->parameters.device_io_control.io_control_code = request.code;
    stack->parameters.others.argument1 = &urb;
    check(irp);
    // A fatal assertion inside `check` returns from the lambda alone, so the IRP is still freed.
    io::FreeIrp(irp);
  }
};

constexpr uint32_t kIn = usb::TransferFlags::kDirectionIn;
constexpr uint32_t kShortOk = usb::TransferFlags::kShortTransferOk;

// Runs UrbPending over one row per rule, with a fresh interface table for each. The rows cover
// both directions, the interface classes with rules of their own, the tuning values and two
// requests without an URB.
TEST_F(PendingRulesTest, EachRequestWaitsPendsOrIsWorkedOffAsItsRuleSays) {
  // Rows are filled by position, so the order of the fields must match them. The four values of
  // `expected` are Pend, Countdown, ManualPending and Isochronous.
  struct Row {
    const char* what;
    Request request;
    uint8_t klass = 0xFF;
    uint16_t usb_version = 0x200;
    bool smart_card = false;
    ForwardTuning tuning{};
    PendingDecision expected;
  };
  ForwardTuning printer_pending;
  printer_pending.m_bPrinterPending = true;
  ForwardTuning in_deferred;
  // BulkInManualPending stays 0, so the row expects 25 ticks without manual pending. kIn1 would
  // get Pend and 10 ticks from the pipe rule, which shows that the tuning replaces that rule.
  in_deferred.m_bBulkInNotPending = true;
  in_deferred.m_bBulkInDeferredPending = 25;
  ForwardTuning out_pending;
  // Used with kOut1, whose pair would give 10 ticks under the pipe rule; the expected countdown of
  // 0 shows that the rule was skipped.
  out_pending.m_bBulkOutPending = true;
  out_pending.m_bBulkOutMnaulPending = 1;
  // Most rows use class 0xFF, which has no rule of its own, so the pipe type, the direction and
  // the version decide. kOut2 serves where pairing must not add a countdown.
  const Row rows[] = {
      {"bulk OUT, no pair: waited, worked off", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut2}, 0xFF, 0x200, false, {}, {false, 0, true, false}},
      {"bulk IN: pends", {UrbFunction::kBulkOrInterruptTransfer, kIn, kIn1}, 0xFF, 0x200, false, {}, {true, 10, true, false}},
      {"bulk OUT with an IN pair: 10 ticks", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut1}, 0xFF, 0x200, false, {}, {false, 10, true, false}},
      {"USB 1.1: 3 ticks", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut2}, 0xFF, 0x110, false, {}, {false, 3, true, false}},
      {"printer: waited without limit", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut2}, 0x07, 0x200, false, {}, {false, 0, false, false}},
      {"printer under PrinterPending", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut2}, 0x07, 0x200, false, printer_pending, {false, 0, true, false}},
      {"mass storage: pends", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut2}, 0x08, 0x200, false, {}, {true, 0, false, false}},
      {"HID: pends", {UrbFunction::kBulkOrInterruptTransfer, kIn, kInterruptIn}, 0x03, 0x200, false, {}, {true, 0, false, false}},
      {"interrupt: pends", {UrbFunction::kBulkOrInterruptTransfer, kIn, kInterruptIn}, 0xFF, 0x200, false, {}, {true, 0, false, false}},
      {"interrupt of a smart card device", {UrbFunction::kBulkOrInterruptTransfer, kIn, kInterruptIn}, 0xFF, 0x200, true, {}, {false, 3, true, false}},
      {"unknown pipe: waited", {UrbFunction::kBulkOrInterruptTransfer, kIn, kUnknown}, 0xFF, 0x200, false, {}, {false, 0, false, false}},
      {"BulkInNotPending, 25 ticks", {UrbFunction::kBulkOrInterruptTransfer, kIn, kIn1}, 0xFF, 0x200, false, in_deferred, {false, 25, false, false}},
      {"BulkOutPending, manual", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut1}, 0xFF, 0x200, false, out_pending, {true, 0, true, false}},
      {"vendor IN: pends", {UrbFunction::kVendorDevice, kIn, 0}, 0xFF, 0x200, false, {}, {true, 0, true, false}},
      {"vendor IN, short OK: waited", {UrbFunction::kVendorInterface, kIn | kShortOk, 0}, 0xFF, 0x200, false, {}, {false, 0, true, false}},
      {"vendor OUT: waited", {UrbFunction::kVendorOther, 0, 0}, 0xFF, 0x200, false, {}, {false, 0, true, false}},
      {"selection: 100 ticks", {UrbFunction::kSelectConfiguration, 0, 0}, 0xFF, 0x200, false, {}, {false, 100, true, false}},
      {"descriptor: 5000 ticks", {UrbFunction::kGetDescriptorFromInterface, kIn, 0}, 0xFF, 0x200, false, {}, {false, 5000, false, false}},
      {"control IN: pends", {UrbFunction::kControlTransfer, kIn, 0}, 0xFF, 0x200, false, {}, {true, 0, false, false}},
      {"control OUT: worked off", {UrbFunction::kControlTransfer, 0, 0}, 0xFF, 0x200, false, {}, {false, 0, true, false}},
      {"class request: pends", {UrbFunction::kClassOther, 0, 0}, 0xFF, 0x200, false, {}, {true, 0, false, false}},
      {"isochronous: pends", {UrbFunction::kIsochTransfer, 0, 0}, 0xFF, 0x200, false, {}, {true, 0, false, true}},
      {"idle notification: pends", {0, 0, 0, 0x220027}, 0xFF, 0x200, false, {}, {true, 0, false, false}},
      {"port status: waited", {0, 0, 0, usb::kIoctlInternalGetPortStatus}, 0xFF, 0x200, false, {}, {false, 0, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Needed just until InitInterfaceInfo returns, because the table keeps its own copy.
    std::vector<uint8_t> interface = Interface(row.klass);
    CInterfaceTable table;
    ASSERT_EQ(table.InitInterfaceInfo(reinterpret_cast<usb::InterfaceInformation*>(interface.data()),
                                      1, interface.data() + interface.size()),
              status::kSuccess);
    // The last member, NoAutoCompleteClass, is not read by UrbPending, so false stands in every
    // row.
    ForwardDevice device{&table, row.usb_version, row.smart_card, false};
    WithIrp(row.request, [&](Irp* irp) {
      PendingDecision decision = UrbPending(row.tuning, device, irp);
      // The fields are compared one by one, so a failure names the field as well as the row.
      EXPECT_EQ(decision.Pend, row.expected.Pend);
      EXPECT_EQ(decision.Countdown, row.expected.Countdown);
      EXPECT_EQ(decision.ManualPending, row.expected.ManualPending);
      EXPECT_EQ(decision.Isochronous, row.expected.Isochronous);
    });
  }
}

// Runs VerifyAutoComplete over both outcomes of each rule: vendor requests by direction, frame
// numbers by IRQL, and bulk transfers by tuning value and endpoint direction.
TEST_F(PendingRulesTest, VendorOutFrameNumbersAndTunedBulkOutCompleteHere) {
  ForwardTuning auto_out;
  auto_out.m_bBulkOutAutoComplete = true;
  struct Row {
    const char* what;
    Request request;
    ForwardTuning tuning;
    bool no_auto_complete;
    // Passed to the rule as an argument, so the test does not have to raise the processor's level
    // to cover DISPATCH.
    Irql irql;
    LocalCompletion expected;
  };
  // The unknown pipe row carries the IN flag and still expects success, since the endpoint lookup
  // decides and not the URB's direction. The last row holds a vendor OUT function that would
  // complete locally, so kNone there comes from the control code alone.
  const Row rows[] = {
      {"vendor OUT", {UrbFunction::kVendorDevice, 0, 0}, {}, false, kPassiveLevel, LocalCompletion::kSuccess},
      {"vendor OUT of a no-auto-complete class", {UrbFunction::kVendorDevice, 0, 0}, {}, true, kPassiveLevel, LocalCompletion::kNone},
      {"vendor IN", {UrbFunction::kVendorEndpoint, kIn, 0}, {}, false, kPassiveLevel, LocalCompletion::kNone},
      {"frame number at DISPATCH", {UrbFunction::kGetCurrentFrameNumber, 0, 0}, {}, false, kDispatchLevel, LocalCompletion::kFrameNumber},
      {"frame number at PASSIVE", {UrbFunction::kGetCurrentFrameNumber, 0, 0}, {}, false, kPassiveLevel, LocalCompletion::kNone},
      {"bulk OUT, untuned", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut1}, {}, false, kPassiveLevel, LocalCompletion::kNone},
      {"bulk OUT, tuned", {UrbFunction::kBulkOrInterruptTransfer, 0, kOut1}, auto_out, false, kPassiveLevel, LocalCompletion::kSuccess},
      {"bulk on an unknown pipe, tuned", {UrbFunction::kBulkOrInterruptTransfer, kIn, kUnknown}, auto_out, false, kPassiveLevel, LocalCompletion::kSuccess},
      {"bulk IN, tuned", {UrbFunction::kBulkOrInterruptTransfer, kIn, kIn1}, auto_out, false, kPassiveLevel, LocalCompletion::kNone},
      {"not an URB", {UrbFunction::kVendorDevice, 0, 0, usb::kIoctlInternalResetPort}, {}, false, kPassiveLevel, LocalCompletion::kNone},
  };
  // One table serves all rows, because VerifyAutoComplete does not change it.
  std::vector<uint8_t> interface = Interface(0xFF);
  CInterfaceTable table;
  ASSERT_EQ(table.InitInterfaceInfo(reinterpret_cast<usb::InterfaceInformation*>(interface.data()),
                                    1, interface.data() + interface.size()),
            status::kSuccess);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ForwardDevice device{&table, 0x200, false, row.no_auto_complete};
    WithIrp(row.request, [&](Irp* irp) {
      EXPECT_EQ(VerifyAutoComplete(row.tuning, device, irp, row.irql), row.expected);
    });
  }
}

// Checks that records are told apart by interface number, that replacing one keeps the count and
// leaves the other intact, and how Lookup reports pairs and unknown handles.
TEST_F(PendingRulesTest, ASelectedInterfaceReplacesItsEntryOnly) {
  // Two records of 120 bytes, 240 in all, laid end to end as InitInterfaceInfo walks them.
  std::vector<uint8_t> two(2 * (24 + 4 * 24));
  std::vector<uint8_t> first = Interface(0xFF);
  std::vector<uint8_t> second = Interface(0x03);
  // The first record keeps number 0, so the two differ in the field SetNewInterface matches on.
  reinterpret_cast<usb::InterfaceInformation*>(second.data())->interface_number = 1;
  auto* second_info = reinterpret_cast<usb::InterfaceInformation*>(second.data());
  // Keeps the handles of the two interfaces distinct: kIn1 ends in 0x00000181 in the first and
  // 0x00010181 in the second. Otherwise Lookup would stop at the first record for both.
  for (uint32_t i = 0; i < 4; ++i) second_info->pipes[i].pipe_handle += 0x10000;
  memcpy(two.data(), first.data(), first.size());
  memcpy(two.data() + first.size(), second.data(), second.size());
  CInterfaceTable table;
  ASSERT_EQ(table.InitInterfaceInfo(reinterpret_cast<usb::InterfaceInformation*>(two.data()), 2,
                                    two.data() + two.size()),
            status::kSuccess);
  EXPECT_EQ(table.Count(), 2u);
  // Finding this handle proves that the walk reached the second record.
  EXPECT_EQ(table.Lookup(kIn1 + 0x10000).Class, 0x03);
  // Interface 1 selected again with another class: its entry is replaced.
  second_info->klass = 0x0B;
  // second_info points into the test's own buffer, so the class changed above reaches the table
  // through this call and not before.
  ASSERT_EQ(table.SetNewInterface(second_info), status::kSuccess);
  // Still 2: had the record been added without removing the old one, the count would be 3.
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.Lookup(kIn1 + 0x10000).Class, 0x0B);
  // Interface 0 must come through the replacement unchanged.
  EXPECT_EQ(table.Lookup(kIn1).Class, 0xFF);
  EXPECT_TRUE(table.Lookup(kIn1).Paired);
  // Its neighbours are 0x81 and 0x83, numbers 1 and 3, and neither matches 2.
  EXPECT_FALSE(table.Lookup(kOut2).Paired);
  EXPECT_FALSE(table.Lookup(kUnknown).Found);
}

TEST_F(PendingRulesTest, TuningValuesComeFromTheParametersKey) {
  platform::registry::Key parameters = driver_testing::NodrakParameters();
  // Any nonzero number turns a flag on, so 7 must read as true.
  parameters.SetDword(u"BulkInNotPending", 7);
  // A number is kept as it is, unlike the 7 above.
  parameters.SetDword(u"BulkInDeferredPending", 25);
  parameters.SetDword(u"BulkOutMnaulPending", 1);
  parameters.SetDword(u"InterruptStictOrder", 1);
  parameters.SetString(u"BulkOutPending", u"1");  // not a DWORD: stays 0

  ForwardTuning tuning;
  // The path names the service key itself; Read appends the Parameters part.
  UnicodeString path = MakeUnicodeString(driver_testing::kNodrakServiceKey);
  tuning.Read(&path);
  EXPECT_TRUE(tuning.m_bBulkInNotPending);
  EXPECT_EQ(tuning.m_bBulkInDeferredPending, 25);
  EXPECT_EQ(tuning.m_bBulkOutMnaulPending, 1);
  EXPECT_TRUE(tuning.m_InterruptStictOrder);
  EXPECT_FALSE(tuning.m_bBulkOutPending);
  // This value was not set, so the member keeps its default.
  EXPECT_FALSE(tuning.m_bBulkAutoInRepeat);

  ForwardTuning missing;
  UnicodeString nowhere = MakeUnicodeString(u"\\Registry\\Machine\\System\\Nothing");
  // The key cannot be opened, so Read returns before it touches a member.
  missing.Read(&nowhere);
  EXPECT_FALSE(missing.m_bBulkInNotPending);
}

}  // namespace
}  // namespace pemk

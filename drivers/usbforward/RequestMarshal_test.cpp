// What a port question, a plug and play query and a bus call carry to the
// service, and what their answers put back.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "drivers/usbforward/RequestMarshal.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/testing/KernelFixture.h"

namespace pemk {
namespace {

using namespace ksim;

// Checks the request data built from an IRP, and what an answer writes back, against expected byte
// vectors. The first test walks a table of requests: the fill callback writes a row into the stack
// location, then the check callback asks for the data size and has a buffer of that size filled.
// The second test hands answers to the device control and bus call paths and compares the caller's
// memory once the IRP is gone. Both go through WithIrp, so each case gets an IRP of its own, while
// the buffers belong to the test body and outlive it.
class RequestMarshalTest : public ksim::testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("request-marshal");
  }

  // Runs `check` on a request whose only stack location `fill` sets up.
  void WithIrp(const std::function<void(Irp*, IoStackLocation*)>& fill,
               const std::function<void(Irp*)>& check) {
    Irp* irp = io::AllocateIrp(1, false);
    // A failure here returns from WithIrp only, so the calling test carries on with its next case.
    ASSERT_NE(irp, nullptr);
    // A new IRP has no current stack location yet; this step makes its single one current, so that
    // the call below can return it.
    io::SetNextIrpStackLocation(irp);
    IoStackLocation* stack = io::GetCurrentIrpStackLocation(irp);
    fill(irp, stack);
    check(irp);
    // The buffer is the test's own, so the IRP lets go of it before being freed. A fatal assertion
    // inside `check` leaves only that callback, so this cleanup still runs.
    irp->system_buffer = nullptr;
    io::FreeIrp(irp);
  }

  static std::vector<uint8_t> Bytes(const void* data, size_t length) {
    auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + length);
  }
};

// Byte i is first + i, wrapping at 256: Counting(600, 7) holds 7 at index 0 and 0 at index 249.
// Neighbouring bytes always differ, so a copy shifted by one shows up.
std::vector<uint8_t> Counting(size_t length, uint8_t first) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

TEST_F(RequestMarshalTest, EachRequestCarriesWhatItsKindSays) {
  std::vector<uint8_t> system_buffer = Counting(40, 1);
  std::vector<uint8_t> guid = Counting(16, 0x40);
  // Longer than the 512 bytes the largest call takes, so the length has to come from the call
  // block.
  std::vector<uint8_t> camera_buffer = Counting(600, 7);
  DeviceCapabilities capabilities{};
  capabilities.size = sizeof(DeviceCapabilities);
  capabilities.address = 0x11223344;
  uint8_t sized_interface[40] = {24, 0};  // the caller's interface gives its own Size
  // Its leading size bytes are zero, so with a stack size of 0 as well the query has no size at
  // all and carries nothing.
  uint8_t unsized_interface[40] = {};
  // The call code lies at byte 0 and the two argument words at bytes 4 and 8; the rest of the
  // block stays zero.
  auto block = [](uint32_t call, uint32_t word4, uint32_t word8) {
    std::vector<uint8_t> bytes(kBusCallBlockBytes, 0);
    memcpy(bytes.data(), &call, 4);
    memcpy(bytes.data() + 4, &word4, 4);
    memcpy(bytes.data() + 8, &word8, 4);
    return bytes;
  };
  std::vector<uint8_t> version_call = block(3, 0, 0);
  std::vector<uint8_t> bulk_call = block(14, 0, 512);
  // This call has its buffer length, 20, in the word at byte 4, while calls 13 and 14 have theirs
  // in the word at byte 8.
  std::vector<uint8_t> video_call = block(17, 20, 0);
  std::vector<uint8_t> event_call = block(13, 0, 8);
  // Takes the block by value, so the vector the IRP points to is not extended.
  auto concat = [](std::vector<uint8_t> a, const uint8_t* b, size_t n) {
    a.insert(a.end(), b, b + n);
    return a;
  };

  struct Row {
    const char* what;
    uint8_t major;
    uint8_t minor;
    uint32_t code;                   // device control
    uint32_t input;                  // device control
    void* buffer;                    // system buffer / interface / capabilities / call block
    void* second;                    // interface type / call buffer
    uint16_t size;                   // query interface
    std::vector<uint8_t> expected;   // the request data
  };
  // An empty expectation means a size of 0. Device control rows expect the first `input` bytes of
  // the system buffer, so 12 gives the bytes 1 to 12. Interface queries expect the 16 GUID bytes
  // whatever size they give, and bus calls the block followed by its buffer part.
  const Row rows[] = {
      {"connection name", MajorFunction::kDeviceControl, 0, 0x220414, 12, system_buffer.data(),
       nullptr, 0, Bytes(system_buffer.data(), 12)},
      {"connection information", MajorFunction::kDeviceControl, 0, 0x22040C, 35,
       system_buffer.data(), nullptr, 0, Bytes(system_buffer.data(), 35)},
      {"descriptor from a connection", MajorFunction::kDeviceControl, 0, 0x220410, 18,
       system_buffer.data(), nullptr, 0, Bytes(system_buffer.data(), 18)},
      {"connection information ex", MajorFunction::kDeviceControl, 0, 0x220448, 4,
       system_buffer.data(), nullptr, 0, Bytes(system_buffer.data(), 4)},
      {"another device control", MajorFunction::kDeviceControl, 0, 0x220408, 12,
       system_buffer.data(), nullptr, 0, {}},
      {"a port question without a buffer", MajorFunction::kDeviceControl, 0, 0x220414, 12, nullptr,
       nullptr, 0, {}},
      {"interface query", MajorFunction::kPnp, PnpMinor::kQueryInterface, 0, 0, unsized_interface,
       guid.data(), 40, guid},
      {"interface query sized by the interface", MajorFunction::kPnp, PnpMinor::kQueryInterface, 0,
       0, sized_interface, guid.data(), 0, guid},
      {"interface query of no size", MajorFunction::kPnp, PnpMinor::kQueryInterface, 0, 0,
       unsized_interface, guid.data(), 0, {}},
      {"capabilities", MajorFunction::kPnp, PnpMinor::kQueryCapabilities, 0, 0, &capabilities,
       nullptr, 0, Bytes(&capabilities, sizeof(capabilities))},
      {"capabilities missing", MajorFunction::kPnp, PnpMinor::kQueryCapabilities, 0, 0, nullptr,
       nullptr, 0, {}},
      {"identity query (its words say it all)", MajorFunction::kPnp, PnpMinor::kQueryId, 0, 0,
       nullptr, nullptr, 0, {}},
      {"bus call without a buffer part", kBusInterfaceCall, 0, 0, 0, version_call.data(),
       camera_buffer.data(), 0, version_call},
      {"bulk read-write of 512 bytes", kBusInterfaceCall, 0, 0, 0, bulk_call.data(),
       camera_buffer.data(), 0, concat(bulk_call, camera_buffer.data(), 512)},
      {"wait on a device event", kBusInterfaceCall, 0, 0, 0, event_call.data(),
       camera_buffer.data(), 0, concat(event_call, camera_buffer.data(), 8)},
      {"video format", kBusInterfaceCall, 0, 0, 0, video_call.data(), camera_buffer.data(), 0,
       concat(video_call, camera_buffer.data(), 20)},
      {"bulk read-write without its buffer", kBusInterfaceCall, 0, 0, 0, bulk_call.data(), nullptr,
       0, bulk_call},
      {"bus call without a block", kBusInterfaceCall, 0, 0, 0, nullptr, nullptr, 0, {}},
      {"a read", MajorFunction::kRead, 0, 0, 0, system_buffer.data(), nullptr, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WithIrp(
        [&](Irp* irp, IoStackLocation* stack) {
          stack->major_function = row.major;
          stack->minor_function = row.minor;
          if (row.major == MajorFunction::kDeviceControl) {
            stack->parameters.device_io_control.io_control_code = row.code;
            stack->parameters.device_io_control.input_buffer_length = row.input;
            // Differs from every row's input length, so a size taken from the output length by
            // mistake would fail.
            stack->parameters.device_io_control.output_buffer_length = 40;
            irp->system_buffer = row.buffer;
          } else if (row.minor == PnpMinor::kQueryInterface) {
            stack->parameters.query_interface.size = row.size;
            stack->parameters.query_interface.interface = row.buffer;
            stack->parameters.query_interface.interface_type = row.second;
          } else if (row.minor == PnpMinor::kQueryCapabilities) {
            stack->parameters.device_capabilities.capabilities = row.buffer;
          } else {
            // Bus calls pass their block and buffer here; the read and the identity query also end
            // up in this branch.
            stack->parameters.others.argument1 = row.buffer;
            stack->parameters.others.argument2 = row.second;
          }
        },
        [&](Irp* irp) {
          uint32_t size = RequestBufferSize(irp);
          // Must be fatal: filling and comparing make sense only once the size is right.
          ASSERT_EQ(size, row.expected.size());
          // The filler lets bytes left unwritten show in the comparison. For size 0 the vector's
          // pointer may be null, and the fill is still called with it.
          std::vector<uint8_t> data(size, 0xEE);
          RequestFillBuffer(irp, data.data(), size);
          EXPECT_EQ(data, row.expected);
        });
  }
}

TEST_F(RequestMarshalTest, AnswersComeBackNoFurtherThanTheCallersBuffer) {
  // Runs from 0x80 to 0x9D and so never contains 0xAA, the filler of the caller's buffer.
  const std::vector<uint8_t> answer = Counting(30, 0x80);
  struct Row {
    const char* what;
    uint32_t code;
    uint32_t output;
    uint32_t data_length;
    // For the codes that take an answer this is the smaller of `output` and `data_length`: 10 of
    // 24, or 12 of 30.
    size_t copied;
  };
  const Row rows[] = {
      {"shorter answer", 0x220414, 24, 10, 10},
      {"longer answer stops at the output length", 0x220448, 12, 30, 12},
      {"no data leaves the buffer alone", 0x22040C, 24, 0, 0},
      {"another code takes nothing", 0x220408, 24, 30, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Larger than any output length in the table, so a write past that length lands inside the
    // vector and is seen.
    std::vector<uint8_t> buffer(32, 0xAA);
    WithIrp(
        [&](Irp* irp, IoStackLocation* stack) {
          stack->major_function = MajorFunction::kDeviceControl;
          stack->parameters.device_io_control.io_control_code = row.code;
          stack->parameters.device_io_control.output_buffer_length = row.output;
          irp->system_buffer = buffer.data();
        },
        [&](Irp* irp) { UsbFillNewData(irp, answer.data(), row.data_length); });
    std::vector<uint8_t> expected(32, 0xAA);
    // With 12 copied, bytes 0 to 11 become 0x80 to 0x8B and bytes 12 to 31 stay 0xAA.
    std::copy(answer.begin(), answer.begin() + row.copied, expected.begin());
    EXPECT_EQ(buffer, expected);
  }

  // A bus call's answer sets the result words only, never the call code
  // nor the arguments past them.
  std::vector<uint8_t> call(kBusCallBlockBytes, 0x11);
  std::vector<uint8_t> reply = Counting(kBusCallBlockBytes, 0x60);
  WithIrp(
      [&](Irp*, IoStackLocation* stack) {
        stack->major_function = kBusInterfaceCall;
        stack->parameters.others.argument1 = call.data();
      },
      [&](Irp* irp) {
        // The whole block is offered as the answer, so stopping after the result words is up to
        // the function called.
        FuncInterfaceFillNewData(io::GetCurrentIrpStackLocation(irp), reply.data(),
                                 kBusCallBlockBytes);
      });
  std::vector<uint8_t> expected(kBusCallBlockBytes, 0x11);
  // Bytes 4 to 23, five 32-bit words, become 0x64 to 0x77; the call code before them and
  // everything from byte 24 on keep 0x11.
  std::copy(reply.begin() + 4, reply.begin() + 24, expected.begin() + 4);
  EXPECT_EQ(call, expected);
}

}  // namespace
}  // namespace pemk

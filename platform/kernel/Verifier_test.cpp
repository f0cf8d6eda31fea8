// The verifier's checks on pool, IRQL and dispatch results, each caught
// where a driver gets it wrong.

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "platform/kernel/Image.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/testing/KernelFixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace ksim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t kVerifierTag = MakeTag("KVer");

// What the lower driver's dispatch does wrong.
enum class Misuse { kCompleteWithCancelRoutine, kMarkWithoutPending, kNeither };
// Set by the send lambda before each request and read by MisusingDispatch, so requests have to go
// one at a time.
Misuse g_misuse;

// Its address is what counts: it gives the IRP a cancel routine that is still set at completion.
void NeverCalled(DeviceObject*, Irp*) {}

// Commits the misuse that g_misuse selects. The first completes the IRP without clearing its
// cancel routine, the second marks it pending yet returns success, and the third returns success
// without completing it or marking it.
NtStatus MisusingDispatch(DeviceObject*, Irp* irp) {
  switch (g_misuse) {
    case Misuse::kCompleteWithCancelRoutine:
      io::SetCancelRoutine(irp, &NeverCalled);
      io::CompleteRequest(irp, kIoNoIncrement);
      return status::kSuccess;
    case Misuse::kMarkWithoutPending:
      io::MarkIrpPending(irp);
      io::CompleteRequest(irp, kIoNoIncrement);
      return status::kSuccess;
    case Misuse::kNeither:
      return status::kSuccess;
  }
  return status::kSuccess;
}

// Fills the whole dispatch table, so the misuse happens whichever major function the test sends.
NtStatus MisusingEntry(DriverObject* driver, const UnicodeString*) {
  for (DriverDispatch& dispatch : driver->major_function) dispatch = &MisusingDispatch;
  return status::kSuccess;
}

// A driver's stray write behind its block, made where the address
// sanitizer does not look, so that the canary check is what sees it.
__attribute__((no_sanitize_address)) void WriteBehind(uint8_t* block, size_t bytes) {
  *reinterpret_cast<volatile uint8_t*>(block + bytes) = 0;
}

// The test allocated the IRP itself, so it is freed here. The returned status tells the I/O
// manager to stop processing an IRP that no longer exists.
NtStatus FreeAndStop(DeviceObject*, Irp* irp, void*) {
  io::FreeIrp(irp);
  return status::kMoreProcessingRequired;
}

class VerifierTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("verifier-test");
  }
};

// Runs each misuse in turn and expects exactly one report from it, with the right check and a
// telling piece of the text.
TEST_F(VerifierTest, MisusesAreReported) {
  Image* lower_image = LoadDriver("misusing", &MisusingEntry);
  DeviceObject* lower = nullptr;
  ASSERT_EQ(io::CreateDevice(lower_image->driver(), 0, nullptr, DeviceType::kUnknown, 0, false,
                             &lower),
            status::kSuccess);
  auto send = [lower](Misuse misuse) {
    g_misuse = misuse;
    Irp* irp = io::AllocateIrp(lower->stack_size, false);
    io::GetNextIrpStackLocation(irp)->major_function = MajorFunction::kInternalDeviceControl;
    // Asks to be called on success, error and cancel alike, so a completed IRP is freed whatever
    // its status.
    io::SetCompletionRoutine(irp, &FreeAndStop, nullptr, true, true, true);
    io::CallDriver(lower, irp);
    // In this case the IRP is not completed, so FreeAndStop does not run and the sender has to
    // free it.
    if (misuse == Misuse::kNeither) io::FreeIrp(irp);
  };
  struct Case {
    const char* name;
    std::function<void()> misuse;
    Check check;
    const char* text;
  } cases[] = {
      {"freed with another tag",
       [] { ex::FreePoolWithTag(ex::AllocatePool(PoolType::kNonPaged, 8, kVerifierTag), MakeTag("Othr")); },
       Check::kPoolBadTag, "'KVer'"},
      {"written past its end",
       [] {
         auto* block = static_cast<uint8_t*>(ex::AllocatePool(PoolType::kNonPaged, 20, kVerifierTag));
         // Writes offset 20, the first byte past the 20 asked for. The damage is noticed at the
         // free that follows, not at the write.
         WriteBehind(block, 20);
         ex::FreePoolWithTag(block, kVerifierTag);
       },
       Check::kPoolCorruption, "written past its 20 bytes"},
      {"freeing what is not pool",
       [] {
         static uint64_t not_pool[4];
         ex::FreePoolWithTag(not_pool, kVerifierTag);
       },
       Check::kPoolCorruption, "not a live pool block"},
      {"paged pool at DISPATCH_LEVEL",
       [] {
         Irql old = ke::RaiseIrqlToDpcLevel();
         void* block = ex::AllocatePool(PoolType::kPaged, 8, kVerifierTag);
         // Lowered before the free, so that the allocation alone runs at the raised level, which
         // the expected text gives as IRQL 2.
         ke::LowerIrql(old);
         ex::FreePoolWithTag(block, kVerifierTag);
       },
       Check::kPoolType, "paged pool allocation at IRQL 2"},
      {"device created at DISPATCH_LEVEL",
       [lower_image] {
         Irql old = ke::RaiseIrqlToDpcLevel();
         DeviceObject* device = nullptr;
         io::CreateDevice(lower_image->driver(), 0, nullptr, DeviceType::kUnknown, 0, false,
                          &device);
         ke::LowerIrql(old);
         io::DeleteDevice(device);
       },
       Check::kIrql, "IoCreateDevice at IRQL 2"},
      {"completed with its cancel routine set",
       [&] { send(Misuse::kCompleteWithCancelRoutine); }, Check::kCancelRoutineSet,
       "cancel routine set"},
      {"marked pending without returning STATUS_PENDING",
       [&] { send(Misuse::kMarkWithoutPending); }, Check::kDispatchResult,
       "marked IRP"},
      {"neither completed nor pending", [&] { send(Misuse::kNeither); }, Check::kDispatchResult,
       "without completing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.misuse();
    std::vector<Report> reports = TakeReports();
    // Being an assertion, this also stops the test before reports[0] is read from an empty list.
    ASSERT_THAT(ChecksOf(reports), ElementsAre(c.check));
    EXPECT_THAT(reports[0].text, HasSubstr(c.text));
  }
  io::DeleteDevice(lower);
}

// A read past a live block's bytes (into its canary, or the rest of its
// last page) is caught by the address sanitizer where it happens.
TEST_F(VerifierTest, TheBytesBehindALiveBlockArePoisoned) {
#if defined(__SANITIZE_ADDRESS__)
  // The sizes cover a tiny block, a small one, one whose 8-byte canary exactly fills the page
  // (4088 + 8 = 4096), and one that spans two pages.
  for (size_t bytes : {size_t{1}, size_t{20}, size_t{4096 - 8}, size_t{5000}}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<uint8_t*>(ex::AllocatePool(PoolType::kNonPaged, bytes, kVerifierTag));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(__asan_region_is_poisoned(block, bytes), nullptr);
    // Rounds the bytes plus the canary up to whole pages: 20 gives 4096, 4088 gives 4096 and 5000
    // gives 8192.
    size_t end = (bytes + 8 + 4095) / 4096 * 4096;
    // Probes the first and last canary bytes and the last byte of the final page. For 4088 the
    // last two are the same byte, 4095.
    for (size_t behind : {bytes, bytes + 7, end - 1}) {
      EXPECT_TRUE(__asan_address_is_poisoned(block + behind)) << behind;
    }
    ex::FreePoolWithTag(block, kVerifierTag);
    EXPECT_THAT(TakeReports(), ::testing::IsEmpty());
  }
#else
  GTEST_SKIP() << "only the address sanitizer's build poisons";
#endif
}

// Freed blocks leave the hold-back queue after a few thousand frees and
// their pages are handed out again without being returned to the system:
// a block made from them must still start as zeros, as a fresh one does.
TEST_F(VerifierTest, ReusedPoolPagesStartAsZeros) {
  constexpr size_t kBlocks = 6000;
  constexpr size_t kBytes = 100;
  std::set<void*> freed;
  for (size_t index = 0; index < kBlocks; ++index) {
    auto* block = static_cast<uint8_t*>(ex::AllocatePool(PoolType::kNonPaged, kBytes, kVerifierTag));
    ASSERT_NE(block, nullptr);
    // Dirties the whole block, so that a page handed out again without clearing would show 0xAB.
    memset(block, 0xAB, kBytes);
    ex::FreePoolWithTag(block, kVerifierTag);
    freed.insert(block);
  }
  size_t reused = 0;
  std::vector<uint8_t*> taken;
  // These blocks are kept until the end, so each allocation needs a block of its own and cannot
  // get back the one just before it.
  for (size_t index = 0; index < kBlocks; ++index) {
    auto* block = static_cast<uint8_t*>(ex::AllocatePool(PoolType::kNonPaged, kBytes, kVerifierTag));
    ASSERT_NE(block, nullptr);
    taken.push_back(block);
    // Adds 1 when the address was among those freed by the first loop, else 0.
    reused += freed.count(block);
    ASSERT_EQ(std::count(block, block + kBytes, 0), static_cast<long>(kBytes)) << "block " << index;
  }
  for (uint8_t* block : taken) ex::FreePoolWithTag(block, kVerifierTag);
  // Guards against an empty success: if no address had come back, the zero checks would have said
  // nothing about reuse.
  EXPECT_GT(reused, 0u);
}

}  // namespace
}  // namespace ksim

// URB sizes in the x64 and the 32-bit layout: the 64-bit URB of each
// function is the 32-bit one plus a fixed number of bytes, the table a
// converter between the layouts works from.

#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/usb/Urb.h"
#include "platform/kernel/usb/UrbSizes.h"

namespace ksim {
namespace usb {
namespace {

struct Row {
  std::vector<uint16_t> functions;
  size_t added;
};

TEST(UrbSizesTest, TheNativeUrbIsTheThirtyTwoBitOnePlusTheTablesBytes) {
  std::vector<uint16_t> transfers;
  for (uint16_t f = 8; f <= 21; ++f) transfers.push_back(f);
  for (uint16_t f = 23; f <= 28; ++f) transfers.push_back(f);
  for (uint16_t f = 31; f <= 42; ++f) transfers.push_back(f);
  transfers.push_back(50);
  const std::vector<Row> table = {
      {{2, 30, 48, 49, 51, 52}, 16},
      {{3, 4, 5}, 8},
      {{6, 7}, 12},
      {transfers, 56},
  };
  for (const Row& row : table) {
    for (uint16_t function : row.functions) {
      size_t native = UrbSize(function, UrbLayout::kNative, {}, 1);
      size_t wire32 = UrbSize(function, UrbLayout::kWire32, {}, 1);
      ASSERT_NE(wire32, 0u) << "function " << function;
      EXPECT_EQ(native - wire32, row.added) << "function " << function;
    }
  }
  for (uint16_t function : {22, 29, 43, 44, 45, 46, 47, 53}) {
    EXPECT_EQ(UrbSize(function, UrbLayout::kNative, {}, 1), 0u) << "function " << function;
  }
}

TEST(UrbSizesTest, SelectionsGrowPerInterfaceAndPerPipe) {
  struct Case {
    uint16_t function;
    std::vector<uint32_t> pipes;
    size_t native;
    size_t added;
  };
  const std::vector<Case> cases = {
      // 16, plus 8 per interface and 4 per pipe.
      {UrbFunction::kSelectConfiguration, {3, 3}, 40 + 2 * (24 + 3 * 24), 16 + 2 * 8 + 6 * 4},
      {UrbFunction::kSelectConfiguration, {1}, 88, 16 + 8 + 4},
      // 20, plus 4 per pipe; two pipes make the 104-byte URB.
      {UrbFunction::kSelectInterface, {2}, 104, 20 + 2 * 4},
      {UrbFunction::kSelectInterface, {0}, 56, 20},
  };
  for (const Case& c : cases) {
    size_t native = UrbSize(c.function, UrbLayout::kNative, c.pipes, 0);
    EXPECT_EQ(native, c.native) << "function " << c.function;
    EXPECT_EQ(native - UrbSize(c.function, UrbLayout::kWire32, c.pipes, 0), c.added)
        << "function " << c.function;
  }
  EXPECT_EQ(InterfaceInformationSize(UrbLayout::kNative, 2), 72u);
  EXPECT_EQ(InterfaceInformationSize(UrbLayout::kWire32, 2), 56u);
}

TEST(UrbSizesTest, IsochronousPacketsAddTheSameToBothLayouts) {
  for (uint32_t packets : {1u, 3u, 8u}) {
    size_t native = UrbSize(UrbFunction::kIsochTransfer, UrbLayout::kNative, {}, packets);
    EXPECT_EQ(native, 140 + 12 * packets);
    EXPECT_EQ(native - UrbSize(UrbFunction::kIsochTransfer, UrbLayout::kWire32, {}, packets), 56u);
  }
}

}  // namespace
}  // namespace usb
}  // namespace ksim

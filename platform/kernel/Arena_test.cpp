// The pool arena's freed runs: kept mapped for the next request that fits
// (with what they held), and punched out oldest first beyond the bound.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/kernel/Arena.h"

namespace ksim {
namespace {

constexpr size_t kPage = Arena::kPageSize;

uint8_t* Take(Arena& arena, size_t pages, bool expect_reused) {
  bool reused = !expect_reused;
  auto* start = static_cast<uint8_t*>(arena.AllocatePages(pages, &reused));
  EXPECT_NE(start, nullptr);
  EXPECT_EQ(reused, expect_reused) << pages << " pages";
  return start;
}

TEST(ArenaTest, AFreedRunServesTheNextRequestsThatFitWithoutBeingPunched) {
  Arena arena(size_t{1} << 30);
  uint8_t* run = Take(arena, 300, false);
  run[0] = 0xAB;
  run[200 * kPage] = 0xCD;
  arena.FreePages(run, 300);

  uint8_t* first = Take(arena, 200, true);
  EXPECT_EQ(first, run);
  EXPECT_EQ(first[0], 0xAB);
  // What the first request left of the run serves the next.
  uint8_t* rest = Take(arena, 100, true);
  EXPECT_EQ(rest, run + 200 * kPage);
  EXPECT_EQ(rest[0], 0xCD);
  // Nothing kept is left: fresh pages follow.
  Take(arena, 1, false);
}

TEST(ArenaTest, KeptRunsBeyondTheBoundAreReleasedOldestFirst) {
  Arena arena(size_t{1} << 30);
  // Three runs of 24 MiB: together above the 64 MiB kept.
  constexpr size_t kPages = (size_t{24} << 20) / kPage;
  uint8_t* runs[3];
  for (int i = 0; i < 3; ++i) {
    runs[i] = Take(arena, kPages, false);
    runs[i][0] = static_cast<uint8_t>(i + 1);
  }
  for (uint8_t* run : runs) arena.FreePages(run, kPages);

  for (int i : {1, 2}) {
    uint8_t* kept = Take(arena, kPages, true);
    EXPECT_EQ(kept, runs[i]);
    EXPECT_EQ(kept[0], i + 1);
  }
  // The oldest was punched out: its pages come back fresh, as zeros.
  uint8_t* released = Take(arena, kPages, false);
  EXPECT_EQ(released, runs[0]);
  EXPECT_EQ(released[0], 0);
}

}  // namespace
}  // namespace ksim

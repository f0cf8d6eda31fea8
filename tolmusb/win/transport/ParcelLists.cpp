/*
 * Tracks numbered parcels at both ends of a link: unacknowledged buffers under a byte budget for
 * the sender, and the numbers already seen for the receiver. A sent parcel enters through Add,
 * which may block for room, is shared out by Snapshot for resending, and leaves through Remove,
 * which wakes blocked senders. On the receiving side Check and Insert use one classification, and
 * Insert then folds the number into a range or the floor.
 */
#include "tolmusb/win/transport/ParcelLists.h"

#include "common/Core/Buffer.h"
#include "common/Core/BufferPool.h"

namespace tarvo::USB {

SentParcels::SentParcels(size_t byte_limit) : byte_limit_(byte_limit) {}

SentParcels::~SentParcels() {
  for (auto& [number, parcel] : parcels_) CBufferPool::Instance()->ReturnBuffer(std::move(parcel));
}

bool SentParcels::Add(uint64_t number, std::shared_ptr<CBuffer> parcel, const std::function<bool()>& keep_waiting) {
  std::unique_lock lock(lock_);
  const size_t size = parcel->GetSize();
  while (!parcels_.empty() && bytes_ + size > byte_limit_) {
    if (!keep_waiting()) return false;
    room_.wait(lock);
  }
  auto [place, added] = parcels_.try_emplace(number, parcel);
  if (!added) {
    bytes_ -= place->second->GetSize();
    CBufferPool::Instance()->ReturnBuffer(std::move(place->second));
    place->second = std::move(parcel);
  }
  bytes_ += size;
  return true;
}

void SentParcels::Remove(uint64_t number) {
  std::shared_ptr<CBuffer> parcel;
  {
    std::lock_guard lock(lock_);
    const auto place = parcels_.find(number);
    if (place == parcels_.end()) return;
    parcel = std::move(place->second);
    bytes_ -= parcel->GetSize();
    parcels_.erase(place);
  }
  room_.notify_all();
  if (parcel.use_count() == 1) CBufferPool::Instance()->ReturnBuffer(std::move(parcel));
}

void SentParcels::WakeWaiters() {
  { std::lock_guard lock(lock_); }
  // The empty lock above matters: a waiter that has just been told to keep waiting holds the lock
  // until it sleeps, so this notification cannot fall between the two and be lost.
  room_.notify_all();
}

std::vector<SentParcels::Entry> SentParcels::Snapshot(uint64_t after, const std::vector<uint64_t>& also,
                                                     size_t bytes) {
  std::lock_guard lock(lock_);
  std::vector<Entry> parcels;
  for (uint64_t number : also) {
    const auto place = parcels_.find(number);
    // Numbers above `after` are skipped here because the walk below reaches them, which would list
    // them twice.
    if (number <= after && place != parcels_.end()) parcels.emplace_back(number, place->second);
  }
  size_t taken = 0;
  // The size is tested before each parcel, so the last one may overshoot: with `bytes` 100 and
  // parcels of 60, two are taken.
  for (auto place = parcels_.upper_bound(after); place != parcels_.end() && (taken < bytes || parcels.empty());
       ++place) {
    parcels.emplace_back(place->first, place->second);
    taken += place->second->GetSize();
  }
  return parcels;
}

size_t SentParcels::GetCount() {
  std::lock_guard lock(lock_);
  return parcels_.size();
}

size_t SentParcels::GetBytes() {
  std::lock_guard lock(lock_);
  return bytes_;
}

std::string SentParcels::ToString() {
  std::lock_guard lock(lock_);
  if (parcels_.empty()) return "<empty>";
  std::string text = "[";
  text.append(std::to_string(parcels_.size())).append("]: ");
  bool first = true;
  for (const auto& entry : parcels_) {
    if (!first) text += ", ";
    text += std::to_string(entry.first);
    first = false;
  }
  return text;
}

ReceivedParcels::ReceivedParcels(uint64_t floor) : floor_(floor) {}

void ReceivedParcels::SetFloor(uint64_t floor) {
  std::lock_guard lock(lock_);
  // Once a number is recorded, moving the floor would contradict the ranges built on it.
  if (!any_) floor_ = floor;
}

ReceivedParcels::Verdict ReceivedParcels::Check(uint64_t number) {
  std::lock_guard lock(lock_);
  return CheckLocked(number);
}

ReceivedParcels::Verdict ReceivedParcels::CheckLocked(uint64_t number) const {
  if (number <= floor_) return Verdict::kDuplicate;
  // The subtraction cannot wrap, since numbers at or below the floor have already returned.
  if (number - floor_ > kMaxAhead) return Verdict::kRefused;
  auto after = ranges_.upper_bound(number);
  // Ranges are disjoint, so only the last one starting at or below `number` can contain it.
  if (after != ranges_.begin() && number <= std::prev(after)->second) return Verdict::kDuplicate;
  // A number that touches neither the floor nor a range opens a new gap.
  const bool joins_below = number == floor_ + 1 || (after != ranges_.begin() && std::prev(after)->second + 1 == number);
  const bool joins_above = after != ranges_.end() && after->first == number + 1;
  // At the bound, numbers that extend a range or the floor still pass, so existing gaps can be
  // filled.
  if (!joins_below && !joins_above && ranges_.size() >= kMaxGaps) return Verdict::kRefused;
  return Verdict::kNew;
}

bool ReceivedParcels::Insert(uint64_t number) {
  std::lock_guard lock(lock_);
  if (CheckLocked(number) != Verdict::kNew) return false;
  if (!any_ || number < lowest_) lowest_ = number;
  any_ = true;
  auto after = ranges_.upper_bound(number);
  uint64_t low = number, high = number;
  if (after != ranges_.begin() && std::prev(after)->second + 1 == number) {
    const auto below = std::prev(after);
    low = below->first;
    ranges_.erase(below);
  }
  if (after != ranges_.end() && after->first == number + 1) {
    high = after->second;
    after = ranges_.erase(after);
  }
  // With floor 10000 and range [10002,10003], inserting 10001 gives low 10001 and high 10003; the
  // floor becomes 10003 and no range stays.
  if (low == floor_ + 1) {
    floor_ = high;
    return true;
  }
  ranges_.emplace_hint(after, low, high);
  return true;
}

std::string ReceivedParcels::ToString() {
  std::lock_guard lock(lock_);
  if (!any_) return "<empty>";
  std::string text = "{";
  const auto add = [&text](uint64_t low, uint64_t high) {
    if (text.size() > 1) text += ", ";
    text.append("[").append(std::to_string(low)).append(",").append(std::to_string(high)).append("]");
  };
  // While the first number after the floor is missing, `lowest_` lies above the floor and only
  // ranges are printed.
  if (lowest_ <= floor_) add(lowest_, floor_);
  for (const auto& [low, high] : ranges_) add(low, high);
  return text + "}";
}

}  // namespace tarvo::USB

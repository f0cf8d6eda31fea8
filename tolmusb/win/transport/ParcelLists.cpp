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
  room_.notify_all();
}

std::vector<std::shared_ptr<const CBuffer>> SentParcels::Snapshot() {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<const CBuffer>> parcels;
  parcels.reserve(parcels_.size());
  for (const auto& entry : parcels_) parcels.push_back(entry.second);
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
  std::string text = "[" + std::to_string(parcels_.size()) + "]: ";
  bool first = true;
  for (const auto& entry : parcels_) {
    if (!first) text += ", ";
    text += std::to_string(entry.first);
    first = false;
  }
  return text;
}

bool ReceivedParcels::Insert(uint64_t number) {
  std::lock_guard lock(lock_);
  auto range = ranges_.begin();
  for (; range != ranges_.end(); ++range) {
    if (number < range->first) {
      if (number + 1 == range->first) {
        range->first = number;
      } else {
        ranges_.insert(range, {number, number});
      }
      break;
    }
    if (number <= range->second) return false;
    if (number == range->second + 1) {
      range->second = number;
      break;
    }
  }
  if (range == ranges_.end()) {
    ranges_.push_back({number, number});
    return true;
  }
  // One step may have closed one gap: join the first touching pair.
  for (auto first = ranges_.begin(), second = std::next(first); second != ranges_.end(); ++first, ++second) {
    if (first->second + 1 == second->first) {
      first->second = second->second;
      ranges_.erase(second);
      break;
    }
  }
  return true;
}

std::string ReceivedParcels::ToString() {
  std::lock_guard lock(lock_);
  if (ranges_.empty()) return "<empty>";
  std::string text = "{";
  bool first = true;
  for (const auto& [low, high] : ranges_) {
    if (!first) text += ", ";
    text += "[" + std::to_string(low) + "," + std::to_string(high) + "]";
    first = false;
  }
  return text + "}";
}

}  // namespace tarvo::USB

/*
 * Recycles send buffers: Copy takes the spare returned last, or allocates, and fills it outside
 * the lock, so senders do not wait for each other's copying.
 */
#include "common/Net/SendCopies.h"

#include <exception>

namespace tarvo::IO {
namespace {

constexpr size_t kMostSpareBytes = 1024 * 1024;

}  // namespace

std::shared_ptr<SendCopies::Bytes> SendCopies::Copy(const void* data, size_t length) {
  std::shared_ptr<Bytes> copy;
  {
    std::lock_guard guard(lock_);
    if (!spares_.empty()) {
      copy = std::move(spares_.back());
      spares_.pop_back();
      // Capacity, not size, is counted on both sides, and a spare is not touched while it is
      // listed, so the sum stays exact.
      spare_bytes_ -= copy->capacity();
    }
  }
  const auto bytes = static_cast<const uint8_t*>(data);
  try {
    if (!copy) copy = std::make_shared<Bytes>();
    copy->assign(bytes, bytes + length);
  } catch (const std::exception&) {
    return nullptr;
  }
  return copy;
}

void SendCopies::GiveBack(std::shared_ptr<Bytes> copy) {
  if (!copy) return;
  std::lock_guard guard(lock_);
  // One that does not fit is freed with the parameter, after the lock.
  if (spare_bytes_ + copy->capacity() > kMostSpareBytes) return;
  spare_bytes_ += copy->capacity();
  spares_.push_back(std::move(copy));
}

}  // namespace tarvo::IO

/*
 * Finishes requests and copies text into paged pool on behalf of the drivers that answer them.
 */
#include "platform/kernel/Answers.h"

#include <cstring>

#include "platform/kernel/Io.h"
#include "platform/kernel/Pool.h"

namespace ksim {

NtStatus CompleteWith(Irp* irp, NtStatus status, uint64_t information) {
  irp->io_status.status = status;
  irp->io_status.information = information;
  // `irp` is not read after this call; the result comes from the parameter.
  io::CompleteRequest(irp, kIoNoIncrement);
  return status;
}

uint64_t PagedText(const std::u16string& text, uint32_t tag) {
  // "AB" takes four elements: two characters and two zeros.
  auto* copy = static_cast<Wchar*>(
      ex::AllocatePool(PoolType::kPaged, (text.size() + 2) * sizeof(Wchar), tag));
  if (!copy) return 0;
  memcpy(copy, text.data(), text.size() * sizeof(Wchar));
  copy[text.size()] = 0;
  copy[text.size() + 1] = 0;
  return reinterpret_cast<uint64_t>(copy);
}

}  // namespace ksim

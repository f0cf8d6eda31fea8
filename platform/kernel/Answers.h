#pragma once

// What the simulated bus and function drivers answer with: a completed
// request and paged id or text strings.

#include <string>

#include "platform/kernel/Irp.h"
#include "platform/kernel/Types.h"

namespace ksim {

// Sets the status and information and completes the request.
NtStatus CompleteWith(Irp* irp, NtStatus status, uint64_t information);
// Paged pool with `text` and two zeros (so a single id is a multi-string);
// 0 when the pool has none.
uint64_t PagedText(const std::u16string& text, uint32_t tag);

}  // namespace ksim

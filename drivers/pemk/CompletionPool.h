#pragma once

// Worker threads on which forwarded requests of the virtual devices are
// completed: five at first, one more whenever the queue and the
// completions under way outnumber the threads, at most 21. A request
// answered here rather than by the service waits 100 microseconds first.

#include <cstdint>

#include "drivers/common/IoLock.h"
#include "drivers/common/SyncList.h"

namespace pemk {

struct IRP_NUMBER;

class CCompletionPool : public virtual CObjectBase {
 public:
  CCompletionPool();
  // Stops the threads (each finishes the record in hand).
  ~CCompletionPool() override;

  void Post(IRP_NUMBER* record);

  static constexpr int32_t kMaxThreads = 21;

  CIoLock m_IoLock;
  CSyncList m_Queue;

 private:
  static void Worker(CSyncList* list, void* context);
};

}  // namespace pemk

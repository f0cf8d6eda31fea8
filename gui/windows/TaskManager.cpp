/*
 * Brings work to the window thread: a caller elsewhere pushes a task under lock_, and ProcessTasks
 * later takes it off and runs it unlocked. A caller already on that thread runs its task in place,
 * ahead of the queues. One flag covers both modal tasks and windows that claim it through
 * TryBeginModal.
 */
#include "gui/windows/TaskManager.h"

#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui {

CTaskManager::~CTaskManager() {
  // Declared outside the locked block, so the normal tasks, and whatever they captured, are
  // destroyed after lock_ is released.
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped.swap(normal_);
  }
}

bool CTaskManager::IsGuiThread() const { return platform::ui::IsWindowThread(); }

bool CTaskManager::RunOrQueue(Task task) {
  if (IsGuiThread()) {
    task();
    return true;
  }
  Queue(std::move(task));
  return false;
}

bool CTaskManager::RunOrQueueWithString(StringTask task, const std::u16string& text) {
  if (IsGuiThread()) {
    task(text);
    return true;
  }
  // Captures a copy of the text, since the caller's string may change or be gone before the task
  // runs.
  Queue([task = std::move(task), text] { task(text); });
  return false;
}

void CTaskManager::Queue(Task task) {
  std::lock_guard<std::mutex> hold(lock_);
  normal_.push_back(std::move(task));
}

void CTaskManager::QueueModal(Task task) {
  std::lock_guard<std::mutex> hold(lock_);
  modal_queue_.push(std::move(task));
}

bool CTaskManager::TryBeginModal() {
  std::lock_guard<std::mutex> hold(lock_);
  if (modal_) {
    return false;
  }
  modal_ = true;
  return true;
}

void CTaskManager::EndModal() {
  std::lock_guard<std::mutex> hold(lock_);
  modal_ = false;
}

CTaskManager::Task CTaskManager::WrapForGuiThread(Task task) {
  return [self = shared_from_this(), task = std::move(task)] { self->Post(task); };
}

CTaskManager::StringTask CTaskManager::WrapForGuiThreadWithString(StringTask task) {
  return [self = shared_from_this(), task = std::move(task)](const std::u16string& text) {
    self->PostWithString(task, text);
  };
}

bool CTaskManager::ProcessTasks(int count) {
  while (count > 0) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!modal_ && !modal_queue_.empty()) {
      // Set under the same hold as the test above, so TryBeginModal on another thread cannot claim
      // the flag in between.
      modal_ = true;
      Task task = std::move(modal_queue_.front());
      modal_queue_.pop();
      hold.unlock();
      // Clears the flag however the task ends: a task that throws must not
      // block every later modal task.
      struct EndModalOnExit {
        CTaskManager* manager;
        ~EndModalOnExit() { manager->EndModal(); }
      } end_modal{this};
      task();
      --count;
      continue;
    }
    if (normal_.empty()) {
      return false;
    }
    Task task = std::move(normal_.front());
    normal_.pop_front();
    // The task may call Queue or a nested ProcessTasks, which lock the same non-recursive mutex.
    hold.unlock();
    task();
    --count;
  }
  return true;
}

}  // namespace tarvo::gui

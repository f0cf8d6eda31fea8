#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

namespace tarvo::gui {

// Brings work from any thread to the window thread. Two first-in first-out
// queues: normal tasks, and modal tasks (they open a dialog or message box)
// which start only while no modal window is open. The window thread drains
// them one task at a time from the idle handler and the main window's
// timer. Always made by make_shared and held by shared pointers; every
// wrapper it hands out keeps it alive. Any thread unless a method says
// otherwise.
class CTaskManager : public std::enable_shared_from_this<CTaskManager> {
 public:
  using Task = std::function<void()>;
  using StringTask = std::function<void(const std::u16string&)>;

  CTaskManager() = default;
  // Tasks still queued are destroyed without running.
  virtual ~CTaskManager();
  CTaskManager(const CTaskManager&) = delete;
  CTaskManager& operator=(const CTaskManager&) = delete;

  // True on the window thread.
  bool IsGuiThread() const;
  // On the window thread: runs the task now and returns true. Elsewhere:
  // queues it (normal queue) and returns false.
  bool RunOrQueue(Task task);
  bool RunOrQueueWithString(StringTask task, const std::u16string& text);
  // Always queues, also on the window thread (to run after the current
  // message).
  void Queue(Task task);
  void QueueModal(Task task);
  // Sets the modal flag; false when it was set already (another modal
  // window is open: do not open one).
  bool TryBeginModal();
  void EndModal();
  // Callables that bring the task to the window thread when called from
  // any thread, holding this manager.
  Task WrapForGuiThread(Task task);
  StringTask WrapForGuiThreadWithString(StringTask task);
  void Post(Task task) { RunOrQueue(std::move(task)); }
  void PostWithString(StringTask task, const std::u16string& text) { RunOrQueueWithString(std::move(task), text); }

  // Window thread only. Runs up to `count` tasks: a waiting modal task
  // first when no modal window is open (that pass runs nothing else), else
  // the next normal task. False when it stopped because the normal queue
  // was empty; true once `count` tasks ran (at once for 0 or less). Tasks
  // run outside the lock. A task that throws passes the exception on, and
  // a modal one leaves the modal flag clear.
  bool ProcessTasks(int count);

 private:
  std::deque<Task> normal_;
  std::mutex lock_;  // guards both queues and the modal flag
  bool modal_ = false;
  std::queue<Task> modal_queue_;
};

}  // namespace tarvo::gui

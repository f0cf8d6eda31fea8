#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tarvo::Core {

// The way from a part's own threads to its delegate, usually the session
// that owns the part. A call holds the delegate, and with it the session,
// for as long as it runs, so a session dropped meanwhile goes only once the
// call is done. A stop closes the gate: no call reaches the delegate from
// then on, and the stop waits, with a bound, for the calls under way.
template <typename Delegate>
class DelegateGate {
 public:
  // Neither made nor ended with a lock of the part held: it may hold the
  // last reference to the session.
  class Hold {
   public:
    explicit Hold(DelegateGate& gate) : gate_(gate) {
      std::lock_guard<std::mutex> hold(gate_.lock_);
      delegate_ = gate_.delegate_.lock();
      if (delegate_) gate_.calls_.insert(std::this_thread::get_id());
    }
    ~Hold() {
      if (!delegate_) return;
      std::lock_guard<std::mutex> hold(gate_.lock_);
      gate_.calls_.erase(gate_.calls_.find(std::this_thread::get_id()));
      gate_.calls_done_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return delegate_ != nullptr; }
    Delegate* operator->() const { return delegate_.get(); }

   private:
    DelegateGate& gate_;
    // Released after the count, outside the lock.
    std::shared_ptr<Delegate> delegate_;
  };

  void Open(std::weak_ptr<Delegate> delegate) {
    std::lock_guard<std::mutex> hold(lock_);
    delegate_ = std::move(delegate);
  }

  // For a task posted to the delegate's loop, which must not keep it.
  std::weak_ptr<Delegate> Weak() const {
    std::lock_guard<std::mutex> hold(lock_);
    return delegate_;
  }

  // Returns how many calls on other threads are still under way after
  // `deadline`. This thread's own calls, up its stack, are not waited for:
  // a stop from inside a call, or from the loop a call waits for, would
  // otherwise wait for itself. Giving up is safe, as a call keeps what it
  // reaches.
  size_t Close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    delegate_.reset();
    const std::thread::id own = std::this_thread::get_id();
    const auto others = [this, own] { return calls_.size() - calls_.count(own); };
    calls_done_.wait_until(hold, deadline, [&others] { return others() == 0; });
    return others();
  }

 private:
  // Guards everything below; taken last, after any lock of the part.
  mutable std::mutex lock_;
  std::condition_variable calls_done_;
  std::weak_ptr<Delegate> delegate_;
  std::multiset<std::thread::id> calls_;
};

}  // namespace tarvo::Core

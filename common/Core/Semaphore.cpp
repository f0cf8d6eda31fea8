#include "common/Core/Semaphore.h"

#include <semaphore.h>

#include <cerrno>
#include <ctime>

namespace tarvo::Core {

// The system's semaphore: a post is one atomic increment, and a system call
// only when a thread waits; the woken thread takes its count without a lock
// to contend for. A waiter may destroy it as soon as its wait returns: the
// post touches nothing after its wake-up call.
struct Semaphore::State {
  sem_t semaphore;
};

Semaphore::Semaphore() : state_(std::make_unique<State>()) { sem_init(&state_->semaphore, 0, 0); }

Semaphore::~Semaphore() { sem_destroy(&state_->semaphore); }

void Semaphore::Post() { sem_post(&state_->semaphore); }

void Semaphore::Wait() {
  while (sem_wait(&state_->semaphore) != 0 && errno == EINTR) {
  }
}

bool Semaphore::TimedWait(uint64_t milliseconds) {
  // Measured on the monotonic clock so that a wall-clock jump neither cuts
  // the wait short nor stretches it.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000;
  }
  for (;;) {
    if (sem_clockwait(&state_->semaphore, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace tarvo::Core

/*
 * Lowers the process's file size limit for an object's lifetime, saving the old limit and signal
 * action first so that the destructor can put both back.
 */
#include "testing/FileSizeLimit.h"

#include <stdexcept>

namespace velmora::test {

FileSizeLimit::FileSizeLimit(size_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (getrlimit(RLIMIT_FSIZE, &previous_limit_) != 0 || sigaction(SIGXFSZ, &ignore, &previous_action_) != 0) {
    throw std::runtime_error("the file size limit cannot be set");
  }
  rlimit limited = previous_limit_;
  // Only the soft limit changes, so raising it again needs no privilege.
  limited.rlim_cur = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
    // A constructor that throws gets no destructor call.
    sigaction(SIGXFSZ, &previous_action_, nullptr);
    throw std::runtime_error("the file size limit cannot be set");
  }
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &previous_limit_);
  sigaction(SIGXFSZ, &previous_action_, nullptr);
}

}  // namespace velmora::test

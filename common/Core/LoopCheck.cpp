#include "common/Core/LoopCheck.h"

#include <cstdio>
#include <cstdlib>

#include "common/Core/Logging.h"

namespace tarvo::Core {

void FailLoopCheck(const WorkLoop& loop, const char* function) {
  {
    TARVO_LOGGER(logger);
    logger.Error("%s runs outside its work loop '%s'.", function, loop.ident().c_str());
  }
  // The log may go to a file only; the test that sees the abort reads stderr.
  std::fprintf(stderr, "%s runs outside its work loop '%s'.\n", function, loop.ident().c_str());
  std::abort();
}

}  // namespace tarvo::Core

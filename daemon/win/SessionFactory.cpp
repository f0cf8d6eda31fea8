#include "daemon/win/SessionFactory.h"

#include "common/Core/Logging.h"

namespace tarvo {
namespace {

// Stands until the session subsystem is part of the program: every start
// fails, logged, and the daemon goes on without sessions.
class MissingSessionFactory : public SessionFactory {
 public:
  std::shared_ptr<HostedSession> Create(std::shared_ptr<Settings::User>, LogoutCallback) override {
    TARVO_LOGGER(logger);
    logger.Error("This build has no sessions");
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<SessionFactory> CreateSessionFactory() { return std::make_shared<MissingSessionFactory>(); }

}  // namespace tarvo

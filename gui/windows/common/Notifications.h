#pragma once

#include "gui/windows/common/Command.h"

// The handlers of the service's notifications. Each updates the model or
// queues an event through the service link, then answers "OK" on the
// connection the notification came on. One object per name, made by the
// command manager; they run on the link's loop.
namespace tarvo::control {

#define TARVO_NOTIFICATION_HANDLER(Name)                                                  \
  class Name : public CCommandWithManager {                                               \
   public:                                                                                \
    using CCommandWithManager::CCommandWithManager;                                       \
    void OnNotify(const ConnectionPtr& connection, const Json::Value& message) override; \
  };

TARVO_NOTIFICATION_HANDLER(CNodeInfoCommand)
TARVO_NOTIFICATION_HANDLER(CNotifyListDevsCommand)
TARVO_NOTIFICATION_HANDLER(CNotifyBannerCommand)
TARVO_NOTIFICATION_HANDLER(CRequestLoginCommand)
TARVO_NOTIFICATION_HANDLER(CRequiredSoftwareUpgradeCommand)
TARVO_NOTIFICATION_HANDLER(CServiceStatusCommand)
TARVO_NOTIFICATION_HANDLER(CConnectionStatusCommand)
TARVO_NOTIFICATION_HANDLER(CChatNotifyMessage)
TARVO_NOTIFICATION_HANDLER(CChatNotifyStatus)

#undef TARVO_NOTIFICATION_HANDLER

}  // namespace tarvo::control

/*
 * Marks the user as active and saves the record straight away.
 */
#include "common/Session/Subsystems.h"

#include "common/Core/Settings/User.h"

namespace tarvo::SessionParts {

void RecordActivity(Settings::User& user) {
  user.SetActivity(true);
  user.Save();
}

}  // namespace tarvo::SessionParts

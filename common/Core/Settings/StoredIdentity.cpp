/*
 * Turns the node identity into the text kept in the registry and back through the platform's DPAPI
 * sealing, and passes a text that begins like PEM through as an identity that was stored unsealed.
 */
#include "common/Core/Settings/StoredIdentity.h"

#include "common/Core/Logging.h"
#include "platform/dpapi/SealedText.h"

namespace tarvo::Settings {
namespace {

constexpr char kPemStart[] = "-----BEGIN ";

}  // namespace

bool SealIdentity(const std::string& identity, std::string& stored) {
  std::string reason;
  if (platform::dpapi::SealText(identity, stored, reason)) return true;
  TARVO_LOGGER(logger);
  logger.Error("cannot protect the node identity: %s", reason.c_str());
  return false;
}

bool OpenIdentity(const std::string& stored, std::string& identity) {
  // sizeof counts the terminating zero, hence the minus one. A text shorter than the prefix
  // compares unequal and goes on to UnsealText.
  if (stored.compare(0, sizeof(kPemStart) - 1, kPemStart) == 0) {
    identity = stored;
    return true;
  }
  std::string reason;
  if (platform::dpapi::UnsealText(stored, identity, reason)) return true;
  TARVO_LOGGER(logger);
  logger.Error("cannot open the stored node identity (%zu characters): %s", stored.size(), reason.c_str());
  return false;
}

}  // namespace tarvo::Settings

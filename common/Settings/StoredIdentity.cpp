#include "common/Settings/StoredIdentity.h"

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "platform/dpapi/DataProtection.h"

namespace tarvo::Settings {
namespace {

constexpr char kPemStart[] = "-----BEGIN ";

// The number of bytes a padded Base64 text spells; -1 for a text that is not
// one (the decoder pads its output to the text's length, and the sealed blob
// must be handed over byte-exact).
long DecodedLength(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return -1;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  return static_cast<long>(text.size() / 4 * 3 - padding);
}

}  // namespace

bool SealIdentity(const std::string& identity, std::string& stored) {
  platform::dpapi::Bytes sealed;
  const auto status =
      platform::dpapi::Protect(platform::dpapi::Bytes(identity.begin(), identity.end()), sealed);
  if (status != platform::dpapi::Status::kOk) {
    TARVO_LOGGER(logger);
    logger.Error("cannot protect the node identity: %s", platform::dpapi::StatusText(status));
    return false;
  }
  return Core::Tools::Base64Encode(sealed, stored);
}

bool OpenIdentity(const std::string& stored, std::string& identity) {
  TARVO_LOGGER(logger);
  if (stored.compare(0, sizeof(kPemStart) - 1, kPemStart) == 0) {
    identity = stored;
    return true;
  }
  const long length = DecodedLength(stored);
  Core::Tools::Bytes sealed;
  if (length < 0 || !Core::Tools::Base64Decode(stored, sealed) || sealed.size() < static_cast<size_t>(length)) {
    logger.Error("the stored node identity is not Base64 text (%zu characters)", stored.size());
    return false;
  }
  sealed.resize(static_cast<size_t>(length));
  platform::dpapi::Bytes clear;
  const auto status = platform::dpapi::Unprotect(sealed, clear);
  if (status != platform::dpapi::Status::kOk) {
    logger.Error("cannot open the stored node identity: %s", platform::dpapi::StatusText(status));
    return false;
  }
  identity.assign(clear.begin(), clear.end());
  return true;
}

}  // namespace tarvo::Settings

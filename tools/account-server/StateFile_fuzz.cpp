// The account server's state file, read at its start. A state it accepts
// must be written back the same after a second read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Core/JsonText/JsonText.h"
#include "tools/account-server/AccountModel.h"
#include "tools/account-server/StateFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace server = tarvo::AccountServer;
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value state;
  if (tarvo::Core::JsonText::Read(text, text + size, state) != tarvo::Core::JsonText::ReadResult::kRead) return 0;
  server::AccountModel model;
  std::string error;
  if (!server::StateFromJson(state, model, error)) return 0;
  const Json::Value written = server::StateToJson(model, server::StateView::kComplete);
  server::AccountModel again;
  if (!server::StateFromJson(written, again, error)) std::abort();
  if (server::StateToJson(again, server::StateView::kComplete) != written) std::abort();
  return 0;
}

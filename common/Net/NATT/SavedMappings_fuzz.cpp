// The port mappings saved in the user's record, as the port mapper restores
// them when a session registers with it: the input is the saved text. The
// mapper knows no gateway, so no worker runs and nothing is asked of the
// network; the client is removed again, so that each input starts afresh.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Net/NATT/PortMapper.h"
#include "testing/ManualClock.h"

namespace {

// The port of the saved records of the seed corpus.
constexpr uint16_t kListenPort = 7000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvo::Net::NATT::PortMapper;
  static PortMapper* mapper = PortMapper::Create(std::make_shared<velmora::test::ManualClock>()).release();
  const std::string saved(reinterpret_cast<const char*>(data), size);
  mapper->RemoveClient(mapper->AddClient(kListenPort, saved, [](const auto&...) {}));
  return 0;
}

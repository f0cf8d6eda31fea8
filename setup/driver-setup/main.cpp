// rigwell: installs, updates and removes the USB stub, the virtual hub and
// the hub filter drivers, and keeps the list of the programs that use them.
//
//   rigwell_<token> [/U] [/F]

#include <string>
#include <vector>

#include "platform/text/Unicode.h"
#include "setup/common/Paths.h"
#include "setup/driver-setup/CommandLine.h"
#include "setup/driver-setup/DriverSetup.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::text::Utf8ToUtf16(argv[i]));
  std::u16string file_name;
  setup::GetModuleFileNameOnly(file_name);
  return rigwell::Run(rigwell::ParseCommandLine(arguments), file_name);
}

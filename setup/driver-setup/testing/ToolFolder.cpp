/*
 * Lays out a temporary product folder from the built tool's surroundings and runs copies of the
 * tool in it. The constructor fills the folder with what the tool reads; later calls may replace
 * the filter file between runs.
 */
#include "setup/driver-setup/testing/ToolFolder.h"

#include <filesystem>

#include "platform/resources/FileVersion.h"

namespace rigwell::testing {

namespace fs = std::filesystem;

ToolFolder::ToolFolder(const std::string& tool, const std::string& filter_version, const std::string& hub_image)
    : tool_(tool) {
  const fs::path built = fs::path(tool).parent_path();
  for (const char* package : {"UsbStub.inf", "ndrk.inf"}) {
    fs::copy_file(built / package, folder_ / package, fs::copy_options::overwrite_existing);
  }
  if (hub_image.empty()) {
    // The literal is split after \x7f because a hex escape takes in each hex digit that follows,
    // and the E of ELF is one.
    folder_.Write("nodrak.sys", "\x7f" "ELF made-up virtual hub");
  } else {
    fs::copy_file(hub_image, folder_ / "nodrak.sys", fs::copy_options::overwrite_existing);
  }
  SetFilterVersion(filter_version);
}

void ToolFolder::SetFilterVersion(const std::string& version) {
  folder_.Write("kesmet.sys", "\x7f" "ELF made-up hub filter " + platform::resources::FileVersionRecord(version));
}

void ToolFolder::SetFilterImage(const std::string& image) {
  fs::copy_file(image, folder_ / "kesmet.sys", fs::copy_options::overwrite_existing);
}

platform::registry::test_support::ToolRun ToolFolder::Run(const std::string& name,
                                                         const std::vector<std::string>& arguments) {
  const std::string file = folder_ / name;
  // The tool is copied once per name; a second run under that name uses the same copy.
  if (!fs::exists(file)) fs::copy_file(tool_, file);
  return platform::registry::test_support::RunProgram(file, arguments);
}

}  // namespace rigwell::testing

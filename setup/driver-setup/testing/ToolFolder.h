#pragma once

// A product's folder as its installer leaves it for the setup tool: the
// tool under a name with the product's client token, the two INF files
// built beside it, the virtual hub's image and the hub filter's file.

#include <string>
#include <vector>

#include "platform/registry/RegistryTesting.h"
#include "testing/TempFolder.h"

namespace rigwell::testing {

class ToolFolder {
 public:
  // `tool` is the built rigwell; `hub_image` the file shipped as nodrak.sys
  // (a made-up one when empty); kesmet.sys carries `filter_version`.
  ToolFolder(const std::string& tool, const std::string& filter_version, const std::string& hub_image = "");

  // Runs the tool named "rigwell_<token>" (or `name` as it is, when it has
  // no '_' or ends in one) in the current machine root.
  platform::registry::test_support::ToolRun Run(const std::string& name, const std::vector<std::string>& arguments);
  // Replaces kesmet.sys beside the tool: a made-up one of `version`, or
  // the built image.
  void SetFilterVersion(const std::string& version);
  void SetFilterImage(const std::string& image);
  const std::string& path() const { return folder_.path(); }

 private:
  std::string tool_;
  velmora::test::TempFolder folder_{"velmora-product"};
};

}  // namespace rigwell::testing

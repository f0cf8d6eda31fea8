#pragma once

#include <filesystem>
#include <string>

#include "platform/ui/canvas/Image.h"

namespace gui_app_testing {

// Keeps a screenshot in the build folder ("screenshots/<name>.png" beside
// the test program's working folder) for a person to look at; its path.
inline std::filesystem::path KeepScreenshot(const platform::ui::Image& image, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / (name + ".png");
  image.SavePng(path);
  return path;
}

}  // namespace gui_app_testing

#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ui/canvas/Color.h"
#include "platform/ui/canvas/Geometry.h"
#include "platform/ui/canvas/Image.h"

// Colour probes for tests that draw to a picture.
namespace platform::ui::testing {

// The smallest rectangle holding every pixel whose colour differs from
// `background`; nothing when every pixel is background.
std::optional<Rect> InkBounds(const Image& image, ColorRef background);

// True when each channel is within `tolerance` of the expected colour and
// the pixel is opaque.
bool Near(const Pixel& pixel, ColorRef expected, int tolerance);

// Saves the picture as "<test name>-<label>.png" in the test's temporary
// folder, for a person to look at when a probe fails; returns the path.
std::filesystem::path SaveForInspection(const Image& image, const std::string& label);

}  // namespace platform::ui::testing

// Draws the client's picture set at build time: every image id at 100 %
// and at 200 %, each at its size, as "<resource id>.png" in the output
// folder, from the designs of PictureDesigns.cpp and the symbols' SVG files.
//
//   velmora-gui-pictures OUTPUT OWN-SVG-FOLDER ADWAITA-FOLDER
//   velmora-gui-pictures --list   (the README's table of the pictures)
//   velmora-gui-pictures --sheet SHEET.png PICTURES  (all drawn pictures on
//   one page, each id at 100 % and 200 %, for a person to look at)
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "gui/windows/images/ImageCache.h"
#include "gui/windows/images/PictureDesigns.h"

namespace {

using pictures::Design;
using pictures::Layer;

// Pictures drawn at another size than their table record's (at 100 %): the
// table keeps the size that a missing picture's stand-in takes.
struct OwnSize {
  unsigned id;
  int width, height;
};
constexpr OwnSize kOwnSizes[] = {{1125, 24, 24}};

void PictureSize(const SImageResource& record, int& width, int& height) {
  width = record.width;
  height = record.height;
  for (const OwnSize& own : kOwnSizes) {
    if (own.id == record.id) {
      width = own.width * record.percent / 100;
      height = own.height * record.percent / 100;
    }
  }
}

// The symbols' SVG files, each read once.
class Symbols {
 public:
  Symbols(std::filesystem::path own, std::filesystem::path adwaita) : own_(std::move(own)), adwaita_(std::move(adwaita)) {}
  ~Symbols() {
    for (auto& [name, handle] : handles_) g_object_unref(handle);
  }
  Symbols(const Symbols&) = delete;
  Symbols& operator=(const Symbols&) = delete;

  // The symbol of a layer's source, or null (with a message) when its file
  // does not load.
  RsvgHandle* Find(const std::string& source) {
    if (auto found = handles_.find(source); found != handles_.end()) return found->second;
    const auto colon = source.find(':');
    const std::filesystem::path file =
        (source.compare(0, colon, "adwaita") == 0 ? adwaita_ : own_) / (source.substr(colon + 1) + ".svg");
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(file.c_str(), &error);
    if (!handle) {
      std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return nullptr;
    }
    handles_[source] = handle;
    return handle;
  }

 private:
  std::filesystem::path own_, adwaita_;
  std::map<std::string, RsvgHandle*> handles_;
};

void SetColour(cairo_t* cr, std::uint32_t rgba) {
  const double alpha = (rgba & 0xFF) / 255.0;
  if (alpha == 0) {
    // A cut: what the shape covers becomes transparent.
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    return;
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr, (rgba >> 24) / 255.0, ((rgba >> 16) & 0xFF) / 255.0, ((rgba >> 8) & 0xFF) / 255.0, alpha);
}

struct Area {
  double x, y, width, height;
  double Shorter() const { return std::min(width, height); }
};

// A square area of the shorter side, centred in `area`.
Area CentredSquare(const Area& area) {
  const double side = area.Shorter();
  return {area.x + (area.width - side) / 2, area.y + (area.height - side) / 2, side, side};
}

void RoundedRectangle(cairo_t* cr, const Area& area, double radius) {
  radius = std::min(radius, area.Shorter() / 2);
  const double right = area.x + area.width, bottom = area.y + area.height;
  cairo_new_sub_path(cr);
  cairo_arc(cr, right - radius, area.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, right - radius, bottom - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, area.x + radius, bottom - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, area.x + radius, area.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Strokes a ring or frame of the layer's line width inside `area`.
void StrokeInside(cairo_t* cr, const Layer& layer, const Area& area, bool round) {
  const double line = std::max(1.0, std::round(layer.line * area.Shorter()));
  const Area inner = {area.x + line / 2, area.y + line / 2, area.width - line, area.height - line};
  if (round) {
    cairo_arc(cr, inner.x + inner.width / 2, inner.y + inner.height / 2, inner.Shorter() / 2, 0, 2 * M_PI);
  } else {
    RoundedRectangle(cr, inner, layer.radius * inner.Shorter());
  }
  cairo_set_line_width(cr, line);
  if (layer.dashed) {
    // Dashes about as long as the line is wide, a whole number of them
    // around a ring, so it closes evenly.
    const double length = round ? M_PI * inner.Shorter() : 2 * (inner.width + inner.height);
    const double count = std::max(4.0, std::round(length / (2.4 * line)));
    const double dash = length / count / 2;
    cairo_set_dash(cr, &dash, 1, 0);
  }
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
}

bool PaintSymbol(cairo_t* cr, const Layer& layer, const Area& area, Symbols& symbols) {
  RsvgHandle* handle = symbols.Find(layer.source);
  if (!handle) return false;
  double width = 16, height = 16;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width <= 0 || height <= 0) {
    width = height = 16;
  }
  // Fitted into the area, keeping its proportions; on whole pixels, so its
  // edges stay sharp.
  const double scale = std::min(area.width / width, area.height / height);
  const double drawn_width = std::round(width * scale), drawn_height = std::round(height * scale);
  const RsvgRectangle viewport = {std::round(area.x + (area.width - drawn_width) / 2),
                                  std::round(area.y + (area.height - drawn_height) / 2), drawn_width, drawn_height};
  // The group takes the context's operator: the symbol itself is drawn
  // over, only the finished shape cuts or covers.
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_push_group(cr);
  if (layer.quarter_turns % 4 != 0) {
    cairo_translate(cr, viewport.x + viewport.width / 2, viewport.y + viewport.height / 2);
    cairo_rotate(cr, layer.quarter_turns * M_PI / 2);
    cairo_translate(cr, -(viewport.x + viewport.width / 2), -(viewport.y + viewport.height / 2));
  }
  GError* error = nullptr;
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (error) g_error_free(error);
  cairo_pattern_t* shape = cairo_pop_group(cr);
  if (drawn) {
    // The symbol's own colours give way to the layer's: only its alpha counts.
    SetColour(cr, layer.rgba);
    cairo_mask(cr, shape);
  }
  cairo_pattern_destroy(shape);
  return drawn;
}

bool PaintLayer(cairo_t* cr, const Layer& layer, int width, int height, Symbols& symbols) {
  const Area area = {layer.box.left * width, layer.box.top * height, (layer.box.right - layer.box.left) * width,
                     (layer.box.bottom - layer.box.top) * height};
  cairo_save(cr);
  SetColour(cr, layer.rgba);
  bool painted = true;
  switch (layer.kind) {
    case Layer::Kind::kDisc: {
      const Area square = CentredSquare(area);
      cairo_arc(cr, square.x + square.width / 2, square.y + square.height / 2, square.width / 2, 0, 2 * M_PI);
      cairo_fill(cr);
      break;
    }
    case Layer::Kind::kSquare:
      RoundedRectangle(cr, area, layer.radius * area.Shorter());
      cairo_fill(cr);
      break;
    case Layer::Kind::kRing:
      StrokeInside(cr, layer, CentredSquare(area), true);
      break;
    case Layer::Kind::kFrame:
      StrokeInside(cr, layer, area, false);
      break;
    case Layer::Kind::kSymbol:
      painted = PaintSymbol(cr, layer, area, symbols);
      break;
  }
  cairo_restore(cr);
  return painted;
}

bool Draw(const Design& design, const SImageResource& record, const std::filesystem::path& folder, Symbols& symbols) {
  int width = 0, height = 0;
  PictureSize(record, width, height);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  bool painted = true;
  for (const Layer& layer : design.layers) painted = PaintLayer(cr, layer, width, height, symbols) && painted;
  cairo_destroy(cr);
  const std::string path = (folder / (std::to_string(record.resource) + ".png")).string();
  const bool written = painted && cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

const Design* DesignOf(unsigned id) {
  for (const Design& design : pictures::Designs()) {
    if (design.id == id) return &design;
  }
  return nullptr;
}

// The README's table: each id, what it shows, where its symbols come from.
void PrintList() {
  std::printf("| id | what it shows | from |\n|---|---|---|\n");
  for (const Design& design : pictures::Designs()) {
    std::printf("| %u | %s | %s |\n", design.id, design.shows.c_str(), pictures::SourcesOf(design).c_str());
  }
}

// One page with every picture of the folder: each id's 100 % and 200 %
// pictures side by side on a mid-grey ground (white and dark symbols both
// show), larger ones scaled down to their cell.
int PrintSheet(const std::filesystem::path& sheet, const std::filesystem::path& folder) {
  constexpr int kColumns = 8, kCellWidth = 170, kCellHeight = 118, kLabel = 16;
  const int rows = (static_cast<int>(pictures::Designs().size()) + kColumns - 1) / kColumns;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kColumns * kCellWidth, rows * kCellHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 11);
  int index = 0;
  bool complete = true;
  for (const Design& design : pictures::Designs()) {
    const double x = index % kColumns * kCellWidth, y = index / kColumns * kCellHeight;
    ++index;
    cairo_set_source_rgb(cr, 0.72, 0.76, 0.8);
    cairo_rectangle(cr, x + 2, y + kLabel, kCellWidth - 4, kCellHeight - kLabel - 2);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, x + 4, y + 12);
    cairo_show_text(cr, std::to_string(design.id).c_str());
    const unsigned resource = 600 + 2 * (design.id - 1000);
    const double boxes[2][2] = {{x + 6, 56}, {x + 70, 94}};
    for (int scale = 0; scale < 2; ++scale) {
      const std::string path = (folder / (std::to_string(resource + scale) + ".png")).string();
      cairo_surface_t* picture = cairo_image_surface_create_from_png(path.c_str());
      if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
        complete = false;
        cairo_surface_destroy(picture);
        continue;
      }
      const double width = cairo_image_surface_get_width(picture), height = cairo_image_surface_get_height(picture);
      const double box = boxes[scale][1];
      const double fit = std::min({1.0, box / width, box / height});
      cairo_save(cr);
      cairo_translate(cr, std::round(boxes[scale][0]), std::round(y + kLabel + 4));
      cairo_scale(cr, fit, fit);
      cairo_set_source_surface(cr, picture, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(picture);
    }
  }
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, sheet.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written && complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    PrintList();
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--sheet") return PrintSheet(argv[2], argv[3]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OUTPUT OWN-SVG-FOLDER ADWAITA-FOLDER | --list | --sheet SHEET.png PICTURES\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  Symbols symbols(argv[2], argv[3]);
  for (const SImageResource& record : ImageTable()) {
    const Design* design = DesignOf(record.id);
    if (!design) {
      std::fprintf(stderr, "image %u has no design\n", record.id);
      return 1;
    }
    if (!Draw(*design, record, folder, symbols)) {
      std::fprintf(stderr, "cannot draw picture %u (image %u) into %s\n", record.resource, record.id, folder.c_str());
      return 1;
    }
  }
  return 0;
}

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How each of the client's pictures is drawn: layers of plain shapes and
// symbols, painted in order onto a transparent picture. Symbols are SVG
// files, from the Adwaita icon theme or our own (svg/ beside this file),
// painted in one colour through their alpha.
namespace pictures {

// A part of the picture in shares of its width and height; shares beyond
// 0 and 1 reach outside (a disc of a bubble corner).
struct Box {
  double left = 0, top = 0, right = 1, bottom = 1;
};

struct Layer {
  enum class Kind { kDisc, kSquare, kRing, kFrame, kSymbol };
  Kind kind = Kind::kSquare;
  // 0xRRGGBBAA. Alpha 0 cuts the shape out of the layers below.
  std::uint32_t rgba = 0;
  Box box;
  // Squares and frames: the corner radius; rings and frames: the line
  // width; both as shares of the box's shorter side.
  double radius = 0;
  double line = 0;
  bool dashed = false;
  // Symbols: "adwaita:<folder>/<name>" or "own:<name>", and quarter turns
  // clockwise.
  std::string source;
  int quarter_turns = 0;
};

struct Design {
  unsigned id;
  std::string shows;  // what a person sees in it
  std::vector<Layer> layers;
};

// Every image id from 1000 to 1157, in order.
const std::vector<Design>& Designs();

// "Adwaita icon theme: ui/pan-down-symbolic, ..." or "ours: ...": where
// the picture's symbols come from.
std::string SourcesOf(const Design& design);

}  // namespace pictures

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/canvas/Color.h"
#include "platform/ui/canvas/Font.h"
#include "platform/ui/canvas/Geometry.h"

typedef struct _PangoLayout PangoLayout;

namespace platform::ui {

// A piece of text with one look.
struct TextRun {
  std::u16string text;
  bool underline = false;
  std::optional<ColorRef> color;
  int link = -1;  // the anchor around it, an index into RichTextDocument::links; -1 for none
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

struct RichTextDocument {
  std::vector<TextRun> runs;
  // The reference of every anchor, once each in the order they open: runs
  // name them by index, so a long reference is never copied per run.
  std::vector<std::u16string> links;
  bool centred = false;
};

// Reads the small markup subset the client writes: <u>, <a href="...">,
// <center>, <font color="#RRGGBB">, <br>, and the entities &nbsp; &amp;
// &lt; &gt; &quot;. Unknown tags are dropped, their text kept; runs of
// white space count as one space, as in HTML; a non-breaking space stays.
// Linear in the markup's length whatever it holds: each character is looked
// at a bounded number of times.
RichTextDocument ParseMarkup(std::u16string_view markup);

// Styled runs laid out by pango in a width, wrapping at spaces (never at a
// non-breaking space), with the positions of links. Window thread only.
class RichText {
 public:
  RichText(const RichTextDocument& document, const FontSpec& font, int width, ColorRef text_color);
  ~RichText();
  RichText(const RichText&) = delete;
  RichText& operator=(const RichText&) = delete;

  Size GetSize() const;
  // The link reference under the point (relative to the text's top-left),
  // empty when none.
  std::u16string LinkAt(Point point) const;
  // The rectangles a link covers, one per line it spans.
  std::vector<Rect> LinkRects(std::u16string_view link) const;

  PangoLayout* layout() const { return layout_; }

 private:
  struct LinkRange {
    int start;  // byte offsets in the layout's UTF-8 text
    int end;
    int link;   // index into links_
  };
  PangoLayout* layout_;
  std::vector<std::u16string> links_;
  std::vector<LinkRange> ranges_;  // in the order of the text, not overlapping
};

}  // namespace platform::ui

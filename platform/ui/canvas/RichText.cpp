/*
 * Turns markup into styled runs and lays them out with pango for sizing, drawing and link lookup.
 * The parser walks the text once, keeps the open tags as style state and gives each character the
 * style in force. The RichText constructor joins the runs into one layout and notes every
 * non-empty linked run as a byte range. LinkAt and LinkRects match pango's indices against these
 * ranges, so offsets must count UTF-8 bytes, not UTF-16 units.
 */
#include "platform/ui/canvas/RichText.h"

#include <algorithm>
#include <iterator>

#include "platform/text/Unicode.h"
#include "platform/ui/canvas/PangoText.h"

namespace platform::ui {

namespace {

constexpr char16_t kNoBreakSpace = 0x00A0;
// "nbsp" and "quot": an entity's name is never longer, so its ";" is looked
// for only that far.
constexpr size_t kLongestEntityName = 4;

// What the open tags add up to at the current place. Underline is a depth, while colours and links
// are stacks whose last entry applies, so closing an inner tag brings the outer look back.
struct Style {
  int underline = 0;
  std::vector<ColorRef> colors;
  std::vector<int> links;  // indices into the document's links
};

// Takes the first place where the name occurs, skips spaces and equals signs, and returns what
// follows up to the matching quote, or up to the next space when unquoted. Without a closing quote
// the value runs to the end of the tag; an absent name gives an empty string.
std::u16string AttributeValue(std::u16string_view tag, std::u16string_view name) {
  const size_t at = tag.find(name);
  if (at == std::u16string_view::npos) {
    return {};
  }
  size_t start = at + name.size();
  while (start < tag.size() && (tag[start] == u' ' || tag[start] == u'=')) ++start;
  if (start < tag.size() && (tag[start] == u'"' || tag[start] == u'\'')) {
    const char16_t quote = tag[start++];
    const size_t end = tag.find(quote, start);
    return std::u16string(tag.substr(start, end == std::u16string_view::npos ? tag.size() - start : end - start));
  }
  size_t end = start;
  while (end < tag.size() && tag[end] != u' ') ++end;
  return std::u16string(tag.substr(start, end - start));
}

// Accepts exactly "#" and six hex digits of either case. "#FF8000" builds up 0xFF8000, which
// splits into 255, 128 and 0; six digits fill 24 bits, so the sum cannot overflow.
std::optional<ColorRef> ParseColor(std::u16string_view value) {
  if (value.size() != 7 || value[0] != u'#') {
    return std::nullopt;
  }
  unsigned rgb = 0;
  for (char16_t c : value.substr(1)) {
    int digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return std::nullopt;
    rgb = rgb * 16 + digit;
  }
  return MakeRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Changes ASCII letters only, so the length stays the same.
std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return out;
}

// Good for one Parse call, which moves the finished document out.
class Parser {
 public:
  RichTextDocument Parse(std::u16string_view markup) {
    size_t i = 0;
    while (i < markup.size()) {
      const char16_t c = markup[i];
      if (c == u'<') {
        const size_t end = markup.find(u'>', i);
        if (end == std::u16string_view::npos) break;  // an unfinished tag is dropped
        Tag(markup.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == u'&') {
        // The cut text ends just where the longest entity can: "&quot;" is six units, i + 2 + 4 =
        // i + 6. Searching further would make each "&" scan the rest of the markup.
        const size_t end = markup.substr(0, i + 2 + kLongestEntityName).find(u';', i);
        const std::u16string entity = end == std::u16string_view::npos ? u"" : Lower(markup.substr(i + 1, end - i - 1));
        // Zero stands for no known entity.
        const char16_t decoded = entity == u"nbsp" ? kNoBreakSpace
                                 : entity == u"amp" ? u'&'
                                 : entity == u"lt"  ? u'<'
                                 : entity == u"gt"  ? u'>'
                                 : entity == u"quot" ? u'"'
                                                     : 0;
        if (decoded) {
          Append(decoded);
          i = end + 1;
        } else {
          // Steps over the "&" alone, so the characters after it are read as ordinary text.
          Append(u'&');
          ++i;
        }
      } else if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
        if (!last_was_space_) Append(u' ');
        last_was_space_ = true;
        ++i;
        // Skips the reset at the end of the loop, so the next white-space character still finds
        // the flag set and is dropped.
        continue;
      } else {
        Append(c);
        ++i;
      }
      last_was_space_ = false;
    }
    return std::move(document_);
  }

 private:
  void Tag(std::u16string_view raw) {
    const std::u16string tag = Lower(raw);
    const bool closing = !tag.empty() && tag[0] == u'/';
    // The name ends at the first space. A closing tag drops its slash, so the count is one less:
    // "/u x" has its space at 2 and yields one character.
    const std::u16string name = tag.substr(closing ? 1 : 0, tag.find(u' ') == std::u16string::npos
                                                                ? std::u16string::npos
                                                                : tag.find(u' ') - (closing ? 1 : 0));
    if (name == u"u") {
      // A stray closing tag leaves the depth at zero; below zero, the next opening tag would have
      // no effect.
      style_.underline += closing ? (style_.underline > 0 ? -1 : 0) : 1;
    } else if (name == u"a") {
      if (closing) {
        if (!style_.links.empty()) style_.links.pop_back();
      } else {
        // Taken before the push, so it is the index of the entry added next.
        style_.links.push_back(static_cast<int>(document_.links.size()));
        // Read from the raw tag, because lower-casing would change the reference.
        document_.links.push_back(AttributeValue(raw, u"href"));
      }
    } else if (name == u"font") {
      if (closing) {
        if (!style_.colors.empty()) style_.colors.pop_back();
      } else if (auto color = ParseColor(AttributeValue(Lower(raw), u"color"))) {
        style_.colors.push_back(*color);
      }
    } else if (name == u"center") {
      // One flag for the whole document, since the layout has a single alignment.
      document_.centred = true;
    } else if (name == u"br" || name == u"br/") {
      Append(u'\n');
    }
  }

  // Starts a run only when the look differs from the last run's, so tags without effect do not
  // split the text. Links are compared by index: two adjacent anchors stay separate runs even with
  // equal references.
  void Append(char16_t c) {
    const bool underline = style_.underline > 0;
    const std::optional<ColorRef> color =
        style_.colors.empty() ? std::nullopt : std::optional<ColorRef>(style_.colors.back());
    const int link = style_.links.empty() ? -1 : style_.links.back();
    auto& runs = document_.runs;
    if (runs.empty() || runs.back().underline != underline || runs.back().color != color || runs.back().link != link) {
      runs.push_back(TextRun{{}, underline, color, link});
    }
    runs.back().text.push_back(c);
  }

  RichTextDocument document_;
  Style style_;
  bool last_was_space_ = false;
};

}  // namespace

RichTextDocument ParseMarkup(std::u16string_view markup) { return Parser().Parse(markup); }

RichText::RichText(const RichTextDocument& document, const FontSpec& font, int width, ColorRef text_color)
    : links_(document.links) {
  pango_text::ContextPtr context = pango_text::NewMeasuringContext();
  std::u16string all;
  for (const TextRun& run : document.runs) all += run.text;
  pango_text::LayoutPtr layout = pango_text::NewLineLayout(context.get(), all, font);
  // NewLineLayout turned this on; with it, the newline from a <br> would not break the line.
  pango_layout_set_single_paragraph_mode(layout.get(), FALSE);
  // Pango reads a width of -1 as no wrapping at all, so small and negative widths are raised to
  // one pixel.
  pango_layout_set_width(layout.get(), std::max(width, 1) * PANGO_SCALE);
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
  pango_layout_set_alignment(layout.get(), document.centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  PangoAttrList* attributes = pango_attr_list_new();
  auto color_attribute = [](ColorRef color) {
    // Pango's channels have 16 bits; 257 maps 255 to exactly 65535.
    return pango_attr_foreground_new(RedOf(color) * 257, GreenOf(color) * 257, BlueOf(color) * 257);
  };
  PangoAttribute* base = color_attribute(text_color);
  // Covers the whole text and goes in before the run colours, so that a run's own colour, added
  // later, wins over it.
  pango_attr_list_insert(attributes, base);
  int offset = 0;
  for (const TextRun& run : document.runs) {
    // Counted in UTF-8 bytes, as pango's indices are. "No connection. " takes 15 bytes and
    // "Try&nbsp;again" 10, the no-break space being two of them, so that link gets the range 15 to
    // 25.
    const int length = static_cast<int>(platform::text::Utf16ToUtf8(run.text).size());
    auto add = [&](PangoAttribute* attribute) {
      attribute->start_index = offset;
      attribute->end_index = offset + length;
      pango_attr_list_insert(attributes, attribute);
    };
    // The font's underline is applied again here because setting the new list replaces the one
    // from NewLineLayout.
    if (run.underline || font.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (run.color) add(color_attribute(*run.color));
    // Leaving out empty runs and adding in text order keeps the ranges sorted and apart, which the
    // search in LinkAt relies on.
    if (run.link >= 0 && length > 0) ranges_.push_back({offset, offset + length, run.link});
    offset += length;
  }
  pango_layout_set_attributes(layout.get(), attributes);
  pango_attr_list_unref(attributes);
  // From here the destructor releases the layout, which holds its own reference to the context.
  layout_ = layout.release();
}

RichText::~RichText() { g_object_unref(layout_); }

Size RichText::GetSize() const {
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout_, nullptr, &logical);
  // Measures from the layout's origin, not from the first glyph. Centred text 100 wide in a width
  // of 400 starts at 150, so the size is 250 wide.
  return {logical.x + logical.width, logical.y + logical.height};
}

std::u16string RichText::LinkAt(Point point) const {
  int index = 0;
  int trailing = 0;
  // Pango returns false for a point outside the text, though it still sets the index to the
  // nearest place.
  if (!pango_layout_xy_to_index(layout_, point.x * PANGO_SCALE, point.y * PANGO_SCALE, &index, &trailing)) {
    return {};
  }
  // The last range that starts at or before the index.
  const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), index,
                                      [](int at, const LinkRange& range) { return at < range.start; });
  // The end is exclusive: in a range of 15 to 25, index 24 hits and 25 does not.
  if (after == ranges_.begin() || index >= std::prev(after)->end) return {};
  return links_[static_cast<size_t>(std::prev(after)->link)];
}

std::vector<Rect> RichText::LinkRects(std::u16string_view link) const {
  std::vector<bool> wanted(links_.size());
  // Several anchors may share a reference, so all of them are marked. Comparing here once per link
  // spares a string comparison per cluster.
  for (size_t index = 0; index < links_.size(); ++index) wanted[index] = links_[index] == link;
  // One walk over the clusters, with the ranges (in text order) beside it.
  std::vector<Rect> rects;
  auto range = ranges_.begin();
  PangoLayoutIter* iter = pango_layout_get_iter(layout_);
  do {
    const int index = pango_layout_iter_get_index(iter);
    while (range != ranges_.end() && range->end <= index) ++range;
    if (range == ranges_.end()) break;
    // In a do-while loop, continue still evaluates the condition, so the iterator moves on.
    if (index < range->start || !wanted[static_cast<size_t>(range->link)]) continue;
    PangoRectangle logical;
    pango_layout_iter_get_cluster_extents(iter, nullptr, &logical);
    // Rounds outwards to whole pixels, so the rectangle covers the entire cluster.
    pango_extents_to_pixels(&logical, nullptr);
    const Rect cluster{logical.x, logical.y, logical.x + logical.width, logical.y + logical.height};
    // Clusters with an equal top count as one line and widen its rectangle; a new top starts the
    // next rectangle.
    if (!rects.empty() && rects.back().top == cluster.top) {
      rects.back().left = std::min(rects.back().left, cluster.left);
      rects.back().right = std::max(rects.back().right, cluster.right);
    } else {
      rects.push_back(cluster);
    }
  } while (pango_layout_iter_next_cluster(iter));
  pango_layout_iter_free(iter);
  return rects;
}

}  // namespace platform::ui

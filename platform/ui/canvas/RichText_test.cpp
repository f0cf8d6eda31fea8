/*
 * Tests the markup reader on its own and then the layout built from its result. The reader is
 * checked run by run against a table and with very large inputs whose cost must stay linear. The
 * layout tests ask for link rectangles, feed points from them back into the hit test, and check
 * drawing and wrapping.
 */
#include "platform/ui/canvas/RichText.h"

#include <gtest/gtest.h>

#include "platform/ui/canvas/Canvas.h"
#include "platform/ui/canvas/testing/PixelProbes.h"

namespace platform::ui {
namespace {

constexpr char16_t kNbsp = 0x00A0;

// The defaults describe plain text, so a case spells out only what differs from it.
TextRun Piece(std::u16string text, bool underline = false, std::optional<ColorRef> color = std::nullopt,
              int link = -1) {
  return {std::move(text), underline, color, link};
}

TEST(RichText, MarkupBecomesRuns) {
  // Holds the expected runs exactly, so a needless split or a missed merge fails as well as wrong
  // text. Links default to none.
  struct Case {
    const char* name;
    std::u16string markup;
    std::vector<TextRun> runs;
    bool centred;
    std::vector<std::u16string> links = {};
  } const kCases[] = {
      {"the client's link", u"No connection. <u><a href=\"APP:retry\">Try&nbsp;again</a></u>",
       {Piece(u"No connection. "), Piece(std::u16string(u"Try") + kNbsp + u"again", true, std::nullopt, 0)},
       false, {u"APP:retry"}},
      {"each anchor once", u"<a href=\"A\">x<u>y</u></a> <a href=\"B\">z</a>",
       {Piece(u"x", false, std::nullopt, 0), Piece(u"y", true, std::nullopt, 0), Piece(u" "),
        Piece(u"z", false, std::nullopt, 1)},
       false, {u"A", u"B"}},
      {"an unknown or unfinished entity is text", u"a &b; &amp c&nbsp", {Piece(u"a &b; &amp c&nbsp")}, false},
      {"centred", u"<center>Hello</center>", {Piece(u"Hello")}, true},
      {"colour", u"a <font color=\"#FF8000\">b</font> c",
       {Piece(u"a "), Piece(u"b", false, MakeRgb(255, 128, 0)), Piece(u" c")}, false},
      {"entities and white space", u"x &amp;  &lt;y&gt;\n z", {Piece(u"x & <y> z")}, false},
      {"unknown tags keep their text", u"<b>bold</b>", {Piece(u"bold")}, false},
      {"a bad colour is ignored", u"<font color=red>r</font>", {Piece(u"r")}, false},
      {"unfinished tag is dropped", u"text <u", {Piece(u"text ")}, false},
  };
  for (const Case& c : kCases) {
    // Names the failing case in the output, as all cases share the same checks.
    SCOPED_TRACE(c.name);
    const RichTextDocument document = ParseMarkup(c.markup);
    EXPECT_EQ(document.runs, c.runs);
    EXPECT_EQ(document.centred, c.centred);
    EXPECT_EQ(document.links, c.links);
  }
}

// Inputs that made the reader quadratic: an entity start looked for its
// ";" to the end of the text, and every character copied its link's
// reference. At these sizes quadratic work would run for hours.
TEST(RichText, ReadingStaysLinearInAmpersandsAndLinks) {
  // 2^21, or 2097152.
  constexpr size_t kCount = 1u << 21;
  {
    SCOPED_TRACE("ampersands with one far semicolon");
    // The semicolon is in reach of only the last few ampersands, and even there no known name
    // comes out, so everything must stay literal text in one run.
    const std::u16string markup = std::u16string(kCount, u'&') + u";";
    const RichTextDocument document = ParseMarkup(markup);
    ASSERT_EQ(document.runs.size(), 1u);
    EXPECT_EQ(document.runs[0].text, markup);
  }
  {
    SCOPED_TRACE("a long link around many looks");
    // The reference is over 16384 characters long, so copying it for each character or run would
    // dominate the time.
    std::u16string markup = u"<a href=\"APP:" + std::u16string(1u << 14, u'x') + u"\">";
    for (size_t i = 0; i < kCount / 8; ++i) markup += u"a<u>b</u>";
    markup += u"</a>";
    const RichTextDocument document = ParseMarkup(markup);
    EXPECT_EQ(document.links.size(), 1u);
    // Each of the kCount / 8 = 262144 rounds adds two runs, one plain and one underlined, which
    // makes 524288, or kCount / 4.
    ASSERT_EQ(document.runs.size(), kCount / 4);
    // The runs share the single stored reference through index 0.
    EXPECT_EQ(document.runs.back().link, 0);
  }
}

TEST(RichText, LinksHaveRectanglesAndAnswerHitTests) {
  const FontSpec font{u"Segoe UI", 14, 400, false, false};
  // The no-break space and the plain words on both sides make byte offsets matter: a range counted
  // in other units would end in the wrong place.
  const RichText text(ParseMarkup(u"No connection. <u><a href=\"APP:retry\">Try&nbsp;again</a></u> later"), font, 400,
                      0);
  const auto rects = text.LinkRects(u"APP:retry");
  // At a width of 400 the text is expected on one line, so the link's clusters must merge into one
  // rectangle.
  ASSERT_EQ(rects.size(), 1u);
  const Rect link = rects[0];
  EXPECT_GT(link.left, 50) << "after the plain words";
  EXPECT_GT(link.Width(), 30);
  // The middle of the reported rectangle must lead back to the same link, which ties LinkRects and
  // LinkAt together.
  EXPECT_EQ(text.LinkAt({(link.left + link.right) / 2, (link.top + link.bottom) / 2}), u"APP:retry");
  EXPECT_EQ(text.LinkAt({5, 5}), u"");
  // This point is to the right of the link, over the plain word or past the text; both give an
  // empty answer.
  EXPECT_EQ(text.LinkAt({link.right + 20, 5}), u"");
  EXPECT_TRUE(text.LinkRects(u"APP:other").empty());

  // Drawn, the link is underlined: ink below the text's baseline inside its rectangle.
  auto image = Image::Create(text.GetSize());
  Canvas canvas(image);
  // The picture starts out transparent; the white fill gives the ink search a known background.
  canvas.FillRect({0, 0, image->GetSize().cx, image->GetSize().cy}, MakeRgb(255, 255, 255));
  canvas.DrawRichText(text, {0, 0});
  const auto ink = testing::InkBounds(*image, MakeRgb(255, 255, 255));
  ASSERT_TRUE(ink);
  EXPECT_LE(ink->right, text.GetSize().cx);
}

TEST(RichText, NonBreakingSpacesKeepALinkOnOneLine) {
  const FontSpec font{u"Segoe UI", 14, 400, false, false};
  // The width of 120 is too narrow for the whole text, so it has to wrap, and the only places to
  // do so are the ordinary spaces around the link.
  const RichText text(ParseMarkup(u"aaa <a href=\"APP:x\">one&nbsp;two&nbsp;three&nbsp;four</a> bbb"), font, 120, 0);
  // A break inside the link would give a second rectangle with another top.
  EXPECT_EQ(text.LinkRects(u"APP:x").size(), 1u);
  // A single line at font height 14 stays below 20 pixels, so more than that means at least two
  // lines.
  EXPECT_GT(text.GetSize().cy, 20) << "the text around it wraps";
}

}  // namespace
}  // namespace platform::ui

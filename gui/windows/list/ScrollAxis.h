#pragma once

// One axis of a scrolling window: the visible part of the content (page, 0
// when the content fits), the position and the range. Each operation
// answers by how much the window's contents move (positive: down or right).
namespace tarvo::gui {

struct ScrollAxis {
  int page = 0;
  int pos = 0;
  int max = 0;  // range maximum; 0 when the content fits

  // After a change of the client or the content extent. The position keeps
  // its relative place and stays below content - client.
  int Update(int client, int content);
  // A requested change, clamped to [0, content - page].
  int Step(int change, int content);
  // To a wanted position, clamped to [0, content - page].
  int MoveTo(int wanted, int content);
};

// The codes of a scroll-bar message (low word of its wParam; the high word
// carries the thumb's track position for kThumbPosition and kThumbTrack).
namespace scroll_code {
inline constexpr int kLineUp = 0;
inline constexpr int kLineDown = 1;
inline constexpr int kPageUp = 2;
inline constexpr int kPageDown = 3;
inline constexpr int kThumbPosition = 4;
inline constexpr int kThumbTrack = 5;
inline constexpr int kEndScroll = 8;
}  // namespace scroll_code

// The change of position a scroll-bar code asks for on an axis, before
// clamping: a line is `line` pixels, a page the axis's page, a thumb code
// goes to `track`; other codes ask for none.
int ScrollCodeChange(const ScrollAxis& axis, int code, int line, int track);

// The thumb of a scroll bar whose track is `track` pixels long: its length
// is the visible share of the content (at least kMinThumb, at most the
// track), its start the position's share of the room left. No thumb
// (length 0) while the content fits.
struct ThumbSpan {
  int start = 0;
  int length = 0;
  friend bool operator==(const ThumbSpan&, const ThumbSpan&) = default;
};
inline constexpr int kMinThumb = 16;
ThumbSpan ThumbOf(const ScrollAxis& axis, int content, int track);
// The position that puts the thumb's start at `start` (a drag), within
// [0, content - page].
int PositionForThumb(const ScrollAxis& axis, int content, int track, int start);

// Wheel notches to 30-pixel line steps: with the system's lines per notch
// (3 by default) one step per notch, at least one; -1 means page scrolling.
int WheelLineSteps(int delta, int lines_per_notch);

}  // namespace tarvo::gui

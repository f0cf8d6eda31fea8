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

// Wheel notches to 30-pixel line steps: with the system's lines per notch
// (3 by default) one step per notch, at least one; -1 means page scrolling.
int WheelLineSteps(int delta, int lines_per_notch);

}  // namespace tarvo::gui

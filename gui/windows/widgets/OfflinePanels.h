#pragma once

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/Lines.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/widgets/Hyperlink.h"
#include "platform/ui/window/Wnd.h"

// The note of the offline page while devices are still connected, with a
// link that asks for the disconnection of all of them (UWM_OFFLINE_DISCONNECT_ALL
// posted to the parent). Created hidden. Window thread only.
class MWOfflineConnNote : public platform::ui::Wnd {
 public:
  static constexpr int kLinkId = 1;

  MWOfflineConnNote();
  bool Create(platform::ui::Wnd* parent);
  void SetLinkEnabled(bool enabled) { link_.SetEnable(enabled); }
  // Icon and text placed in the note's size; creation runs it.
  void InitContent();
  CPoint TextPosition() { return text_.GetPosition(); }
  CSize TextSize() { return text_.GetSize(); }
  CHyperlink& Link() { return link_; }

  // Paints both areas, the icon and the text; also what a headless test calls.
  void OnDraw(platform::ui::Canvas& canvas, const platform::ui::Rect& client);

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override { OnDraw(canvas, GetClientRect()); }
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  CPoint position_;
  CSize size_;
  platform::ui::Rect icon_area_;
  platform::ui::Rect text_area_;
  CImageElement icon_;
  CMultilineText text_;
  CFontX font_;
  CHyperlink link_;
};

// What the offline-nodes strip reads. Window thread.
class IOfflineNodesSource {
 public:
  // The application's device filter: 1 all devices.
  virtual int GetViewDevFilter() = 0;
  virtual bool GetShowOfflineNodes() = 0;
  // False while there is no model to ask.
  virtual bool HasModel() = 0;
  virtual bool HasOfflineOwnNodeWithoutDevices() = 0;

 protected:
  virtual ~IOfflineNodesSource() = default;
};

inline constexpr unsigned kCmdViewOffline = 32810;

// The strip under the device list that shows or hides the offline nodes of
// the own account; its link sends the main window command 32810. Window
// thread only.
class OfflineNodesPanel : public platform::ui::Wnd {
 public:
  static constexpr int kLinkId = 1;

  // Neither is owned; the source may be null.
  OfflineNodesPanel(IOfflineNodesSource* source, platform::ui::Wnd* command_target);
  bool Create(platform::ui::Wnd* parent);
  void UpdateState();
  void SetVisible(bool visible);
  void SetWidth(int width);
  void SetTop(int y);
  CHyperlink& Link() { return link_; }

 protected:
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  void OnPaint(platform::ui::Canvas& canvas) override { line_.Draw(canvas); }
  bool OnEraseBackground(platform::ui::Canvas& canvas) override;

 private:
  CPoint position_;
  bool visible_ = true;
  CSize size_;
  CHLine line_;
  CHyperlink link_;
  IOfflineNodesSource* source_;
  platform::ui::Wnd* command_target_;
};

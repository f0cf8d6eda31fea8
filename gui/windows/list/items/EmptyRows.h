#pragma once

#include <memory>

#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/ItemBase.h"
#include "gui/windows/widgets/NotificationHtmlStatic.h"
#include "gui/windows/widgets/ODImageButton.h"

// The last rows of lists with nothing to show (a right click on one leaves
// the list without a selection, as on a filler), and the error row that
// stands above the device it concerns.
namespace tarvo::gui {

// The devices page with nothing to list: a button that opens the share
// dialog, and its text.
class CItemEmptyState : public CItemFiller {
 public:
  static constexpr int kShareButtonId = 1;
  ~CItemEmptyState() override;

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  void OnShare();

  nembris::gui::CODImageButton button_;
  CMultilineText text_;
  std::unique_ptr<CVLayout> layout_box_;
};

// The share dialog's device choice with no device.
class CItemEmptyShare : public CItemFiller {
 public:
  ~CItemEmptyShare() override;

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;

 private:
  CTextLabel title_;
  CMultilineText text_;
  std::unique_ptr<CVLayout> layout_box_;
};

// One error the model holds for a device: the red warning bar of the
// notification kit with the message; its close button, shown while the
// mouse is over the bar, removes the error from the model. The list places
// it as any row: it does not slide in, as a slide would end at the place
// the row had when it was made, not where the list has since moved it.
class CItemError : public CNotificationHtmlStatic, public IItem {
 public:
  CItemError();
  ~CItemError() override;

  // IItem
  bool CreateItemWindow(platform::ui::Wnd* parent) override;
  bool IsCreated() override { return Exists(); }
  platform::ui::Wnd& Window() override { return *this; }
  // A row kept across a rebuild shows the message of its new record.
  void SetInfo(const DeviceInfoPtr& info) override;
  DeviceInfoPtr GetInfo() override { return info_; }
  std::u16string GetId() override { return info_ ? info_->GetId() : std::u16string(); }

  // ILayoutItem: the bar's own place, size and flags.
  void SetPosition(CPoint position) override;
  CPoint GetPosition() override { return position_; }
  void SetSize(CSize size) override;
  CSize GetSize() override { return size_; }
  CSize GetMinSize() override;
  void SetVisible(bool visible) override { CNotification::SetVisible(visible); }
  bool IsVisible() override { return IsShown(); }
  void SetEnable(bool enable) override { CNotification::SetEnable(enable); }
  bool IsEnable() override { return enabled_; }

  // The close button's: the bar hides and the model forgets the error.
  void Hide() override;

 private:
  std::u16string Message() const;

  DeviceInfoPtr info_;
};

}  // namespace tarvo::gui

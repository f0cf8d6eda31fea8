#pragma once

#include <memory>

#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/ItemBase.h"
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

// One error the model holds for a device: a warning bar with the message
// and a close mark; closing removes the error from the model.
class CItemError : public CItemBase {
 public:
  CItemError();
  ~CItemError() override;

  void SetInfo(const DeviceInfoPtr& info) override;
  DeviceInfoPtr GetInfo() override { return info_; }
  std::u16string GetId() override { return info_ ? info_->GetId() : std::u16string(); }
  CSize GetMinSize() override;
  // The bar's close mark.
  void Close();
  platform::ui::Rect CloseMark() const;

 protected:
  void OnPaint(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  DeviceInfoPtr info_;
};

}  // namespace tarvo::gui

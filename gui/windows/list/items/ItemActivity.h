#pragma once

#include <memory>

#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/Lines.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/ItemBase.h"

// One entry of the activity log (type icon, wrapped text, date and time),
// and the row the activity list shows when the log is empty.
namespace tarvo::gui {

class CItemActivity : public CItemBase {
 public:
  ~CItemActivity() override;

  void SetInfo(const DeviceInfoPtr& info) override;
  DeviceInfoPtr GetInfo() override { return info_; }
  std::u16string GetId() override { return info_ ? info_->GetId() : std::u16string(); }
  void UpdateContent() override;
  void SetSize(CSize size) override;
  // The activity list's menu (copy this entry or all).
  void ShowContextMenu() override;

  const CMultilineText& Text() const { return text_; }
  const CMultilineText& Date() const { return date_; }

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;

 private:
  static void FixSize(CMultilineText& text, CSize size);

  DeviceInfoPtr info_;
  CImageElement icon_;
  CMultilineText text_;
  CMultilineText date_;
  CHLine separator_{0xE3E3E3};
  std::unique_ptr<CVLayout> layout_box_;
};

class CItemEmptyActivity : public CItemFiller {
 public:
  ~CItemEmptyActivity() override;

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;

 private:
  CImageElement image_;
  CTextLabel title_;
  CMultilineText text_;
  std::unique_ptr<CVLayout> layout_box_;
};

// Local time as "YYYY-MM-DD\nHH:MM:SS".
std::u16string ActivityTimeText(int64_t seconds);

}  // namespace tarvo::gui

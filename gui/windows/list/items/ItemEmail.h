#pragma once

#include <memory>

#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/ItemBase.h"
#include "gui/windows/widgets/ControlItem.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "platform/ui/window/Edit.h"

// One row of the share dialog's address list: the entry row (an edit and
// an add button) when its record has no id, else one address with a
// remove button.
namespace tarvo::gui {

class CItemEmail : public CItemBase {
 public:
  static constexpr int kEditId = 1;
  static constexpr int kButtonId = 2;

  ~CItemEmail() override;

  void SetInfo(const DeviceInfoPtr& info) override;
  DeviceInfoPtr GetInfo() override { return info_; }
  std::u16string GetId() override { return info_ ? info_->GetId() : std::u16string(); }
  // The entry row: checks the typed address and adds it to the list.
  bool CanLeave() override;
  void EndEdit() override;
  void UpdateContent() override;

  bool IsEntryRow() const { return info_ && info_->GetId().empty(); }
  platform::ui::Edit& Edit() { return edit_; }
  const CTextLabel& Label() const { return label_; }
  const std::u16string& Refusal() const { return refusal_; }

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  // Enter in the row does what its button does.
  bool PreTranslateKeyDown(platform::ui::Wnd* target, platform::ui::WPARAM key) override;

 private:
  // The entry row adds the typed address; an address row leaves the list.
  void OnButton();

  std::shared_ptr<CSpecialInfoEmail> info_;
  platform::ui::Edit edit_;
  CControlItem edit_item_{edit_, {0, 20}, {}};
  CTextLabel label_;
  nembris::gui::CODImageButton button_;
  std::u16string refusal_;
  std::unique_ptr<CHLayout> layout_box_;
};

}  // namespace tarvo::gui

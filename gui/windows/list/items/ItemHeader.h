#pragma once

#include <memory>

#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/Lines.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/ItemBase.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "platform/ui/window/Edit.h"

// The row that heads one node: fold button, avatar, name and owner, a
// device or invite count, chat button and online dot. It folds the node,
// renames it in place and opens its chat.
namespace tarvo::gui {

class CItemHeader : public CItemBase {
 public:
  static constexpr int kFoldButtonId = 1;
  static constexpr int kRenameEditId = 2;
  static constexpr int kChatButtonId = 3;
  // Menus of the header: an offline node of the own account, and others.
  static constexpr unsigned kOfflineOwnMenu = 412;
  static constexpr unsigned kHeaderMenu = 343;

  CItemHeader() = default;
  ~CItemHeader() override;

  void SetInfo(const DeviceInfoPtr& info) override;
  DeviceInfoPtr GetInfo() override { return info_; }
  std::u16string GetId() override { return info_ ? info_->GetId() : std::u16string(); }
  void BeginEdit() override;
  void EndEdit() override;
  void ShowContextMenu() override;
  void UpdateContent() override;
  void SetSize(CSize size) override;

  bool IsEditing() const { return editing_; }
  // For tests and the gallery.
  const CTextLabel& NameLabel() const { return name_; }
  const CTextLabel& StatusLabel() const { return status_; }
  const CTextLabel& OwnerLabel() const { return owner_; }
  CImageElement& AvatarImage() { return avatar_; }
  nembris::gui::CFoldButton& FoldButton() { return fold_; }
  nembris::gui::CChatButton& ChatButton() { return chat_; }
  platform::ui::Edit& RenameEdit() { return edit_; }
  // The menu the context menu key or a right click opens.
  unsigned ContextMenuId() const;
  void FinishRename();

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  // Enter in the rename box keeps the typed name, Escape the old one; the
  // keys reach the box's native field, never this row.
  bool PreTranslateKeyDown(platform::ui::Wnd* target, platform::ui::WPARAM key) override;

 private:
  std::shared_ptr<CSpecialInfoHeader> Header() const { return ToSpecialInfoHeader(info_); }
  void SetTexts();
  // The chat button's look and the avatar, without laying out.
  void ShowChatButton();
  void ShowAvatar();
  void UpdateChatButton();
  void LayOutAgain();
  void PlaceEdit();
  void ToggleFold();

  DeviceInfoPtr info_;
  CImageElement online_dot_;
  CImageElement avatar_;
  CTextLabel node_id_;
  CTextLabel owner_;
  CTextLabel name_;
  CTextLabel status_;
  nembris::gui::CFoldButton fold_;
  nembris::gui::CChatButton chat_;
  CHLine top_line_{0xACACAC};
  CHLine bottom_line_{0xF9F9F9};
  std::unique_ptr<CVLayout> layout_box_;
  platform::ui::Edit edit_;
  bool editing_ = false;
  bool hover_ = false;
};

}  // namespace tarvo::gui

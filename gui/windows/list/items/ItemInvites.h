#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/Lines.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/ItemBase.h"
#include "gui/windows/list/items/InvitesContent.h"
#include "gui/windows/widgets/ODImageButton.h"
#include "platform/ui/window/Edit.h"
#include "platform/ui/window/Menu.h"
#include "platform/ui/window/WeakSelf.h"

// The row under a device that lists who may use it and offers the actions:
// invitations, the other computers of the own account, an e-mail line to
// invite somebody, and the sharing, connect and disconnect buttons. Every
// action goes to the controller; the row is rebuilt from the model,
// keeping the button windows it shows again.
namespace tarvo::gui {

class CItemInvites : public CItemBase {
 public:
  static constexpr int kEmailEditId = 3;

  // The row's buttons by control id.
  using Buttons = std::map<int, std::unique_ptr<platform::ui::Wnd>>;

  CItemInvites() = default;
  ~CItemInvites() override;

  CSize GetSize() override;
  CSize GetMinSize() override;
  void OnSelected() override;
  void OnDeselected() override;
  void SetInfo(const DeviceInfoPtr& info, bool folded) override;
  void SetInfo(const DeviceInfoPtr& info) override;
  DeviceInfoPtr GetInfo() override { return info_; }
  std::u16string GetId() override { return info_ ? info_->GetId() : std::u16string(); }
  void RefreshButtons() override;
  void UpdateContent() override;
  bool OnCmdMsg(unsigned id, int code, platform::ui::CmdUI* ui) override;

  // Enter in the e-mail line, or the send button.
  void SendInvite();
  // The line menu of line n, its entries' states filled from the row.
  std::unique_ptr<platform::ui::Menu> MakeLineMenu(size_t n);
  const InvitesContent& Content() const { return content_; }
  platform::ui::Edit& EmailEdit() { return edit_; }
  // The refusal shown on the edit after the last send (empty: none).
  const std::u16string& Refusal() const { return refusal_; }
  std::vector<platform::ui::Wnd*> BarButtons() const { return bar_; }

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  // Enter in the row sends the typed address, Escape closes the row.
  bool PreTranslateKeyDown(platform::ui::Wnd* target, platform::ui::WPARAM key) override;

 private:
  std::shared_ptr<IBaseDeviceInfo> Device() const;
  class IListController* Controller() const;
  // `before`: the buttons of the previous layout, which a line takes over.
  ILayoutItem* MakeLine(const InviteLine& line, int line_number, Buttons& before);
  platform::ui::Wnd& BarButton(int id, bool two, Buttons& before);
  void RunCommand(unsigned id);
  // An accepted invitation is somebody's access: it goes only once the
  // user confirms, asked when no other modal window is open.
  void ConfirmDeleteInvite(const std::string& invite_id, const std::string& email);
  void Refuse(int string_id, const std::string& address);

  std::shared_ptr<CSpecialInfoInvites> info_;
  bool selected_ = false;
  bool folded_ = true;
  CHLine upper_line_{0xD9D9D9};
  CHLine lower_line_{0xD9D9D9};
  std::vector<std::unique_ptr<CTextLabel>> texts_;
  std::vector<std::unique_ptr<CImageElement>> images_;
  Buttons buttons_;
  std::vector<platform::ui::Wnd*> bar_;
  InvitesContent content_;
  std::string last_sent_;
  std::u16string refusal_;
  platform::ui::Edit edit_;
  CControlItem edit_item_{edit_, {300, 25}, {}};
  nembris::gui::CODImageButton send_;
  std::unique_ptr<CVLayout> root_;
  platform::ui::WeakSelf<CItemInvites> weak_self_{this};
};

}  // namespace tarvo::gui

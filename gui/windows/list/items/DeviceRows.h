#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/Lines.h"
#include "gui/windows/elements/TextLabel.h"
#include "gui/windows/layouts/BoxLayout.h"
#include "gui/windows/list/ItemBase.h"
#include "gui/windows/widgets/ODImageButton.h"

// The rows of one device: the devices page's row (name, status line, the
// button that opens the device's invitations row) and the share dialog's
// choice (check image, class icon, name).
namespace tarvo::gui {

class CItemSharedDevice : public CItemBase {
 public:
  static constexpr int kInvitesButtonId = 1;

  CItemSharedDevice() = default;
  explicit CItemSharedDevice(const DeviceInfoPtr& info) { SetInfo(info); }
  ~CItemSharedDevice() override;

  void SetInfo(const DeviceInfoPtr& info) override;
  DeviceInfoPtr GetInfo() override { return info_; }
  std::u16string GetId() override { return info_ ? info_->GetId() : std::u16string(); }
  void UpdateContent() override;

  const CTextLabel& NameLabel() const { return name_; }
  const CTextLabel& StatusLabel() const { return status_; }
  nembris::gui::CODImageButton& InvitesButton() { return invites_; }

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;

 private:
  void ToggleInvites();

  // What the row shows, to skip an update that changes nothing.
  struct Shown {
    std::u16string name;
    std::u16string status;
    platform::ui::ColorRef color;
    bool active;
    bool local;
    bool invites_open;
    bool operator==(const Shown&) const = default;
  };

  DeviceInfoPtr info_;
  std::optional<Shown> shown_;
  CImageElement device_icon_;
  CImageElement status_icon_;
  CSpacer status_spacer_{{}, {}};
  CTextLabel name_;
  CTextLabel status_;
  nembris::gui::CODImageButton invites_;
  CHLine separator_{0xE6E6E6};
  // Last: it points at the elements above.
  std::unique_ptr<CVLayout> layout_box_;
};

class CItemSelectDevice : public CItemBase {
 public:
  CItemSelectDevice() = default;
  ~CItemSelectDevice() override;

  void OnSelected() override;
  void OnDeselected() override;
  void SetInfo(const DeviceInfoPtr& info) override;
  DeviceInfoPtr GetInfo() override { return info_; }
  std::u16string GetId() override { return info_ ? info_->GetId() : std::u16string(); }
  void UpdateContent() override;

 protected:
  void CreateChildren() override;
  void DrawElements(platform::ui::Canvas& canvas) override;

 private:
  DeviceInfoPtr info_;
  bool selected_ = false;
  CImageElement check_;
  CImageElement class_icon_;
  CTextLabel name_;
  CHLine separator_{0xE6E6E6};
  std::unique_ptr<CVLayout> layout_box_;
};

}  // namespace tarvo::gui

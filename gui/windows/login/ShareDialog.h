#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/windows/Fonts.h"
#include "gui/windows/elements/ImageElement.h"
#include "gui/windows/elements/MultilineText.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/list/ListDevices.h"
#include "gui/windows/list/ListInvites.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/usb_tree/DeviceInfo.h"
#include "gui/windows/widgets/BEdit.h"
#include "gui/windows/widgets/Hyperlink.h"
#include "gui/windows/widgets/ODButton.h"
#include "gui/windows/widgets/StaticText.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/WeakSelf.h"

// What Share sends for one device: the addresses to invite, the
// invitations to withdraw and, only when the user changed the name field,
// the new description.
struct ShareChanges {
  // Ascending, empty addresses left out.
  std::vector<std::string> add;
  // Invitation ids, by ascending address; empty ids left out.
  std::vector<std::string> remove;
  std::optional<std::u16string> description;
};

// `listed`: the addresses of the invites list; `name`: the name field's
// text; `filled`: what the field was filled with. Addresses are compared
// as exact text.
ShareChanges ComputeShareChanges(const tarvo::gui::IBaseDeviceInfo& device, const std::vector<std::string>& listed,
                                 const std::u16string& name, const std::u16string& filled);

// The modal dialog that shares one of this computer's USB devices: step 1
// picks the device (dongles, or all USB devices after "Show more"), step 2
// shows its name and the addresses invited to it; Share unlocks and shares
// it, adds and withdraws invitations to match the list, and stores a
// changed name as its description. It follows the model while open: an
// unplugged device shows the "unmounted" state and cannot be shared.
// Window thread only.
class CShareDialog : public platform::ui::Dialog {
 public:
  static constexpr int kShowMoreId = 10000;
  static constexpr int kOkId = 1;
  static constexpr int kCancelId = 2;
  static constexpr int kNameId = -1;
  static constexpr platform::ui::ColorRef kBackground = 0xF9F9F9;
  static constexpr char kCallbackKey[] = "CShareDialog";

  // The controller's commands the dialog sends; its lists use the list
  // controller (model, task manager, row callbacks).
  class Delegate {
   public:
    virtual tarvo::gui::IListController& ListController() = 0;
    virtual bool LockDevice(const std::u16string& device_id, bool unlock, bool shared) = 0;
    virtual bool AddInvite(const std::u16string& device_id, const std::string& email) = 0;
    virtual bool DeleteInvite(const std::u16string& device_id, const std::string& invite_id) = 0;
    virtual bool SetDeviceDescription(const std::u16string& device_id, const std::u16string& text) = 0;

   protected:
    ~Delegate() = default;
  };

  explicit CShareDialog(Delegate& delegate);
  ~CShareDialog() override;

  // The window's rectangle: the template's 376 x 263 dialog units.
  static platform::ui::Rect DefaultRect();
  // Runs the dialog modally; kOk or kCancel.
  int Run(platform::ui::Wnd* owner);

  // Select or Share, and Enter; nothing while the button is disabled.
  void OnOK();
  void OnCancel();
  void OnShowMore();
  void OnModelChanged();
  void OnSelectionChanged();
  // Step 1 exactly while the device list is visible.
  bool IsDeviceStep() const;

  tarvo::gui::CListDevices* DeviceList() const { return devices_.get(); }
  tarvo::gui::CListInvites* InvitesList() const { return invites_.get(); }
  CBEdit& NameField() { return name_; }
  CBlueButtonVlm& OkButton() { return ok_; }
  CGrayButtonVlm& CancelButton() { return cancel_; }
  CHyperlink& ShowMoreLink() { return more_; }
  const CStaticText& DeviceCaption() const { return caption_; }
  const CStaticText& UnavailableText() const { return unavailable_; }
  const CImageElement& DevicePicture() const { return picture_; }
  const CImageElement& OverlayPicture() const { return overlay_; }
  int DeviceListKind() const { return device_kind_; }

 protected:
  void OnInitDialog() override;
  platform::ui::LRESULT WindowProc(unsigned message, platform::ui::WPARAM w, platform::ui::LPARAM l) override;
  // Enter is OK, except inside the invites list, whose address row takes
  // it to add the typed address; Escape is Cancel everywhere.
  bool PreTranslateKeyDown(platform::ui::Wnd* target, platform::ui::WPARAM key) override;
  void OnPaint(platform::ui::Canvas& canvas) override;
  bool OnEraseBackground(platform::ui::Canvas&) override { return true; }

 private:
  void LayoutChildren();
  void ShowDeviceStep();
  void ShowShareStep();
  // A new device list of `kind` in a new scroll window (the list is made
  // for one window).
  void MakeDeviceList(int kind);
  void MakeInvitesList(const tarvo::gui::DeviceInfoPtr& device);
  void SetMounted(bool mounted);
  void Unregister();
  std::vector<std::string> ListedAddresses() const;

  Delegate& delegate_;
  tarvo::gui::CModel* model_ = nullptr;
  // Model changes queued for the window thread find the dialog through it.
  platform::ui::WeakSelf<CShareDialog> weak_self_{this};
  CStaticText title_;
  CMultilineText help_;
  CHyperlink more_;
  int device_kind_ = 1;
  std::unique_ptr<tarvo::gui::CListScrollWindow> devices_window_;
  std::unique_ptr<tarvo::gui::CListDevices> devices_;
  CImageElement picture_;
  CImageElement overlay_;
  CStaticText caption_;
  CStaticText unavailable_;
  CStaticText name_label_;
  CBEdit name_;
  // What the name field was filled with in step 2.
  std::u16string filled_name_;
  CStaticText invite_label_;
  tarvo::gui::DeviceInfoPtr device_;
  std::unique_ptr<tarvo::gui::CListScrollWindow> invites_window_;
  std::unique_ptr<tarvo::gui::CListInvites> invites_;
  CBlueButtonVlm ok_;
  CGrayButtonVlm cancel_;
};

/*
 * Shows the invitations row of one device and carries out its commands. UpdateContent asks
 * BuildInvitesContent what to show and builds the layout anew, while the edit, the send button and
 * reusable buttons live on. Clicks and keys come back as posted messages and end in RunCommand,
 * which calls the controller; the line menu reaches it through OnCmdMsg. Line numbers tie these
 * together: control and menu ids are a base plus an index into content_.lines. The device is
 * looked up in the model each time, so it may be gone at any call.
 */
#include "gui/windows/list/items/ItemInvites.h"

#include <typeinfo>

#include "common/Core/Tools.h"
#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/list/IList.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/list/VirtualKeys.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/widgets/ButtonVlmImgHover.h"
#include "gui/windows/widgets/ODButton.h"
#include "platform/ui/window/Dialog.h"

namespace tarvo::gui {

using namespace platform::ui;

namespace {
constexpr ColorRef kBackground = 0xF1F1F1;
// A command of the row's own buttons runs once the click is over: what it
// changes may make the list rebuild the row's buttons, the clicked one too.
constexpr unsigned kRunCommandMessage = msg::kApp + 0x40;

// Pressed and hover share one image. The button takes the size of the normal image and keeps its
// old size if that image is missing.
void SetImages(nembris::gui::CODImageButton& button, unsigned normal, unsigned active, unsigned disabled) {
  CImageCache& images = GetImageCache();
  button.SetNormalImage(images.GetImage(normal), false);
  button.SetPressedImage(images.GetImage(active), false);
  button.SetHoverImage(images.GetImage(active), false);
  button.SetDisabledImage(images.GetImage(disabled), false);
  if (auto image = images.GetImage(normal)) button.SetSize(image->GetSize());
}

std::string Utf8(const std::u16string& text) { return Core::Tools::Utf16StringToUtf8(text); }

// The button a rebuild shows as control `id`: the row's button of that id
// and kind from before the rebuild, else one that `create` makes. The list
// rebuilds the row whenever the model changes, also between the press and
// the release of a click; a button destroyed and made anew under the
// pressed pointer would lose that click.
template <typename Button, typename Create>
Button& TakeOver(CItemInvites::Buttons& before, CItemInvites::Buttons& now, int id, Create create) {
  std::unique_ptr<Wnd>& button = now[id];
  const auto found = before.find(id);
  // The same id is not enough: kConnect can be an ODConnectInvite before a rebuild and an
  // ODConnect after it. Only the exact type may move over, and the static_cast at the end relies
  // on that.
  if (found != before.end() && typeid(*found->second) == typeid(Button)) {
    button = std::move(found->second);
    // What stays in `before` is no longer shown and is destroyed with it.
    before.erase(found);
  } else {
    auto made = std::make_unique<Button>();
    create(*made);
    button = std::move(made);
  }
  return static_cast<Button&>(*button);
}
}  // namespace

// The weak reference is dropped first, so a queued confirmation finds no row. The layout goes
// before the buttons it points at, and the window last.
CItemInvites::~CItemInvites() {
  weak_self_.Drop();
  root_.reset();
  buttons_.clear();
  if (Exists()) DestroyWindow();
}

IListController* CItemInvites::Controller() const {
  IList* list = GetOwnerList();
  return list ? list->GetController() : nullptr;
}

// Finds the device by its id in the present tree instead of keeping a pointer, which a model
// change could leave outdated. Null means that the record, list, controller, model, tree or device
// is missing. A result that is not null also proves that controller and model exist.
std::shared_ptr<IBaseDeviceInfo> CItemInvites::Device() const {
  IListController* controller = Controller();
  if (!info_ || !controller || !controller->GetModel()) return nullptr;
  const auto tree = controller->GetModel()->GetNodeTree();
  return tree ? ToBaseDeviceInfo(tree->GetDevice(info_->deviceId)) : nullptr;
}

void CItemInvites::CreateChildren() {
  SetBkColor(kBackground);
  // Edit and send button are made once and outlive the rebuilds, so typed text is not lost when
  // the model changes. They must exist before UpdateContent, which reads and shows them.
  edit_.Create(this, Rect::FromOriginSize({0, 0}, ScaledSize(300, 25)), style::kChild | style::kBorder, {},
               kEmailEditId);
  edit_.SetCueBanner(TranslateId(IDSP_HINT_INVITE_EMAIL));
  send_.Create(this, kSendInvite);
  send_.SetBackgroundColor(kBackground);
  SetImages(send_, 1145, 1146, 1147);
  UpdateContent();
}

// Once built, the layout knows the size; before that the row answers with its stored size.
CSize CItemInvites::GetSize() { return root_ ? root_->GetSize() : size_; }
CSize CItemInvites::GetMinSize() { return root_ ? root_->GetMinSize() : size_; }

void CItemInvites::OnSelected() {
  selected_ = true;
  // The edit is visible only when the content has an e-mail line, so selecting another row leaves
  // the focus alone.
  if (edit_.IsWindowVisible()) edit_.SetFocus();
  Invalidate();
}

void CItemInvites::OnDeselected() {
  selected_ = false;
  Invalidate();
}

void CItemInvites::SetInfo(const DeviceInfoPtr& info, bool folded) {
  folded_ = folded;
  SetInfo(info);
}

// A record of another type is ignored, and the row goes on showing the present one.
void CItemInvites::SetInfo(const DeviceInfoPtr& info) {
  const auto invites = ToSpecialInfoInvites(info);
  if (!invites) return;
  info_ = invites;
  UpdateContent();
}

// Builds one line and returns its layout for the caller to hand to the list layout, which then
// owns it. The layout only points at the image and labels, which images_ and texts_ own, and at
// the button, which buttons_ owns. A line_number of -1 marks the empty line, which gets no button.
ILayoutItem* CItemInvites::MakeLine(const InviteLine& line, int line_number, Buttons& before) {
  auto* layout = new CHLayout();
  layout->AddFixedSpacer(ScaledSize(24, 44));
  auto image = std::make_unique<CImageElement>();
  image->SetImageById(line.image);
  layout->AddItem(image.get(), false)->SetAlignV(1);
  images_.push_back(std::move(image));
  layout->AddFixedSpacer(ScaledSize(12, 0));
  auto* column = new CVLayout();
  auto name = std::make_unique<CTextLabel>();
  // Only an empty line without status uses the smaller size 13; numbered lines, and an empty line
  // with status, use 14.
  name->SetFont(CFontCache::Instance().GetFont(ScaleY(line.status.empty() && line_number < 0 ? 13 : 14), line.bold,
                                               false),
                false);
  name->SetText(line.name);
  name->SetTextColor(line.name_color);
  column->AddItem(name.get(), false)->SetStretchX(1)->SetAlignV(1);
  texts_.push_back(std::move(name));
  if (!line.status.empty()) {
    auto status = std::make_unique<CTextLabel>();
    status->SetFont(CFontCache::Instance().GetFont(ScaleY(12), false, false), false);
    status->SetText(line.status);
    status->SetTextColor(line.status_color);
    column->AddItem(status.get(), false)->SetStretchX(1)->SetAlignV(1);
    texts_.push_back(std::move(status));
  }
  column->SetSize(column->GetMinSize());
  layout->AddItem(column, true)->SetStretchX(1)->SetAlignV(1);
  if (line.line_button && line_number >= 0) {
    layout->AddFixedSpacer(ScaledSize(12, 0));
    const int id = kLineButtonFirst + line_number;
    // The setup runs only for a new button; one taken over keeps its images and colour.
    auto& button = TakeOver<nembris::gui::CODImageButton>(before, buttons_, id, [this, id](auto& made) {
      made.Create(this, id);
      made.SetBackgroundColor(kBackground);
      SetImages(made, 1143, 1144, 1143);
    });
    layout->AddItem(&button, false)->SetAlignV(1);
  }
  layout->AddFixedSpacer(ScaledSize(20, 0));
  layout->SetSize(layout->GetMinSize());
  return layout;
}

// Rebuilds the whole row from the model. If the window, record, controller, model or device is
// missing, it returns before touching anything, and the last content stays.
void CItemInvites::UpdateContent() {
  IListController* controller = Controller();
  if (!info_ || !Exists() || !controller || !controller->GetModel()) return;
  const auto device = Device();
  if (!device) return;
  content_ = BuildInvitesContent(*controller->GetModel(), info_->deviceId);

  // Keeps the edit's text only if it is the address sent last. If the user has typed something
  // else since, `typed` is empty, and the loop below leaves the edit alone.
  std::string typed = Utf8(edit_.GetText());
  if (typed != last_sent_) typed.clear();
  // The old layout goes first, because it points at the labels, images and buttons released after
  // it.
  root_.reset();
  texts_.clear();
  images_.clear();
  bar_.clear();
  // The buttons shown again move over; the others go with `before`.
  Buttons before = std::move(buttons_);
  buttons_.clear();

  auto header = std::make_unique<CHLayout>();
  auto list = std::make_unique<CVLayout>();
  auto bar = std::make_unique<CHLayout>();
  if (content_.local) {
    header->AddFixedSpacer(ScaledSize(24, 32));
    // The stretching spacer before the summary pushes it to the right edge, while the title stays
    // on the left.
    for (const auto& [text, bold, stretch] : {std::tuple{TranslateId(IDS_ACCESS_LOCAL), true, false},
                                              std::tuple{content_.summary, false, true}}) {
      if (stretch) header->AddFixedSpacer({1, 0})->SetStretchX(1);
      auto label = std::make_unique<CTextLabel>();
      label->SetFont(CFontCache::Instance().GetFont(ScaleY(13), bold, false), false);
      label->SetText(text);
      label->SetTextColor(0x646464);
      header->AddItem(label.get(), false)->SetAlignV(1);
      texts_.push_back(std::move(label));
    }
    header->AddFixedSpacer(ScaledSize(20, 0));
  } else {
    list->AddFixedSpacer(ScaledSize(0, 8));
  }
  for (size_t n = 0; n < content_.lines.size(); ++n) {
    const InviteLine& line = content_.lines[n];
    // Only the first invite_lines lines are invitations; the computers after them are not
    // compared. Until the match comes, the sent address stays in the edit. Clearing last_sent_
    // ends the wait, so typing the same address later is not wiped.
    if (n < content_.invite_lines && !typed.empty() && Utf8(line.name) == typed) {
      // The invitation just sent has arrived.
      edit_.SetText({});
      typed.clear();
      last_sent_.clear();
    }
    list->AddItem(MakeLine(line, static_cast<int>(n), before), true)->SetStretchX(1)->SetAlignV(1);
  }
  // The number -1 keeps this line out of the indexing that buttons and menus use.
  if (content_.has_empty_line) list->AddItem(MakeLine(content_.empty_line, -1, before), true)->SetStretchX(1);
  if (content_.email_line) {
    auto line = new CHLayout();
    line->AddFixedSpacer(ScaledSize(24, 44));
    line->AddItem(&edit_item_, false)->SetStretchX(1)->SetAlignV(1);
    line->AddFixedSpacer(ScaledSize(12, 0));
    line->AddItem(&send_, false)->SetAlignV(1);
    line->AddFixedSpacer(ScaledSize(20, 0));
    list->AddItem(line, true)->SetStretchX(1);
  } else {
    list->AddFixedSpacer(ScaledSize(0, 8));
  }
  // Visibility is set in both cases, since edit and send button outlive the rebuild and may still
  // show from earlier content.
  edit_.ShowWindow(content_.email_line);
  edit_.EnableWindow(content_.email_enabled);
  send_.SetVisible(content_.email_line);
  send_.SetEnable(content_.email_enabled);

  // Exactly two buttons with Connect first share the bar evenly, each centred in its half, with no
  // side margin. Other sets start at the left after a margin: {kStartSharing, kRemoveFromList}
  // puts the first at the left and, through the spacer in the loop, the second at the right, with
  // a margin behind it.
  const bool two = content_.buttons.size() == 2 && content_.buttons[0] == kConnect;
  if (!content_.buttons.empty()) bar->AddFixedSpacer(two ? ScaledSize(0, 56) : ScaledSize(12, 56));
  for (const int id : content_.buttons) {
    if (id == kRemoveFromList) bar->AddFixedSpacer({1, 0})->SetStretchX(1);
    Wnd& button = BarButton(id, two, before);
    // The buttons are kept as Wnd; the cast reaches the CControlItem side of the same object,
    // which the layout needs. The layout does not own them.
    SLayoutParams* params = bar->AddItem(dynamic_cast<CControlItem*>(&button), false)->SetAlignV(1);
    if (two) params->SetAlignH(1)->SetStretchX(1);
    bar_.push_back(&button);
  }
  if (content_.buttons.size() == 2 && !two) bar->AddFixedSpacer(ScaledSize(12, 56));

  header->SetSize(header->GetMinSize());
  list->SetSize(list->GetMinSize());
  root_ = std::make_unique<CVLayout>();
  root_->AddItem(header.release(), true)->SetStretchX(1);
  root_->AddItem(list.release(), true)->SetStretchX(1);
  root_->AddItem(&upper_line_, false)->SetStretchX(1);
  root_->AddItem(bar.release(), true)->SetStretchX(1);
  root_->AddItem(&lower_line_, false)->SetStretchX(1);
  // Needs bar_ complete, as it enables the buttons collected there.
  RefreshButtons();
  SetLayout(root_.get());
  Invalidate();
}

// Fixes the class for each id. Only kConnect has two, chosen by `two`, so a change between the
// paired and the single form makes a new button instead of reusing the old one.
Wnd& CItemInvites::BarButton(int id, bool two, Buttons& before) {
  const auto create = [this, id](auto& made) { made.Create({0, 0}, {}, this, id); };
  switch (id) {
    case kConnect:
      if (two) return TakeOver<ODConnectInvite>(before, buttons_, id, create);
      return TakeOver<ODConnect>(before, buttons_, id, create);
    case kDecline: return TakeOver<ODDeclineInvite>(before, buttons_, id, create);
    case kStartSharing: return TakeOver<ODStartSharing>(before, buttons_, id, create);
    case kStopSharing: return TakeOver<ODStopSharing>(before, buttons_, id, create);
    case kDisconnect: return TakeOver<ODDisconnect>(before, buttons_, id, create);
    case kRemoveFromList: return TakeOver<ODRemoveFromList>(before, buttons_, id, create);
    default: return TakeOver<ODConnect>(before, buttons_, id, create);
  }
}

void CItemInvites::RefreshButtons() {
  IListController* controller = Controller();
  const auto device = Device();
  if (!device || !controller) return;
  // While an action on the device is under way, that is with a value other than 0, every bar
  // button is disabled. The model needs no check here, because Device() has already found the
  // device through it.
  const bool idle = controller->GetModel()->GetDeviceAction(info_->deviceId) == 0;
  for (Wnd* button : bar_) {
    if (auto* item = dynamic_cast<CControlItem*>(button)) item->SetEnable(idle);
  }
  // For a remote device of the own account, or one whose invitation is accepted, the front button
  // is treated as Connect. It is disabled when access already exists and the device does not allow
  // several connections. This step only ever disables.
  const bool first_is_connect = !device->isLocal && (device->isOwnAccount || IsInviteAccepted(device.get()));
  if (idle && first_is_connect && !bar_.empty() && device->access && !device->multiconnect) {
    if (auto* item = dynamic_cast<CControlItem*>(bar_.front())) item->SetEnable(false);
  }
}

// Keeps the reason for Refusal-style feedback in refusal_, shows it as the edit's tooltip and
// returns the focus, so the address can be corrected.
void CItemInvites::Refuse(int string_id, const std::string& address) {
  refusal_ = FormatPlaceholder(TranslateId(string_id), "{email}", Core::Tools::Utf8StringToUtf16(address));
  edit_.SetToolTipText(refusal_);
  edit_.SetFocus();
}

// Sends the typed address unless it is empty or refused. The edit is not cleared here:
// UpdateContent does that once the invitation appears among the lines.
void CItemInvites::SendInvite() {
  refusal_.clear();
  const std::string address = Utf8(edit_.GetText());
  IListController* controller = Controller();
  const auto device = Device();
  if (address.empty() || !controller) {
    edit_.SetFocus();
    return;
  }
  std::vector<std::string> invited;
  if (device) {
    // Each entry maps an invitation id to a pair of address and state; the check needs the
    // address.
    for (const auto& [id, invite] : device->invites) invited.push_back(invite.first);
  }
  if (const int refusal = CheckInviteAddress(address, controller->GetModel()->GetAccountEmail(), invited)) {
    Refuse(refusal, address);
    return;
  }
  // Remembered only if AddInvite reports success, so a failed attempt does not make UpdateContent
  // wait for a line.
  if (device && controller->AddInvite(info_->deviceId, address)) last_sent_ = address;
}

std::unique_ptr<Menu> CItemInvites::MakeLineMenu(size_t n) {
  auto menu = std::make_unique<Menu>();
  menu->AppendItem(kMenuDisconnectFirst + n, TranslateId(IDS_BTN_DISCONNECT));
  menu->AppendItem(kMenuResendFirst + n, TranslateId(IDS_BTN_RESEND));
  menu->AppendItem(kMenuRemoveFirst + n, TranslateId(IDS_BTN_REMOVE));
  menu->UpdateUi(*this);
  return menu;
}

// Serves the line menu twice: to enable its entries and to run the chosen one. Ids from 10000 to
// 12999 belong to it, and the rest go to the base class.
bool CItemInvites::OnCmdMsg(unsigned id, int code, CmdUI* ui) {
  if (id < kMenuDisconnectFirst || id >= kMenuRemoveFirst + 1000) return CItemBase::OnCmdMsg(id, code, ui);
  const size_t n = id % 1000;
  const auto device = Device();
  // The content may have been rebuilt since the menu was made, so the index is checked again. The
  // id still counts as handled, with its entry disabled.
  if (!device || n >= content_.lines.size()) {
    if (ui) ui->Enable(false);
    return true;
  }
  if (code == command_code::kUpdateUi && ui) {
    const LineMenu menu = MenuForLine(*device, content_.lines[n]);
    // The bases rise in steps of 1000, so two comparisons tell the entries apart: 11002 is not
    // below kMenuResendFirst but is below kMenuRemoveFirst, hence resend.
    ui->Enable(id < kMenuResendFirst ? menu.disconnect : id < kMenuRemoveFirst ? menu.resend : menu.remove);
    return true;
  }
  RunCommand(id);
  return true;
}

// Carries out both the bar's commands and those of the line menu. The fixed ids return from the
// switch; what remains is read as a menu id with a line index.
void CItemInvites::RunCommand(unsigned id) {
  IListController* controller = Controller();
  const auto device = Device();
  if (!controller || !device) return;
  const std::u16string& device_id = info_->deviceId;
  // Finds the first connection made from this computer, so Disconnect does not end those of
  // others. An empty result means there is none, and the command does nothing.
  auto first_own_connection = [&]() -> std::string {
    for (const auto& [connection_id, connection] : device->connections) {
      if (connection.clientNodeId == controller->GetModel()->GetLocalNodeId()) return connection_id;
    }
    return {};
  };
  switch (id) {
    case kHideInvites: controller->HideInvitesList(); return;
    case kSendInvite: SendInvite(); return;
    case kStartSharing: controller->LockDevice(device_id, true, true); return;
    case kStopSharing: controller->LockDevice(device_id, false, true); return;
    case kDisconnect:
      if (const std::string connection = first_own_connection(); !connection.empty()) {
        controller->DisconnectConnection(device_id, connection);
      }
      return;
    case kRemoveFromList:
      // Deletes every invitation of the device and then calls LockDevice with false, as
      // kStopSharing does, but with false as the last argument too.
      for (const auto& [invite_id, invite] : device->invites) controller->DeleteInvite(device_id, invite_id);
      controller->LockDevice(device_id, false, false);
      return;
    case kConnect:
      if (!device->isLocal) controller->ConnectDevice(device_id);
      return;
    case kDecline:
      // Declining deletes the first invitation of a remote device. The check for an empty map is
      // needed, since begin() then has no element to read.
      if (!device->isLocal && !device->invites.empty()) {
        controller->DeleteInvite(device_id, device->invites.begin()->first);
      }
      return;
    default:
      break;
  }
  const size_t n = id % 1000;
  if (n >= content_.lines.size()) return;
  const InviteLine& line = content_.lines[n];
  if (id >= kMenuDisconnectFirst && id < kMenuResendFirst) {
    for (const auto& [connection_id, connection] : device->connections) {
      // An invitation is matched by its address, and all connections with that address are ended.
      // A computer is matched by its node id, and the loop stops after the first match.
      if (!line.invite_id.empty() ? Utf8(connection.clientEmail) == line.email : connection.clientNodeId == line.node_id) {
        controller->DisconnectConnection(device_id, connection_id);
        if (line.invite_id.empty()) break;
      }
    }
  } else if (id >= kMenuResendFirst && id < kMenuRemoveFirst) {
    // Resending adds the same address again and skips the checks in SendInvite, which refuse an
    // address already invited. Lines of computers have no invitation to resend.
    if (!line.invite_id.empty()) controller->AddInvite(device_id, line.email);
  } else if (id >= kMenuRemoveFirst && !line.invite_id.empty()) {
    const auto invite = device->invites.find(line.invite_id);
    // Only an accepted invitation asks for confirmation; one in another state, or no longer in the
    // map, is deleted directly.
    if (invite != device->invites.end() && invite->second.second == "accepted") {
      ConfirmDeleteInvite(line.invite_id, line.email);
    } else {
      controller->DeleteInvite(device_id, line.invite_id);
    }
  }
}

// Queues the question instead of asking at once. The task copies the ids and the address and holds
// the row only weakly, so a row dropped before the task runs makes it end without asking or
// deleting.
void CItemInvites::ConfirmDeleteInvite(const std::string& invite_id, const std::string& email) {
  IListController* controller = Controller();
  const auto tasks = controller ? controller->GetTaskManager() : nullptr;
  if (!tasks) return;
  const std::weak_ptr<CItemInvites> weak = weak_self_.Get();
  tasks->QueueModal([weak, device_id = info_->deviceId, invite_id, email] {
    const auto row = weak.lock();
    IListController* controller = row ? row->Controller() : nullptr;
    if (!controller) return;
    const std::u16string text =
        FormatPlaceholder(TranslateId(IDS_DELETE_INVITE_MESSAGE), "{email}", Core::Tools::Utf8StringToUtf16(email));
    // The controller outlives its lists' rows, also this one if the list
    // drops it while the box is open.
    if (controller->MessageBox(text, TranslateId(IDS_DELETE_INVITE_TITLE), mb::kIconWarning | mb::kOkCancel) ==
        id::kOk) {
      controller->DeleteInvite(device_id, invite_id);
    }
  });
}

// Paints images, labels and lines; the buttons and the edit are child windows.
void CItemInvites::DrawElements(Canvas& canvas) {
  for (const auto& image : images_) image->Draw(canvas);
  for (const auto& text : texts_) text->Draw(canvas);
  upper_line_.Draw(canvas);
  lower_line_.Draw(canvas);
}

// Enter sends the invitation and Escape hides the list. Both are posted like button clicks, so the
// command runs after the key has been dealt with.
bool CItemInvites::PreTranslateKeyDown(Wnd*, WPARAM key) {
  if (key != vk::kReturn && key != vk::kEscape) return false;
  PostMessage(kRunCommandMessage, key == vk::kReturn ? kSendInvite : kHideInvites, 0);
  return true;
}

// Sorts incoming commands: line buttons open their menu at once, the edit's notifications end
// here, and other ids are posted back as kRunCommandMessage for RunCommand.
LRESULT CItemInvites::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kCommand) {
    const unsigned id = CommandId(w);
    // Without this return, every notification of the edit would be posted as a command.
    if (id == kEmailEditId) return 0;
    if (id >= kLineButtonFirst && id < kLineButtonFirst + 1000) {
      const auto menu = MakeLineMenu(id - kLineButtonFirst);
      Wnd* button = FromHandle(static_cast<WindowHandle>(l));
      const Rect at = button ? button->GetWindowRect() : Rect{};
      menu->TrackPopup(*this, {at.left, at.bottom}, 0);
      return 0;
    }
    PostMessage(kRunCommandMessage, id, 0);
    return 0;
  }
  if (message == kRunCommandMessage) {
    RunCommand(static_cast<unsigned>(w));
    return 0;
  }
  return CItemBase::WindowProc(message, w, l);
}

}  // namespace tarvo::gui

/*
 * Shows and drives the heading row of one node. SetInfo stores the record; SetTexts fills the
 * labels from it, and UpdateContent derives colours, fold state, chat button, dot and avatar, then
 * lays everything out once. Renaming runs from BeginEdit to FinishRename, with editing_ guarding
 * against a second start or end, and the result goes to the list. WindowProc turns clicks,
 * hovering and the edit's loss of focus into these calls, while folding, menus and chats are
 * passed on to the list or its controller.
 */
#include "gui/windows/list/items/ItemHeader.h"

#include "gui/windows/Fonts.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/images/ImageCache.h"
#include "gui/windows/list/IList.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/list/VirtualKeys.h"
#include "gui/windows/list/items/NodeAvatar.h"
#include "gui/windows/list/items/RowTexts.h"
#include "gui/windows/model/Model.h"

namespace tarvo::gui {

using namespace platform::ui;

namespace {
constexpr ColorRef kHeaderBackground = 0xDCDCDC;
constexpr ColorRef kLocalBackground = 0xACACAC;
constexpr ColorRef kText = 0x353535;
constexpr ColorRef kLocalText = 0xFFFFFF;
// UpdateContent picks the dot: kDotConfirmed for nodeState 2, kDotOnline for another online state,
// kDotOffline otherwise.
constexpr unsigned kDotConfirmed = 1049;
constexpr unsigned kDotOffline = 1050;
constexpr unsigned kDotOnline = 1051;
constexpr unsigned kDefaultAvatar = 1036;
}  // namespace

CItemHeader::~CItemHeader() {
  if (Exists()) DestroyWindow();
}

void CItemHeader::CreateChildren() {
  SetBkColor(kHeaderBackground);
  online_dot_.SetImageById(kDotOnline);
  avatar_.SetImageById(kDefaultAvatar);
  CFontCache& fonts = CFontCache::Instance();
  node_id_.SetFont(fonts.GetFont(ScaleY(14), false, true), false);
  owner_.SetFont(fonts.GetFont(ScaleY(14), true, false), false);
  name_.SetFont(fonts.GetFont(ScaleY(14), false, false), false);
  status_.SetFont(fonts.GetFont(ScaleY(14), false, false), false);
  for (CTextLabel* label : {&node_id_, &owner_, &name_, &status_}) label->SetTextColor(kText);
  IListController* controller = GetOwnerList() ? GetOwnerList()->GetController() : nullptr;
  node_id_.SetVisible(controller && controller->GetShowNodeId());
  top_line_.SetVisible(false);
  fold_.Create(this, kFoldButtonId);
  chat_.Create(this, kChatButtonId);

  auto line = std::make_unique<CHLayout>();
  line->AddFixedSpacer({ScaleX(5), ScaleY(28)});
  line->AddItem(&fold_, false)->SetAlignV(1);
  line->AddFixedSpacer({ScaleX(5), 1});
  line->AddItem(&avatar_, false)->SetAlignV(1);
  line->AddFixedSpacer({ScaleX(5), 1});
  line->AddItem(&node_id_, false)->SetAlignV(1);
  line->AddItem(&owner_, false)->SetAlignV(1);
  line->AddItem(&name_, false)->SetAlignV(1)->SetStretchX(1);
  line->AddFixedSpacer({ScaleX(5), 1});
  line->AddItem(&chat_, false)->SetAlignV(1);
  line->AddFixedSpacer({ScaleX(5), 1});
  line->AddItem(&status_, false)->SetAlignV(1);
  line->AddFixedSpacer({8, 1});
  line->AddItem(&online_dot_, false)->SetAlignV(1);
  line->AddFixedSpacer({10, 1});
  layout_box_ = std::make_unique<CVLayout>();
  // Asked for on every rebuild; its changes report to it or lay it out.
  layout_box_->CacheMinSize();
  layout_box_->AddFixedSpacer({1, 1});
  layout_box_->AddItem(line.release(), true)->SetStretchX(1);
  layout_box_->AddItem(&bottom_line_, false)->SetStretchX(1);
  // Texts and look are set again here, since a record may have come before the window and both
  // depend on the owner list.
  SetTexts();
  UpdateContent();
  SetLayout(layout_box_.get());
  // Created after the layout; until then PlaceEdit returns at once. The rectangle is provisional,
  // because BeginEdit places the box before showing it.
  edit_.Create(this, Rect::FromOriginSize({30, 4}, {200, 20}), style::kChild, {}, kRenameEditId);
}

// The labels are filled even without a window; the rest waits until one exists.
void CItemHeader::SetInfo(const DeviceInfoPtr& info) {
  info_ = info;
  SetTexts();
  if (Exists()) UpdateContent();
}

// Splits the heading over three labels: id "n7", email "me" and name "PC" read "{n7}  me / PC".
// The id appears only if the controller asks for it, and the owner part only if the email is not
// empty.
void CItemHeader::SetTexts() {
  const auto header = Header();
  if (!header) {
    node_id_.SetText({});
    owner_.SetText({});
    status_.SetText({});
    return;
  }
  IListController* controller = GetOwnerList() ? GetOwnerList()->GetController() : nullptr;
  const bool show_id = controller && controller->GetShowNodeId();
  node_id_.SetText(show_id ? u"{" + header->id + u"}  " : u"");
  node_id_.SetVisible(show_id);
  owner_.SetText(header->email.empty() ? u"" : header->email + u" / ");
  owner_.SetVisible(!header->email.empty());
  name_.SetText(header->displayName);
  status_.SetText(HeaderStatusText(*header));
}

void CItemHeader::UpdateContent() {
  const auto header = Header();
  if (!header) return;
  const bool local = header->isLocal == 1;
  SetBkColor(local ? kLocalBackground : kHeaderBackground);
  for (CTextLabel* label : {&node_id_, &owner_, &name_, &status_}) label->SetTextColor(local ? kLocalText : kText);
  bottom_line_.SetColor(local ? kLocalBackground : 0xF9F9F9);
  top_line_.SetVisible(header->fixed != 0);

  // Comes after SetBkColor, because the button takes over the row's present background.
  fold_.SetBackgroundColor(GetBkColor());
  fold_.SetFolded(GetOwnerList() && GetOwnerList()->IsFolded(header->id));
  if (local) {
    fold_.SetAlternateImages();
  } else {
    fold_.SetDefaultImages();
  }
  // A node without devices has nothing to fold. WindowProc asks this same state before it lets a
  // double click fold.
  fold_.SetEnable(header->deviceCount > 0);
  ShowChatButton();

  // The local node counts as online whatever its nodeState. A remote node with state 0 gets the
  // offline dot, with 1 the online dot and with 2 the confirmed one; a local node with 0 still
  // gets the online dot.
  const bool online = local || header->nodeState != 0;
  online_dot_.SetImageById(!online ? kDotOffline : header->nodeState == 2 ? kDotConfirmed : kDotOnline);
  ShowAvatar();
  // One layout for all of it: a rebuild runs this on every header.
  LayOutAgain();
}

// For changes that touch only the chat button, such as hovering or renaming; it spares the avatar
// and the texts. Showing or hiding the button moves its neighbours, hence the new layout.
void CItemHeader::UpdateChatButton() {
  ShowChatButton();
  LayOutAgain();
}

// The check covers calls made before CreateChildren has built the layout.
void CItemHeader::LayOutAgain() {
  if (layout_box_) layout_box_->Layout();
  Invalidate();
}

// Leaves the layout to the caller, so that UpdateContent can lay out once after all its changes.
void CItemHeader::ShowChatButton() {
  const auto header = Header();
  if (!header) return;
  chat_.SetBackgroundColor(GetBkColor());
  // An empty email stands for the own account, so the button is offered only for active, online
  // remote nodes of that account.
  const bool own_remote_online =
      header->isLocal != 1 && header->email.empty() && header->nodeState != 0 && header->active;
  // The rename box reaches from the name to the dot, across the button's place, so the button is
  // hidden while editing.
  const bool shown = own_remote_online && !editing_;
  chat_.SetVisible(shown);
  chat_.SetEnable(shown);
  IListController* controller = GetOwnerList() ? GetOwnerList()->GetController() : nullptr;
  if (shown && controller && controller->GetModel()) {
    chat::Info& chat = controller->GetModel()->GetChatInfo();
    // A ready chat shows the unread look if messages wait, else the normal one. A chat that is not
    // ready shows the normal look only under the pointer and the no-chat look otherwise.
    const bool ready = chat.IsChatReady(header->id);
    if (ready || hover_) {
      if (ready && chat.HasUnreadMessages(header->id)) {
        chat_.SetUnreadLook();
      } else {
        chat_.SetNormalLook();
      }
    } else {
      chat_.SetNoChatLook();
    }
  }
}

// Mode 1 prefers a picture file and mode 2 always generates one; any other mode hides the avatar.
// A missing controller gives mode 0, so the code after the early return can rely on the
// controller.
void CItemHeader::ShowAvatar() {
  const auto header = Header();
  IListController* controller = GetOwnerList() ? GetOwnerList()->GetController() : nullptr;
  const int mode = controller ? controller->GetShowAvatars() : 0;
  if (mode != 1 && mode != 2) {
    avatar_.SetVisible(false);
    return;
  }
  std::u16string email = header->email;
  // Nodes of the own account carry no email, so the account's address is used for their picture.
  if (email.empty() && controller->GetModel()) email = controller->GetModel()->GetAccountEmail();
  std::shared_ptr<IDrawableImage> picture;
  if (mode == 2) {
    picture = GeneratedAvatar(email);
  } else if (!email.empty()) {
    const std::u16string path = controller->GetAvatarPath(email);
    // With no file path the picture is generated instead. If no picture results, or mode 1 has no
    // email at all, the default image below is used.
    picture = path.empty() ? GeneratedAvatar(email) : CPngCache::Instance().GetImageFromFile(path, false);
  }
  if (picture) {
    avatar_.SetImage(picture);
  } else {
    avatar_.SetImageById(kDefaultAvatar);
  }
  avatar_.SetVisible(true);
}

void CItemHeader::SetSize(CSize size) {
  CItemBase::SetSize(size);
  // The top line is not part of the layout, so its width has to follow the row here.
  top_line_.SetSize({size.cx, ScaleY(1)});
  PlaceEdit();
}

// Spans from the name's left edge to just before the dot: with the name at 80, the dot at 300 and
// a scaled gap of 5, the box is 215 wide. The positions come from the last layout. A very narrow
// row still gets a width of 1, never zero or less.
void CItemHeader::PlaceEdit() {
  if (!edit_.Exists()) return;
  const int left = name_.GetPosition().x;
  const int right = online_dot_.GetPosition().x - ScaleX(5);
  edit_.SetWindowPos(nullptr, left, ScaleY(4), std::max(right - left, 1), ScaleY(20), swp::kNoZOrder);
}

// A call during a running rename returns at once, so the text typed so far is not overwritten.
// editing_ is set before UpdateChatButton, which hides the chat button because of it.
void CItemHeader::BeginEdit() {
  if (editing_) return;
  const auto header = Header();
  edit_.SetText(header ? header->displayName : u"");
  PlaceEdit();
  editing_ = true;
  edit_.ShowWindow(true);
  edit_.SetFocus();
  UpdateChatButton();
}

void CItemHeader::EndEdit() {
  if (editing_) FinishRename();
}

// Ends the rename and hands the text to the list, from Enter, Escape, EndEdit or the loss of
// focus.
void CItemHeader::FinishRename() {
  if (!editing_) return;
  // Cleared before the box is hidden: hiding a focused edit can report a lost focus, which leads
  // back here, and that second call must return without applying the name twice.
  editing_ = false;
  const std::u16string text = edit_.GetText();
  edit_.ShowWindow(false);
  UpdateChatButton();
  const auto header = Header();
  if (IList* list = GetOwnerList()) {
    // The list is called also when the name is unchanged; the first argument then is false. Escape
    // takes this path, since it has put the old name back.
    list->ApplyEditedName(!header || text != header->displayName, header ? header->id : u"", 1, text);
  }
}

// Takes only Enter and Escape, and only when they are meant for the open rename box; other keys
// are left alone.
bool CItemHeader::PreTranslateKeyDown(Wnd* target, WPARAM key) {
  if (!editing_ || target != &edit_ || (key != vk::kReturn && key != vk::kEscape)) return false;
  // Escape gives up the rename: the name goes back before the edit ends.
  if (key == vk::kEscape) {
    const auto header = Header();
    edit_.SetText(header ? header->displayName : u"");
  }
  FinishRename();
  return true;
}

void CItemHeader::ToggleFold() {
  SelectInList();
  if (IList* list = GetOwnerList()) {
    const auto header = Header();
    list->ToggleFold(header ? header->id : u"no id");
  }
}

// The offline menu needs a remote node with empty email and nodeState 0. Without a header record
// the general menu is used.
unsigned CItemHeader::ContextMenuId() const {
  const auto header = Header();
  const bool offline_own = header && header->isLocal != 1 && header->email.empty() && header->nodeState == 0;
  return offline_own ? kOfflineOwnMenu : kHeaderMenu;
}

// Selects the row first, so the menu opens with this node as the list's selection.
void CItemHeader::ShowContextMenu() {
  SelectInList();
  IList* list = GetOwnerList();
  if (list && list->GetController()) list->GetController()->ShowPopupMenu(ContextMenuId());
}

// Paints the elements that have no window of their own; fold button, chat button and rename box
// are child windows.
void CItemHeader::DrawElements(Canvas& canvas) {
  top_line_.Draw(canvas);
  bottom_line_.Draw(canvas);
  online_dot_.Draw(canvas);
  if (avatar_.IsVisible()) avatar_.Draw(canvas);
  for (CTextLabel* label : {&node_id_, &owner_, &name_, &status_}) {
    if (label->IsVisible()) label->Draw(canvas);
  }
}

LRESULT CItemHeader::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kLButtonDblClk:
      if (fold_.IsEnable()) ToggleFold();
      return 0;
    // Only selects; the menu is opened by ShowContextMenu.
    case msg::kRButtonDown:
      SelectInList();
      return 0;
    case msg::kMouseMove:
      // Acts on the first move after the pointer enters. Leave tracking is asked for once per
      // visit, and the layout is not repeated for every move.
      if (!hover_) {
        TrackMouseLeave();
        hover_ = true;
        UpdateChatButton();
      }
      break;
    case msg::kMouseLeave:
      hover_ = false;
      UpdateChatButton();
      return 0;
    case msg::kCommand:
      switch (CommandId(w)) {
        case kFoldButtonId:
          ToggleFold();
          return 0;
        case kChatButtonId:
          if (IList* list = GetOwnerList(); list && list->GetController() && Header()) {
            list->GetController()->ChatOpenToNode(Header()->id);
          }
          return 0;
        case kRenameEditId:
          // Clicking elsewhere keeps the typed name, as Enter does. The edit's other notifications
          // need no action.
          if (CommandCode(w) == notify::kEditKillFocus) FinishRename();
          return 0;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return CItemBase::WindowProc(message, w, l);
}

}  // namespace tarvo::gui

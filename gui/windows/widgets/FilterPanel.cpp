/*
 * Shows the active device filter as a button on a coloured strip and turns clicks into commands.
 * The source supplies the filter and the counts; UpdateText writes them into the labels, lays
 * these out and resizes the button. A click is posted to the panel, which opens its menu and posts
 * the chosen command to the command target, while the link's command goes from the button straight
 * to that target. InitContent has to run before UpdateText, because it builds the layout that
 * UpdateText uses.
 */
#include "gui/windows/widgets/FilterPanel.h"

#include <algorithm>

#include "gui/windows/Scaling.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/i18n/Gettext.h"
#include "gui/windows/i18n/Placeholders.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/widgets/ControlItem.h"

using platform::ui::Canvas;
using platform::ui::LPARAM;
using platform::ui::LRESULT;
using platform::ui::Rect;
using platform::ui::WPARAM;
namespace msg = platform::ui::msg;

namespace {
constexpr platform::ui::ColorRef kNormal = 0xFB8A12;
constexpr platform::ui::ColorRef kHighlight = 0xEA8214;
constexpr platform::ui::ColorRef kWhite = 0xFFFFFF;
// Indexed by filter number minus one and parallel to kMenuCommands, so the two must change
// together: filter 2 uses entry 1, the USB title, whose menu item sends kCmdViewUsb.
constexpr int kTitles[] = {IDSP_FILTER_PANEL_ALL_DEVICES, IDSP_FILTER_PANEL_USB_DEVICES,
                           IDSP_FILTER_PANEL_SERIAL_PORTS, IDSP_FILTER_PANEL_CONNECTED_TO_ME};
constexpr unsigned kMenuCommands[] = {kCmdViewAll, kCmdViewUsb, kCmdViewSerial, kCmdViewOnlyConnected};
const std::u16string kBullet = u" \u2022 ";

std::u16string Counted(int count, int singular, int plural) {
  // Every index other than 0 takes the same plural text, so a language with several plural forms
  // gets one of them for all.
  const int form = Gettext::Instance().PluralIndex(count) != 0 ? plural : singular;
  return FormatPlaceholderInt(TranslateId(form), "{num}", count);
}

// Returns a heap-allocated font whose ownership has to pass to the receiver. The height is
// unscaled; ScaleY converts it here.
CFontX* OwnedFont(int height) {
  auto* font = new CFontX;
  font->Create(ScaleY(height), false, false);
  return font;
}
}  // namespace

FilterButton2::FilterButton2() : background_(kNormal) {}

bool FilterButton2::Create(platform::ui::Wnd* parent, int id) {
  initial_size_ = ScaledSize(166, 56);
  namespace style = platform::ui::style;
  return Wnd::Create(parent, Rect::FromOriginSize({0, 0}, initial_size_), style::kChild | style::kVisible,
                     u"FilterButton2", id);
}

void FilterButton2::SetController(IFilterSource* source) {
  source_ = source;
  // Before creation only the pointer is kept; the creation handler runs UpdateText once the layout
  // exists.
  if (Exists()) UpdateText();
}

void FilterButton2::InitContent() {
  // Create has already set the size. It is still empty when InitContent is called without a
  // window.
  if (initial_size_ == CSize{}) initial_size_ = ScaledSize(166, 56);
  title_.SetText(TranslateId(IDSP_FILTER_PANEL_ALL_DEVICES));
  title_.SetFont(OwnedFont(16), true);
  title_.SetTextColor(kWhite);
  summary_.SetText(u"...");
  summary_.SetFont(OwnedFont(12), true);
  summary_.SetTextColor(0xFDE1C3);
  image_.SetImageById(1062);
  link_.SetFontHeight(ScaleY(12));
  link_.SetUnderline(true);
  root_ = std::make_unique<CVLayout>();
  root_->SetMargins(ScaledSize(12, 8));
  auto* first = new CHLayout;
  first->AddItem(&title_, false);
  first->AddHSpace(ScaleX(4));
  // The offset puts the image's middle at two thirds of the title's height: for a title 21 high
  // and an image 8 high it is 14 - 4 = 10.
  first->AddItem(&image_, false)
      ->SetOffsetY(title_.GetDisplayTextSize().cy * 2 / 3 - image_.GetSize().cy / 2);
  root_->AddItem(first, true);
  root_->AddVSpace(ScaleY(1));
  auto* second = new CHLayout;
  second->AddItem(&summary_, false);
  second->AddItem(&link_, false);
  root_->AddItem(second, true);
  root_->AddVSpace(ScaleY(2));
}

void FilterButton2::UpdateText() {
  // Without a source the button reads as filter 1 with zero counts.
  const int mode = source_ ? source_->GetViewDevFilter() : 1;
  // Guards the index into kTitles. Any other number leaves texts, link and size as they were.
  if (mode < 1 || mode > 4) return;
  title_.SetText(TranslateId(kTitles[mode - 1]));
  const SNodeDeviceCounts counts = source_ ? source_->CountNodesAndDevices(mode) : SNodeDeviceCounts{};
  bool show_link = true;
  std::u16string summary;
  if (counts.shown_nodes > 0) {
    // One hidden node or device is enough: 1 node and 3 devices shown of 1 and 4 gives a link, 2
    // and 5 of 2 and 5 does not. When no node is shown the link stays on, even if there are none
    // to show.
    show_link = counts.shown_nodes != counts.all_nodes || counts.shown_devices != counts.all_devices;
    summary = TranslateId(IDSP_FILTER_PANEL_NODES_DEVICES);
    ReplacePlaceholder(summary, u"{nodes}",
                       Counted(counts.shown_nodes, IDSP_FILTER_PANEL_NODES_1, IDSP_FILTER_PANEL_NODES_N));
    ReplacePlaceholder(summary, u"{devices}",
                       Counted(counts.shown_devices, IDSP_NODE_STATUS_DEVICES_1, IDSP_NODE_STATUS_DEVICES_2));
    // The bullet separates the summary from the link behind it, so it is added only when there is
    // a link.
    if (show_link) summary += kBullet;
  } else {
    summary = TranslateId(mode == 4 ? IDSP_FILTER_PANEL_CONNS_0 : IDSP_FILTER_PANEL_DEVICES_0) + kBullet;
  }
  summary_.SetText(summary);
  link_.SetVisible(show_link);

  // The positions read below come from the second pass, made after the root has taken its minimum
  // size.
  root_->Layout();
  const CSize root = root_->GetMinSize();
  root_->SetSize(root);
  root_->Layout();
  const int title_right = image_.GetPosition().x + image_.GetSize().cx;
  int summary_right = summary_.GetPosition().x + summary_.GetSize().cx;
  if (show_link) summary_right += link_.GetSize().cx;
  // The wider row decides the width: at scale 1, right edges of 150 and 190 give 198. This size
  // may fall below the initial one; only the window is held to that minimum.
  computed_size_ = {ScaleX(8) + std::max(title_right, summary_right),
                    summary_.GetPosition().y + summary_.GetSize().cy + ScaleY(10)};
  ResizeControl(*this, {std::max(initial_size_.cx, computed_size_.cx), std::max(initial_size_.cy, computed_size_.cy)});
  Invalidate();
}

void FilterButton2::SetHighlight(bool highlight) {
  background_ = highlight ? kHighlight : kNormal;
  // The link has a background colour of its own, which must follow or it would stand out as a
  // patch.
  link_.SetBackgroundColor(background_);
  link_.Invalidate();
  Invalidate();
}

LRESULT FilterButton2::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  switch (message) {
    case msg::kCreate: {
      const LRESULT result = Wnd::WindowProc(message, w, l);
      if (result == -1) return result;
      InitContent();
      // Comes after InitContent, which sets the link's font and adds it to the layout, and before
      // UpdateText, which reads its size.
      link_.Create(TranslateId(IDSP_FILTER_PANEL_SHOW_ALL_LINK), {0, 0}, this, kLinkId);
      link_.SetTextColors(kWhite, kWhite, kWhite, kWhite);
      link_.SetBackgroundColor(kNormal);
      UpdateText();
      SetHighlight(false);
      return result;
    }
    case msg::kMouseMove:
      if (!tracking_) {
        TrackMouseLeave();
        tracking_ = true;
        SetHighlight(true);
      }
      break;
    case msg::kMouseLeave:
      // While the button is held down the leave is ignored, and the release decides about the
      // highlight.
      if (!pressed_) {
        tracking_ = false;
        SetHighlight(false);
      }
      break;
    case msg::kLButtonDown:
      if (!pressed_) {
        pressed_ = true;
        SetHighlight(true);
        // Capture brings the release here even if it happens outside the button; otherwise
        // pressed_ would stay set.
        SetCapture();
      }
      break;
    case msg::kLButtonUp: {
      const bool was_pressed = pressed_;
      if (pressed_ && GetCapture() == this) ReleaseCapture();
      pressed_ = false;
      // Only a press that began on the button and ends inside it is a click. A release outside
      // also clears tracking_, because the leave was ignored during the press.
      if (GetClientRect().Contains(platform::ui::PointFromLParam(l))) {
        if (was_pressed && GetParent()) GetParent()->PostMessage(UWM_FILTER_BTN_CLICK, 0, 0);
      } else {
        tracking_ = false;
        SetHighlight(false);
      }
      break;
    }
    case msg::kCommand:
      // The link reports to this button, its parent, which passes the click on under another
      // command id.
      if (platform::ui::CommandId(w) == kLinkId && command_target_) {
        command_target_->PostMessage(msg::kCommand, platform::ui::CommandWParam(kCmdShowAll, 0), 0);
        return 0;
      }
      break;
    default:
      break;
  }
  return Wnd::WindowProc(message, w, l);
}

void FilterButton2::OnDraw(Canvas& canvas, const Rect& client) {
  canvas.FillRect(client, background_);
  title_.Draw(canvas);
  summary_.Draw(canvas);
  image_.Draw(canvas);
}

FilterPanel::FilterPanel() = default;

void FilterPanel::SetCommandTarget(platform::ui::Wnd* target) {
  command_target_ = target;
  button_.SetCommandTarget(target);
}

bool FilterPanel::Create(platform::ui::Wnd* parent, int id) {
  namespace style = platform::ui::style;
  return Wnd::Create(parent, Rect::FromOriginSize(position_, size_),
                     style::kChild | (visible_ ? style::kVisible : 0), u"FilterPanel", id);
}

void FilterPanel::SetController(IFilterSource* source) {
  source_ = source;
  button_.SetController(source);
}

void FilterPanel::SetWidth(int width) {
  size_.cx = width;
  // The height can grow here but not shrink: a strip of 56 with a button of 60 becomes 60 and
  // stays so if the button gets lower.
  size_.cy = std::max(size_.cy, button_.GetWindowRect().Height());
  ResizeControl(*this, size_);
  Invalidate();
}

void FilterPanel::SetTop(int y) {
  position_.y = y;
  MoveControl(*this, position_);
}

LRESULT FilterPanel::WindowProc(unsigned message, WPARAM w, LPARAM l) {
  if (message == msg::kCreate) {
    const LRESULT result = Wnd::WindowProc(message, w, l);
    if (result == -1) return result;
    if (size_.cx == 0) size_.cx = ScaleX(480);
    if (size_.cy == 0) size_.cy = ScaleY(56);
    menu_ = std::make_unique<platform::ui::Menu>();
    for (int i = 0; i < 4; ++i) menu_->AppendItem(kMenuCommands[i], TranslateId(kTitles[i]));
    // Set before the button is created, so that its creation handler already shows the real counts
    // and the height read below fits them.
    button_.SetController(source_);
    button_.Create(this, 1);
    button_.SetWindowPos(nullptr, ScaleX(8), 0, 0, 0, platform::ui::swp::kNoSize | platform::ui::swp::kNoZOrder);
    const int button_height = button_.GetWindowRect().Height();
    if (button_height > size_.cy) size_.cy = button_height;
    ResizeControl(*this, size_);
    return result;
  }
  // Either the button's posted click or a command with id 1, the id the button is created with,
  // opens the menu.
  if (message == UWM_FILTER_BTN_CLICK || (message == msg::kCommand && platform::ui::CommandId(w) == 1)) {
    OpenMenu();
    return 0;
  }
  return Wnd::WindowProc(message, w, l);
}

void FilterPanel::OpenMenu() {
  if (!menu_ || !command_target_) return;
  // The panel answers for the items' state; the choice goes to the target.
  const unsigned chosen = menu_->TrackPopup(*this, {ScaleX(9), size_.cy}, platform::ui::tpm::kReturnCmd);
  // 0 means that the menu was closed without a choice.
  if (chosen != 0) command_target_->PostMessage(msg::kCommand, platform::ui::CommandWParam(chosen, 0), 0);
}

bool FilterPanel::OnCmdMsg(unsigned id, int code, platform::ui::CmdUI* ui) {
  const bool filter = std::find(std::begin(kMenuCommands), std::end(kMenuCommands), id) != std::end(kMenuCommands);
  // Only the state query for the four filters is answered here; everything else goes to the base
  // class.
  if (!filter || code != platform::ui::command_code::kUpdateUi || !ui) return Wnd::OnCmdMsg(id, code, ui);
  ui->Enable(true);
  return true;
}

bool FilterPanel::OnEraseBackground(Canvas& canvas) {
  // The same value as kNormal, so the button blends into the strip until it is highlighted.
  canvas.FillRect(GetClientRect(), 0xFB8A12);
  return true;
}

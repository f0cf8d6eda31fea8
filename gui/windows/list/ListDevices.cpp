#include "gui/windows/list/ListDevices.h"

#include <cassert>
#include <chrono>
#include <ctime>

#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "gui/windows/TaskManager.h"
#include "gui/windows/WindowMessages.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/list/RowFactory.h"
#include "gui/windows/list/VirtualKeys.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/usb_tree/NodesFoldState.h"
#include "platform/ui/window/RegisteredMessages.h"

namespace tarvo::gui {

using namespace platform::ui;

namespace {
constexpr unsigned kUnfoldAllCommand = 36868;
constexpr unsigned kFoldAllCommand = 36869;
constexpr unsigned kDeviceListFlags = CNodeTree::kLocal | CNodeTree::kOwnAccount | CNodeTree::kAvailable;
constexpr unsigned kShareDialogFlags = CNodeTree::kLocal | CNodeTree::kMulticonnect;
// "Show more" in the share dialog: every USB device of this computer not
// shared yet, the dongles (several clients) and the others alike.
constexpr unsigned kShareDialogAllFlags = CNodeTree::kLocal;

unsigned FirstPassFlags(int list_kind) {
  switch (list_kind) {
    case 0: return kDeviceListFlags;
    case 1: return kShareDialogFlags;
    default: return kShareDialogAllFlags;
  }
}
constexpr unsigned kOtherAccountsFlags = CNodeTree::kOtherAccounts | CNodeTree::kAvailable;
}  // namespace

bool IsSelectableInfo(const DeviceInfoPtr& info) {
  if (ToBaseDeviceInfo(info)) return true;
  return ToSpecialInfoInvites(info) != nullptr;
}

CListDevices::CListDevices(int list_kind, ColorRef filler_color) : list_kind_(list_kind), filler_color_(filler_color) {}

CListDevices::~CListDevices() {
  weak_self_.Drop();
  // Rows before the layout that points at them, the plate (their parent
  // window) last.
  layout_.reset();
  map_.reset();
  unclaimed_.clear();
  own_rows_.clear();
  retired_rows_.clear();
  last_row_.reset();
  retired_last_row_.reset();
  plate_.reset();
  DetachModel();
}

void CListDevices::StoreController(IListController* controller, const std::string& key) {
  assert(controller);
  controller_ = controller;
  model_ = controller->GetModel();
  assert(model_);
  key_ = key;
}

void CListDevices::Attach(IListController* controller, const std::string& key) {
  StoreController(controller, key);
  const auto tasks = controller->GetTaskManager();
  assert(tasks);
  if (tasks) {
    // The list outlives its registration: DetachModel runs in the
    // destructor, and queued calls find the list through a weak reference.
    const std::weak_ptr<CListDevices> weak = weak_self_.Get();
    model_->AddActionChangedCallback(key, tasks->WrapForGuiThreadWithString([weak](const std::u16string& id) {
      if (const auto list = weak.lock()) list->OnActionChanged(id);
    }));
    model_->AddDeviceChangedCallback(key, tasks->WrapForGuiThreadWithString([weak](const std::u16string& id) {
      if (const auto list = weak.lock()) list->OnDeviceChanged(id);
    }));
  }
  if (model_->GetNodeTree()) CreateListFromModel();
}

void CListDevices::DetachModel() {
  if (!model_) return;
  model_->RemoveActionChangedCallback(key_);
  model_->RemoveDeviceChangedCallback(key_);
}

void CListDevices::CreateListWindow(CListScrollWindow* window) {
  if (window == window_) return;
  assert(!window_ && "a list gets a second window");
  window_ = window;
  plate_ = std::make_unique<CBasePlate>();
  plate_->Create(window);
  NewLayout();
  EndWithFiller();
}

void CListDevices::NewLayout() { layout_ = std::make_unique<CVLayout>(); }

void CListDevices::StartRows() {
  infos_ = std::make_unique<DeviceInfoList>();
  NewLayout();
  retired_rows_ = std::move(own_rows_);
  own_rows_.clear();
  for (const auto& row : retired_rows_) row->Window().ShowWindow(false);
}

void CListDevices::SetLastRow(std::unique_ptr<CItemBase> row) {
  if (row) {
    retired_last_row_ = std::move(last_row_);
    if (retired_last_row_) retired_last_row_->ShowWindow(false);
    last_row_ = std::move(row);
    last_row_->SetOwnerList(this);
    last_row_->CreateItemWindow(plate_.get());
  }
  layout_->AddItem(last_row_.get(), false)->SetStretchX(1)->SetStretchY(1);
  LayOut();
}

void CListDevices::EndWithFiller() {
  // A filler shows nothing of its own: the one of the previous rebuild
  // serves again, which spares a window per rebuild.
  const bool kept = dynamic_cast<CItemFillerSolid*>(last_row_.get()) != nullptr;
  SetLastRow(kept ? nullptr : std::make_unique<CItemFillerSolid>(filler_color_));
}

void CListDevices::LayOut() {
  // At least as wide as the rows are already: a new layout starts at its
  // minimum width, and sizing every row down and up again per rebuild
  // would move each row's window twice.
  CSize size = layout_->GetSize();
  rows_size_ = size;
  if (plate_) size.cx = std::max(size.cx, plate_->GetClientRect().Width());
  cached_size_ = {-1, -1};
  layout_->SetPosition({0, 0});
  layout_->SetSize(size);
  if (window_) window_->SetContentSize(size);
}

std::unique_ptr<CItemBase> CListDevices::MakeEmptyRow() { return MakeEmptyStateRow(list_kind_); }

void CListDevices::CreateListFromModel() {
  std::lock_guard lock(rebuild_lock_);
  assert(model_ && window_ && plate_);
  const auto tree = model_->GetNodeTree();
  if (!tree) {
    TARVO_LOGGER(logger);
    logger.Trace("CListDevices::CreateListFromModel: %s", "shptrTree is empty");
    return;
  }
  const auto rows = tree->CollectRows(&controller_->GetNodesFoldState(),
                                      FirstPassFlags(list_kind_), 0, true);
  const std::u16string select_id = selected_ ? selected_->GetId() : controller_->GetSelectedItemId();
  bool found = false;
  selected_ = nullptr;
  StartRows();
  auto map = std::make_shared<CMapIdItem>();
  map->SetPredecessor(map_);
  map_ = map;
  for (const DeviceInfoPtr& info : *rows) AddModelRow(info, select_id, found);
  if (list_kind_ == 0) {
    const auto others = tree->CollectRows(&controller_->GetNodesFoldState(), kOtherAccountsFlags, 0, true);
    for (const DeviceInfoPtr& info : *others) AddModelRow(info, select_id, found);
  }
  if (!found) controller_->ClearSelectedItemId();
  ReleaseUnclaimedRows();
  if (infos_->empty()) {
    SetLastRow(MakeEmptyRow());
  } else {
    EndWithFiller();
  }
}

void CListDevices::ReleaseUnclaimedRows() {
  // Destroying a row window costs milliseconds in a plate of a thousand;
  // the rows that no record claimed vanish now and go after this turn of
  // the window thread (or with the list, if sooner).
  // A row whose own message asked for the rebuild is thus never destroyed
  // under its feet.
  std::shared_ptr<CMapIdItem> rows = map_->TakeUnclaimed();
  if (!rows || rows->Empty()) return;
  const auto tasks = controller_->GetTaskManager();
  if (!tasks) return;
  // Two rebuilds in one turn each keep their rows until the turn is over.
  unclaimed_.push_back(rows);
  const std::weak_ptr<CListDevices> weak = weak_self_.Get();
  const std::weak_ptr<CMapIdItem> queued = rows;
  tasks->Queue([weak, queued] {
    const std::shared_ptr<CListDevices> list = weak.lock();
    const std::shared_ptr<CMapIdItem> done = queued.lock();
    if (list && done) std::erase(list->unclaimed_, done);
  });
}

void CListDevices::AddModelRow(const DeviceInfoPtr& info, const std::u16string& select_id, bool& found) {
  auto select_if_wanted = [&](IItem* row) {
    if (row && !select_id.empty() && row->GetId() == select_id) {
      selected_ = row;
      row->OnSelected();
      found = true;
    }
  };
  if (const DeviceInfoPtr error = model_->FindError(info->GetId())) AddRow(error, map_.get(), false);
  select_if_wanted(AddRow(info, map_.get(), false));
  if (list_kind_ != 0) return;
  const auto invites = model_->GetInvitesInfo();
  if (invites && invites->deviceId == info->GetId()) select_if_wanted(AddRow(invites, map_.get(), false));
}

IItem* CListDevices::AddRow(const DeviceInfoPtr& info, CMapIdItem* map, bool relayout) {
  IItem* row = map ? map->GetOrCreateItem(*this, info) : CreateRow(info);
  assert(row);
  if (!row) return nullptr;
  if (!map) own_rows_.emplace_back(row);
  row->SetOwnerList(this);
  // A row kept from the last build was handed its record, and shows it, as
  // the map gave it back.
  if (!row->IsCreated()) {
    row->CreateItemWindow(plate_.get());
    row->SetInfo(info);
  }
  if (!infos_) infos_ = std::make_unique<DeviceInfoList>();
  infos_->push_back(info);
  layout_->AddItem(row, false)->SetStretchX(1);
  if (relayout) LayOut();
  return row;
}

void CListDevices::RemoveRow(const DeviceInfoPtr& info) {
  const std::u16string id = info->GetId();
  const DeviceInfoList infos = GetInfos();
  selected_ = nullptr;
  StartRows();
  map_.reset();
  for (const DeviceInfoPtr& kept : infos) {
    if (kept->GetId() != id) AddRow(kept, nullptr, false);
  }
  EndWithFiller();
}

IItem* CListDevices::CreateRow(const DeviceInfoPtr& info) { return MakeRow(info, list_kind_).release(); }

void CListDevices::SelectItem(IItem* row) {
  if (window_) window_->SetFocus();
  if (row == selected_) return;
  if (selected_) selected_->OnDeselected();
  selected_ = row == last_row_.get() ? nullptr : row;
  if (row) row->OnSelected();
  if (list_kind_ == 0 && controller_) controller_->SetSelectedItemId(selected_ ? selected_->GetId() : u"");
  if (window_ && window_->GetParent()) {
    window_->GetParent()->PostMessage(RegisterWindowMessage(kListDevicesSelectingMessageName), 0, 0);
  }
}

void CListDevices::SelectItemById(const std::u16string& id) {
  IItem* row = FindRow(id);
  if (row && row != selected_) SelectItem(row);
}

void CListDevices::SetEnabled(bool enabled) {
  if (window_) window_->SetEnable(enabled);
  CreateListFromModel();
}

bool CListDevices::IsEnabled() { return window_ && window_->IsEnable(); }

void CListDevices::ToggleFold(const std::u16string& node_id) {
  controller_->GetNodesFoldState().ToggleNode(node_id);
  CreateListFromModel();
}

bool CListDevices::IsFolded(const std::u16string& node_id) {
  return controller_ && controller_->GetNodesFoldState().IsNodeFolded(node_id);
}

CSize CListDevices::GetContentSize() { return layout_ ? layout_->GetSize() : CSize{}; }

void CListDevices::SetSize(CSize size) {
  // At least what the rows need, not what the layout was last given: a
  // list that once filled a larger view (or the width a scroll bar now
  // takes) shrinks with its view instead of scrolling over its filler.
  size = {std::max(size.cx, rows_size_.cx), std::max(size.cy, rows_size_.cy)};
  assert(plate_);
  // The view may have grown over rows whose windows wait out of sight.
  plate_->PlaceRowsInSight();
  if (size == cached_size_) return;
  cached_size_ = size;
  const Rect client = plate_->GetClientRect();
  if (client.Width() != size.cx || client.Height() != size.cy) {
    plate_->SetWindowPos(nullptr, 0, 0, size.cx, size.cy, swp::kNoMove | swp::kNoZOrder | swp::kNoCopyBits);
  }
  // The layout that a rebuild has just laid out at this size stays as it
  // is: laying out 1,000 rows again would cost as much as the first time.
  if (layout_->GetSize() != size) layout_->SetSize(size);
  if (window_) window_->SetContentSize(GetContentSize());
}

bool CListDevices::OnKey(unsigned key, unsigned) {
  switch (key) {
    case vk::kReturn:
      if (!selected_) return false;
      selected_->OnEnterKey();
      return true;
    case vk::kSpace:
      if (!selected_) return false;
      ScrollIntoView(selected_);
      return true;
    case vk::kUp:
    case vk::kDown:
      if (!infos_ || infos_->empty()) return false;
      MoveSelection(key == vk::kUp ? -1 : 1);
      return true;
    case vk::kAdd:
    case vk::kOemPlus:
      if (controller_) controller_->PostCommand(kUnfoldAllCommand);
      return true;
    case vk::kSubtract:
    case vk::kOemMinus:
      if (controller_) controller_->PostCommand(kFoldAllCommand);
      return true;
    case vk::kF2:
      if (!selected_) return false;
      selected_->BeginEdit();
      return true;
    default:
      return false;
  }
}

void CListDevices::MoveSelection(int delta) {
  std::vector<DeviceInfoPtr> selectable;
  for (const DeviceInfoPtr& info : *infos_) {
    if (IsSelectableInfo(info)) selectable.push_back(info);
  }
  const int n = static_cast<int>(selectable.size());
  int index = 0;
  if (selected_) {
    index = n;
    for (int i = 0; i < n; ++i) {
      if (selectable[i]->GetId() == selected_->GetId()) index = i;
    }
    index = std::clamp(index + delta, 0, std::max(n - 1, 0));
  }
  IItem* row = index < n ? FindRow(selectable[index]->GetId()) : nullptr;
  if (!row) row = last_row_.get();
  SelectItem(row);
  if (row != last_row_.get()) ScrollIntoView(row);
}

void CListDevices::ScrollIntoView(IItem* row) {
  if (!window_) return;
  const int height = window_->GetViewSize().cy;
  const int scroll = window_->GetScrollPosition().y;
  const int top = row->GetPosition().y;
  const int h = row->GetSize().cy;
  if (top - scroll >= 0 && top - scroll + h - 1 < height) return;
  const CPoint position = window_->GetScrollPosition();
  if (h < height && top - scroll >= 0) {
    window_->ScrollTo({position.x, top + h - height});
  } else {
    window_->ScrollTo({position.x, top});
  }
}

void CListDevices::ShowContextMenu() {
  if (selected_) selected_->ShowContextMenu();
}

void CListDevices::EditSelected() {
  if (selected_) {
    selected_->BeginEdit();
  } else {
    NotifyEditEnded();
  }
}

bool CListDevices::ApplyEditedName(bool changed, const std::u16string& id, int type, const std::u16string& text) {
  if (!controller_) return false;
  controller_->ApplyEditedName(changed, id, type, text);
  return true;
}

void CListDevices::NotifyEditEnded() {
  if (controller_) controller_->EndModal();
}

void CListDevices::OnActionChanged(const std::u16string& device_id) {
  TARVO_LOGGER(logger);
  logger.Trace("CListDevices::OnActionChangedCallback_Gui");
  assert(model_);
  if (IItem* row = FindRow(device_id)) row->RefreshButtons();
  const auto invites = model_->GetInvitesInfo();
  if (invites && invites->deviceId == device_id) {
    if (IItem* row = FindRow(invites->GetId())) row->RefreshButtons();
  }
}

void CListDevices::OnDeviceChanged(const std::u16string& device_id) {
  TARVO_LOGGER(logger);
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  logger.Trace("CListDevices::OnDeviceChangedCallback_Gui: (%02d:%02d:%02d:%03d): %s", local.tm_hour, local.tm_min,
               local.tm_sec, millis, Core::Tools::Utf16StringToUtf8(device_id).c_str());
  if (IItem* row = FindRow(device_id)) row->UpdateContent();
}

}  // namespace tarvo::gui

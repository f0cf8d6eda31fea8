/*
 * Shows the model's activity entries as rows that the list itself owns. Attach registers for
 * changes and builds the rows once; each change then runs the same full rebuild on the GUI thread.
 * The window must exist before Attach, since the rebuild asserts it.
 */
#include "gui/windows/list/ListActivity.h"

#include <cassert>

#include "gui/windows/TaskManager.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/list/ListScrollWindow.h"
#include "gui/windows/list/VirtualKeys.h"
#include "gui/windows/list/items/ItemActivity.h"
#include "gui/windows/model/Model.h"

namespace tarvo::gui {

CListActivity::~CListActivity() {
  if (model_) model_->RemoveActivityChangedCallback(key_);
}

void CListActivity::Attach(IListController* controller, const std::string& key) {
  StoreController(controller, key);
  const auto tasks = controller->GetTaskManager();
  assert(tasks);
  if (tasks) {
    // A weak reference lets a call still queued when the list goes away do nothing.
    const std::weak_ptr<CListActivity> weak = weak_self_.Get<CListActivity>();
    model_->AddActivityChangedCallback(key, tasks->WrapForGuiThread([weak] {
      if (const auto list = weak.lock()) list->CreateListFromActivity();
    }));
  }
  CreateListFromActivity();
}

void CListActivity::CreateListFromActivity() {
  assert(model_ && window_);
  // StartRows retires the old rows, so a selection kept here would point at one of them.
  selected_ = nullptr;
  StartRows();
  map_.reset();
  const auto entries = model_->GetActivities();
  // Without a map each entry gets a new row; layout waits for SetLastRow, which runs it once for
  // all.
  for (const DeviceInfoPtr& entry : *entries) AddRow(entry, nullptr, false);
  if (entries->empty()) {
    SetLastRow(std::make_unique<CItemEmptyActivity>());
  } else {
    EndWithFiller();
  }
}

bool CListActivity::OnKey(unsigned key, unsigned repeat) {
  if (key != vk::kUp && key != vk::kDown) return CListDevices::OnKey(key, repeat);
  if (window_) window_->ScrollLines(key == vk::kUp ? -1 : 1);
  return true;
}

void CListActivity::ShowContextMenu() {
  assert(plate_);
  if (controller_) controller_->ShowPopupMenu(kActivityMenu);
}

}  // namespace tarvo::gui

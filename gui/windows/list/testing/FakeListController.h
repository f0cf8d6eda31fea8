/*
 * Stands in for the real list controller with plain public state that a test sets up and inspects.
 * Getters answer from the fields at the moment of the call, so changing a field affects the next
 * query. Actions append to `calls`, while getters and selection changes do not, which keeps the
 * log down to requests worth checking.
 */
#pragma once

#include <string>
#include <vector>

#include "gui/windows/TaskManager.h"
#include "gui/windows/list/IListController.h"
#include "gui/windows/model/Model.h"
#include "gui/windows/usb_tree/NodesFoldState.h"

// A controller for the lists' tests: it owns a model, a task manager and a
// fold state, and records what the rows ask of it as text lines.
namespace tarvo::gui::Testing {

class FakeListController : public IListController {
 public:
  // Points at the member itself, so it is valid only as long as this controller lives, and edits
  // through it are seen by the invites methods.
  CModel* GetModel() override { return &model; }
  std::shared_ptr<CTaskManager> GetTaskManager() override { return tasks; }
  NodesFoldState& GetNodesFoldState() override { return folds; }
  std::u16string GetSelectedItemId() override { return selected_id; }
  void SetSelectedItemId(const std::u16string& id) override { selected_id = id; }
  void ClearSelectedItemId() override { selected_id.clear(); }
  void ToggleInvitesList() override;
  void HideInvitesList() override;
  bool IsInvitesListShown(const std::u16string& device_id) override;
  void ApplyEditedName(bool changed, const std::u16string& id, int type, const std::u16string& text) override;
  void EndModal() override { calls.push_back("EndModal"); }
  int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned type) override;
  void ChatOpenToNode(const std::u16string& node_id) override;
  // Every id gets an empty path, so no avatar file is involved.
  std::u16string GetAvatarPath(const std::u16string&) override { return {}; }
  bool AddInvite(const std::u16string& device_id, const std::string& email) override;
  bool DeleteInvite(const std::u16string& device_id, const std::string& invite_id) override;
  bool DisconnectConnection(const std::u16string& device_id, const std::string& connection_id) override;
  bool ConnectDevice(const std::u16string& device_id) override;
  bool LockDevice(const std::u16string& device_id, bool share, bool flag) override;
  void RunShareDialog() override { calls.push_back("RunShareDialog"); }
  // Returns at once with just the id recorded; a command that a menu choice would cause has to be
  // sent by the test.
  void ShowPopupMenu(unsigned id) override { calls.push_back("ShowPopupMenu " + std::to_string(id)); }
  void PostCommand(unsigned id) override { calls.push_back("PostCommand " + std::to_string(id)); }
  bool GetShowNodeId() override { return show_node_id; }
  int GetShowAvatars() override { return show_avatars; }

  CModel model;
  std::shared_ptr<CTaskManager> tasks = std::make_shared<CTaskManager>();
  NodesFoldState folds;
  // Empty means nothing is selected; ToggleInvitesList relies on that and then opens nothing.
  std::u16string selected_id;
  // Oldest call first. Nothing here empties it, so a test that checks one step clears it
  // beforehand.
  std::vector<std::string> calls;
  // The button each message box is answered with.
  int message_box_answer = 1;
  bool show_node_id = false;
  int show_avatars = 2;
};

}  // namespace tarvo::gui::Testing

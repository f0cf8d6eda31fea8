#pragma once

#include <memory>
#include <string>

// What the lists and their rows ask of the client's controller. The
// controller implements it; tests use a recording fake. Row and device ids
// are the model's wide ids.
namespace tarvo::gui {

class CModel;
class CTaskManager;
class NodesFoldState;

class IListController {
 public:
  virtual ~IListController() = default;

  virtual CModel* GetModel() = 0;
  virtual std::shared_ptr<CTaskManager> GetTaskManager() = 0;
  virtual NodesFoldState& GetNodesFoldState() = 0;

  virtual std::u16string GetSelectedItemId() = 0;
  virtual void SetSelectedItemId(const std::u16string& id) = 0;
  virtual void ClearSelectedItemId() = 0;

  virtual void ToggleInvitesList() = 0;
  virtual void HideInvitesList() = 0;
  virtual bool IsInvitesListShown(const std::u16string& device_id) = 0;

  // Type 1 a computer name, 2 a device description, 3 a port name.
  virtual void ApplyEditedName(bool changed, const std::u16string& id, int type, const std::u16string& text) = 0;
  virtual void EndModal() = 0;
  // A message box owned by the main window; the id of the button chosen
  // (platform::ui::id).
  virtual int MessageBox(const std::u16string& text, const std::u16string& caption, unsigned type) = 0;
  virtual void ChatOpenToNode(const std::u16string& node_id) = 0;
  virtual std::u16string GetAvatarPath(const std::u16string& email) = 0;

  virtual bool AddInvite(const std::u16string& device_id, const std::string& email) = 0;
  virtual bool DeleteInvite(const std::u16string& device_id, const std::string& invite_id) = 0;
  virtual bool DisconnectConnection(const std::u16string& device_id, const std::string& connection_id) = 0;
  virtual bool ConnectDevice(const std::u16string& device_id) = 0;
  virtual bool LockDevice(const std::u16string& device_id, bool share, bool flag) = 0;

  // Runs the share dialog modally without a preselected device, then
  // brings the main window to the front.
  virtual void RunShareDialog() = 0;
  // Opens an application popup menu at the mouse position.
  virtual void ShowPopupMenu(unsigned menu_id) = 0;
  // A command of the main window (WM_COMMAND posted to it).
  virtual void PostCommand(unsigned id) = 0;
  // The application's settings the rows show.
  virtual bool GetShowNodeId() = 0;
  // 0 off, 1 loaded pictures, 2 generated pictures.
  virtual int GetShowAvatars() = 0;
};

}  // namespace tarvo::gui

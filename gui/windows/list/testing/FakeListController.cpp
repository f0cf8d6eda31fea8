/*
 * Turns the calls that list rows make into text lines appended to `calls`, so a test can compare
 * what was asked and in what order. The invites list is the exception to pure recording: toggling
 * and hiding it also change `model`, and IsInvitesListShown reads the answer back from there.
 * Device and invite actions leave the model alone and report success.
 */
#include "gui/windows/list/testing/FakeListController.h"

#include "common/Core/Tools.h"

namespace tarvo::gui::Testing {

namespace {
// The log holds narrow strings, so UTF-16 ids and texts are converted before they are joined to a
// line.
std::string Utf8(const std::u16string& text) { return Core::Tools::Utf16StringToUtf8(text); }
}  // namespace

// Closes the list when it is open for the selected device, otherwise opens it there. With "a" open
// and "b" selected, one call moves it to "b" and a second closes it. With nothing selected, a list
// open for another device stays open.
void FakeListController::ToggleInvitesList() {
  calls.push_back("ToggleInvitesList");
  const auto open = model.GetInvitesInfo();
  if (open && open->deviceId == selected_id) {
    model.ClearInvitesDevice();
  } else if (!selected_id.empty()) {
    model.SetInvitesDevice(selected_id);
  }
}

void FakeListController::HideInvitesList() {
  calls.push_back("HideInvitesList");
  model.ClearInvitesDevice();
}

// A query, so it leaves no line in `calls`. It is false for every id while no invites are open.
bool FakeListController::IsInvitesListShown(const std::u16string& device_id) {
  const auto open = model.GetInvitesInfo();
  return open && open->deviceId == device_id;
}

void FakeListController::ApplyEditedName(bool changed, const std::u16string& id, int type, const std::u16string& text) {
  calls.push_back("ApplyEditedName " + std::string(changed ? "changed " : "unchanged ") + Utf8(id) + " " +
                  std::to_string(type) + " " + Utf8(text));
}

// The line puts the caption before the text, the reverse of the parameters, and leaves out the
// type.
int FakeListController::MessageBox(const std::u16string& text, const std::u16string& caption, unsigned) {
  calls.push_back("MessageBox " + Utf8(caption) + ": " + Utf8(text));
  return message_box_answer;
}

void FakeListController::ChatOpenToNode(const std::u16string& node_id) { calls.push_back("ChatOpenToNode " + Utf8(node_id)); }

// True comes back for any input, as from the four methods below, so callers take their success
// path.
bool FakeListController::AddInvite(const std::u16string& device_id, const std::string& email) {
  calls.push_back("AddInvite " + Utf8(device_id) + " " + email);
  return true;
}

bool FakeListController::DeleteInvite(const std::u16string& device_id, const std::string& invite_id) {
  calls.push_back("DeleteInvite " + Utf8(device_id) + " " + invite_id);
  return true;
}

bool FakeListController::DisconnectConnection(const std::u16string& device_id, const std::string& connection_id) {
  calls.push_back("DisconnectConnection " + Utf8(device_id) + " " + connection_id);
  return true;
}

bool FakeListController::ConnectDevice(const std::u16string& device_id) {
  calls.push_back("ConnectDevice " + Utf8(device_id));
  return true;
}

// Sharing device 5 with the flag set records "LockDevice 5 share 1"; both choices show up in the
// line.
bool FakeListController::LockDevice(const std::u16string& device_id, bool share, bool flag) {
  calls.push_back("LockDevice " + Utf8(device_id) + (share ? " share" : " lock") + (flag ? " 1" : " 0"));
  return true;
}

}  // namespace tarvo::gui::Testing

/*
 * In-memory doubles for what the controller talks to, and the rig that connects them to a real
 * CController. A delivered batch waits in the fake facade until the controller reads it on a
 * short-lived link thread; computers in it become fake subtrees in the model's tree, and window
 * work waits for Drain. Requests going the other way are recorded as readable text and answered
 * with rising ids. The facade, the fold state and the runner guard their records with a lock
 * because more than one thread can reach them.
 */
#include "gui/windows/actions/ActionTable.h"
#include "gui/windows/controller/testing/Fakes.h"

#include <algorithm>
#include <thread>

#include "common/Core/JsonText/JsonText.h"
#include "common/JSON/Helpers.h"
#include "gui/windows/controller/Controller.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/WindowThread.h"

namespace tarvo::gui::testing {

using JSON::MemberText;

// The full id joins node and device, as in "L1|USB/1"; the device part alone finds nothing.
DevicePtr FakeSubtree::FindDevice(const std::string& full_id) const {
  for (const auto& device : devices) {
    if (device->GetId() == full_id) return device;
  }
  return nullptr;
}

void FakeSubtree::SetId(const std::string& value) {
  id = value;
  // Each device keeps its own copy of the node id, so a lookup by the new full id would fail if
  // only the subtree changed.
  for (const auto& device : devices) device->node_id = value;
}

// The flags are copied from the subtree at this moment, so its kind and online state must be set
// first; later changes don't reach devices already added.
std::shared_ptr<FakeDevice> FakeSubtree::AddDevice(const std::string& device_id, const std::string& device_name) {
  auto device = std::make_shared<FakeDevice>();
  device->node_id = id;
  device->device_id = device_id;
  device->name = device_name;
  device->local = kind == kLocalNode;
  device->own_account = kind != kOtherAccountNode;
  device->node_online = online;
  devices.push_back(device);
  return device;
}

std::shared_ptr<FakeSubtree> BuildFakeSubtree(const Json::Value& computer, bool local,
                                              const std::string& local_node_id) {
  auto sub = std::make_shared<FakeSubtree>();
  sub->id = MemberText(computer, "id_comp");
  sub->name = MemberText(computer, "comp_name");
  const std::string status = MemberText(computer, "status");
  // The local computer counts as online whatever its status says.
  sub->online = local || status == "online";
  if (local) {
    sub->kind = kLocalNode;
  } else {
    sub->owner_email = MemberText(computer, "email");
    // "deleted" is tested before the address, so a deleted node of another account is still
    // removed from the tree. Otherwise an empty address means our own account.
    sub->kind = status == "deleted" ? kDeletedNode : (sub->owner_email.empty() ? kOwnAccountNode : kOtherAccountNode);
  }
  for (const Json::Value& entry : computer["devices"]) {
    // Virtual entries get no device, so lookups and rows never see them.
    if (MemberText(entry, "status") == "virtual") continue;
    auto device = sub->AddDevice(MemberText(entry, "id_device"), MemberText(entry, "name"));
    device->kind = MemberText(entry, "kind") == "comport" ? kSerialPort : kUsbDevice;
    device->status = MemberText(entry, "status");
    device->shared = MemberText(entry, "shared") == "true";
    // "locked" decides when it is present, whatever "access" says: locked "false" with access
    // "deny" gives access. Only without it must "access" be "allow".
    device->access = entry.isMember("locked") ? MemberText(entry, "locked") != "true" : MemberText(entry, "access") == "allow";
    for (const Json::Value& connection : entry["connect_info"]) {
      const std::string client = MemberText(connection, "id_comp_client");
      device->connections[MemberText(connection, "id_connection")] = {client, MemberText(connection, "email_client")};
      // A local device is connected whoever the client is. A remote one is connected when the
      // client is this computer and in use by another otherwise: with local node L1, client L1
      // sets the first flag and R5 the second. With several connections the last entry sets both.
      device->connected = local || client == local_node_id;
      device->in_use_by_other = !local && client != local_node_id;
    }
    for (const Json::Value& invite : entry["invites"]) {
      device->invites[MemberText(invite, "id_invite")] = {MemberText(invite, "email"), MemberText(invite, "status")};
    }
  }
  return sub;
}

// Shares the search with Device, which returns the concrete type so that tests can change the
// device.
DevicePtr FakeTree::FindById(const std::string& full_id) const { return Device(full_id); }

std::shared_ptr<FakeDevice> FakeTree::Device(const std::string& full_id) const {
  const auto search = [&](const std::shared_ptr<FakeSubtree>& sub) -> std::shared_ptr<FakeDevice> {
    if (!sub) return nullptr;
    for (const auto& device : sub->devices) {
      if (device->GetId() == full_id) return device;
    }
    return nullptr;
  };
  // The local node is searched first, then the remote ones in the order of their ids.
  if (auto found = search(local)) return found;
  for (const auto& [id, sub] : remote) {
    if (auto found = search(sub)) return found;
  }
  return nullptr;
}

std::shared_ptr<const INodeEntry> FakeTree::GetSubtree(const std::string& node_id) const {
  if (local && local->id == node_id) return local;
  const auto found = remote.find(node_id);
  return found == remote.end() ? nullptr : found->second;
}

void FakeTree::SetLocalSubtree(SubtreePtr subtree) {
  // The cast is unchecked; it holds because the fake model builds each subtree as a FakeSubtree.
  local = std::static_pointer_cast<FakeSubtree>(subtree);
  // A node first seen as remote may turn out to be this computer; left in the map, it would be
  // listed twice.
  remote.erase(local->id);
}

void FakeTree::UpdateRemoteSubtree(SubtreePtr subtree) {
  auto sub = std::static_pointer_cast<FakeSubtree>(subtree);
  // A deletion arrives as an ordinary subtree of the deleted kind; it removes the stored node and
  // is not stored itself.
  if (sub->kind == kDeletedNode) {
    remote.erase(sub->id);
  } else {
    remote[sub->id] = sub;
  }
}

std::vector<std::string> FakeTree::GetSortedNodeIds() const {
  std::vector<std::string> ids;
  // The map is already ordered by id as text, so no sort is needed, but "R10" comes before "R2".
  for (const auto& [id, sub] : remote) ids.push_back(id);
  return ids;
}

DeviceList FakeTree::GetRemoteDevicesInUse() const {
  DeviceList devices;
  for (const auto& [id, sub] : remote) {
    for (const auto& device : sub->devices) {
      // In use means connected by this computer; a device that only another client uses is left
      // out.
      if (device->connected) devices.push_back(device);
    }
  }
  return devices;
}

DeviceList FakeTree::CollectRows(unsigned flags) const {
  DeviceList rows;
  const bool offered = flags & kRowsOffered;
  if ((flags & kRowsLocalNode) && local) {
    for (const auto& device : local->devices) {
      // The offered flag picks the shared devices, its absence the unshared ones. A device that
      // went offline while connected is listed in both cases.
      if (device->shared == offered || (device->status == "offline" && device->connected)) rows.push_back(device);
    }
  }
  if (flags & kRowsOwnAccount) {
    for (const auto& [id, sub] : remote) {
      // Nodes of other accounts give no rows here, whatever the flags are.
      if (sub->kind != kOwnAccountNode) continue;
      for (const auto& device : sub->devices) rows.push_back(device);
    }
  }
  return rows;
}

bool FakeTree::SetDeviceInvite(const std::string& full_id, const std::string& invite_id,
                               const std::optional<InviteRecord>& invite) {
  const auto device = Device(full_id);
  if (!device) return false;
  // No record means removal, and removing an unknown invitation does nothing. The result tells
  // only whether the device exists.
  if (invite) {
    device->invites[invite_id] = *invite;
  } else {
    device->invites.erase(invite_id);
  }
  return true;
}

// The copy has its own node map but shares the subtrees. Replacing a node in it leaves the
// original alone, while changing a device shows in both.
std::shared_ptr<FakeTree> FakeTree::Copy() const { return std::make_shared<FakeTree>(*this); }

SubtreePtr FakeModel::BuildLocalSubtree(const Json::Value& computer) const {
  return BuildFakeSubtree(computer, true, local_id);
}

SubtreePtr FakeModel::BuildRemoteSubtree(const Json::Value& computer, const std::string& local_node_id) const {
  return BuildFakeSubtree(computer, false, local_node_id);
}

ConstTreePtr FakeModel::GetNodeTree() const {
  std::lock_guard guard(lock);
  return tree;
}

TreePtr FakeModel::LockNodeTree() {
  // The lock stays held after the return, so readers on other threads wait until StoreNodeTree
  // releases it. Each call needs one such store, made on the same thread.
  lock.lock();
  return tree->Copy();
}

void FakeModel::StoreNodeTree(TreePtr stored) {
  // Swapped in before the unlock, so a waiting reader gets the new tree. Those who hold the old
  // pointer keep the old one.
  tree = std::static_pointer_cast<FakeTree>(stored);
  ++tree_stores;
  lock.unlock();
}

std::string FakeModel::GetLocalNodeId() const { return local_id; }
std::string FakeModel::GetLocalNodeName() const { return local_name; }

void FakeModel::SetLocalNode(const std::string& id, const std::string& name) {
  // An empty argument keeps the value already known, so the id and the name can arrive separately.
  if (!id.empty()) local_id = id;
  if (!name.empty()) local_name = name;
}

std::u16string FakeModel::GetNodeName(const std::string& node_id, bool) const {
  const auto sub = tree->GetSubtree(node_id);
  // An unknown node still gets a name: "R7" becomes "Node R7".
  return platform::text::Utf8ToUtf16(sub ? sub->GetName() : "Node " + node_id);
}

void FakeModel::SetOnline(int value) {
  // The same value again calls nobody. The new one is stored before the callbacks run, on the
  // caller's thread, so they already read it.
  if (online == value) return;
  online = value;
  for (const auto& [key, callback] : online_changed) callback();
}

bool FakeModel::IsOwnAccountNode(const std::string& node_id) const {
  // Only remote nodes are looked up, so the answer for the local node is false.
  const auto found = tree->remote.find(node_id);
  return found != tree->remote.end() && found->second->kind == kOwnAccountNode;
}

void FakeModel::AddActivity(int type, const std::string& text) { activities.emplace_back(type, text); }

void FakeModel::AddError(const std::string& id, const std::u16string& first, const std::u16string& second) {
  errors[id] = {first, second};
}

void FakeModel::RemoveError(const std::string& id) { errors.erase(id); }

void FakeModel::PruneErrors(const INodeEntry& subtree) {
  prunes.push_back(subtree.GetId());
  // The separator belongs to the prefix: without it, pruning "L1" would also take the errors of
  // "L10".
  const std::string prefix = subtree.GetId() + "|";
  for (auto error = errors.begin(); error != errors.end();) {
    const bool of_node = error->first.compare(0, prefix.size(), prefix) == 0;
    // An error goes only when it belongs to this node and its device is gone. erase returns the
    // next position, which keeps the loop valid after a removal.
    error = of_node && !subtree.FindDevice(error->first) ? errors.erase(error) : std::next(error);
  }
}

void FakeModel::SetDeviceAction(const std::string& full_id, int action, const std::string& argument) {
  actions[full_id] = {action, argument};
}

int FakeModel::GetDeviceAction(const std::string& full_id) const {
  const auto found = actions.find(full_id);
  // 0 stands for no pending action.
  return found == actions.end() ? 0 : found->second.first;
}

std::string FakeModel::GetDeviceActionArgument(const std::string& full_id) const {
  const auto found = actions.find(full_id);
  return found == actions.end() ? std::string() : found->second.second;
}

void FakeModel::CompleteDeviceAction(const std::string& full_id, bool success) {
  // Completion is recorded before the action is erased; ClearDeviceAction erases without a record,
  // so a test can tell the two apart.
  completed.emplace_back(full_id, success);
  actions.erase(full_id);
}

void FakeModel::ClearDeviceAction(const std::string& full_id) { actions.erase(full_id); }

std::string FakeModel::GetConnectionStatus(const std::string& full_id) const {
  const auto found = connection_statuses.find(full_id);
  // Empty until a first status is stored, so a first "done" counts as a change for the events
  // part.
  return found == connection_statuses.end() ? std::string() : found->second;
}

void FakeModel::SetConnectionStatus(const std::string& node_id, const std::string& device_id, const std::string&,
                                    const std::string& status, const std::string&, double, double) {
  // Kept per device, not per connection: a second connection's status replaces the first. The
  // counters are dropped.
  connection_statuses[MakeDeviceId(node_id, device_id)] = status;
}

std::vector<std::string> FakeModel::ActivityTexts() const {
  std::vector<std::string> texts;
  for (const auto& [type, text] : activities) texts.push_back(text);
  return texts;
}

std::shared_ptr<FakeSubtree> FakeModel::AddLocalNode(const std::string& id, const std::string& name) {
  auto sub = std::make_shared<FakeSubtree>();
  sub->kind = kLocalNode;
  sub->id = id;
  sub->name = name;
  tree->local = sub;
  // Set along with the tree, because the events part compares node ids with this one to decide
  // whether a device is ours.
  local_id = id;
  local_name = name;
  return sub;
}

std::shared_ptr<FakeSubtree> FakeModel::AddRemoteNode(const std::string& id, const std::string& name, int kind,
                                                      const std::string& owner_email) {
  auto sub = std::make_shared<FakeSubtree>();
  sub->kind = kind;
  sub->id = id;
  sub->name = name;
  sub->owner_email = owner_email;
  tree->remote[id] = sub;
  return sub;
}

// Hands out one batch a call, oldest first, so a caller that wants them all repeats until false.
bool FakeFacade::GetEvents(std::string& batch) {
  std::lock_guard guard(lock);
  if (batches.empty()) return false;
  batch = batches.front();
  batches.pop_front();
  return true;
}

void FakeFacade::Record(const std::string& call) {
  std::lock_guard guard(lock);
  calls.push_back(call);
}

// A refused request is recorded too, but uses up no id. The hook runs before the id is returned
// and without the lock, so a test can deliver the result before the caller has stored its request.
int32_t FakeFacade::Request(const std::string& call) {
  Record(call);
  if (refuse) return 0;
  const int32_t id = next_id++;
  if (on_request) on_request(id);
  return id;
}

std::vector<std::string> FakeFacade::Calls() const {
  std::lock_guard guard(lock);
  return calls;
}

namespace {
std::string Args(std::initializer_list<std::string> args) {
  std::string text;
  // The comma depends on the text so far, not on the position: {"R1", ""} gives "(R1, )", but {"",
  // "a"} gives "(a)".
  for (const std::string& arg : args) text += (text.empty() ? "" : ", ") + arg;
  return "(" + text + ")";
}
std::string Flag(bool value) { return value ? "true" : "false"; }
}  // namespace

int32_t FakeFacade::LockDevice(const std::string& n, const std::string& d, bool locked, bool shared) {
  // Recorded as, for example, "LockDevice(L1, USB/1, true, false)"; expectations compare this text
  // exactly.
  return Request("LockDevice" + Args({n, d, Flag(locked), Flag(shared)}));
}
int32_t FakeFacade::SetDisconnectTimeout(const std::string& n, const std::string& d, int32_t s) {
  return Request("SetDisconnectTimeout" + Args({n, d, std::to_string(s)}));
}
int32_t FakeFacade::SetDeviceDescription(const std::string& n, const std::string& d, const std::string& t) {
  return Request("SetDeviceDescription" + Args({n, d, t}));
}
int32_t FakeFacade::ConnectDevice(const std::string& n, const std::string& d, const std::string& p) {
  return Request("ConnectDevice" + Args({n, d, p}));
}
int32_t FakeFacade::DisconnectDevice(const std::string& n, const std::string& d) {
  return Request("DisconnectDevice" + Args({n, d}));
}
int32_t FakeFacade::DisconnectConnection(const std::string& c) { return Request("DisconnectConnection" + Args({c})); }
int32_t FakeFacade::ChangeConnectionParameters(const std::string& n, const std::string& d, const std::string& p) {
  return Request("ChangeConnectionParameters" + Args({n, d, p}));
}
int32_t FakeFacade::ForgetConnection(const std::string& n, const std::string& d) {
  return Request("ForgetConnection" + Args({n, d}));
}
int32_t FakeFacade::SetComportName(const std::string& n, const std::string& d, const std::string& name) {
  return Request("SetComportName" + Args({n, d, name}));
}
int32_t FakeFacade::MakeInvite(const std::string& n, const std::string& d, const std::string& e) {
  return Request("MakeInvite" + Args({n, d, e}));
}
int32_t FakeFacade::AcceptInvite(const std::string& i) { return Request("AcceptInvite" + Args({i})); }
int32_t FakeFacade::DelInvite(const std::string& i) { return Request("DelInvite" + Args({i})); }
int32_t FakeFacade::SetComputerName(const std::string& n, const std::string& name) {
  return Request("SetComputerName" + Args({n, name}));
}
int32_t FakeFacade::LogoutComputer(const std::string& n) { return Request("LogoutComputer" + Args({n})); }
int32_t FakeFacade::SetProxySettings(const std::string& p) { return Request("SetProxySettings" + Args({p})); }
int32_t FakeFacade::LoginComputer(const std::string& e, const std::string& p) {
  return Request("LoginComputer" + Args({e, p}));
}
int32_t FakeFacade::LoginComputerByToken(const std::string& t) { return Request("LoginComputerByToken" + Args({t})); }
int32_t FakeFacade::DisconnectAll() { return Request("DisconnectAll()"); }
int32_t FakeFacade::GetServerVersion() { return Request("GetServerVersion()"); }
int32_t FakeFacade::ChatOpenToNode(const std::string& n, int32_t timeout) {
  // Joined by hand instead of through Args, so an empty node id still leaves its comma.
  return Request("ChatOpenToNode(" + n + ", " + std::to_string(timeout) + ")");
}
int32_t FakeFacade::ChatSendMessage(const std::string& n, const std::string& m, const std::string& t) {
  return Request("ChatSendMessage(" + n + ", " + m + ", " + t + ")");
}
int32_t FakeFacade::ChatAckMessage(const std::string& n, const std::string& m, const std::string& s) {
  return Request("ChatAckMessage(" + n + ", " + m + ", " + s + ")");
}

int FakeContainer::GetPageMode(int) const {
  // The current page is used, not the argument; a page with no mode set gives 0.
  const auto found = modes.find(page);
  return found == modes.end() ? 0 : found->second;
}

int FakeShell::MessageBox(const std::u16string& text, const std::u16string&, unsigned) {
  boxes.push_back(text);
  // Runs while the box counts as open. The answer is read only afterwards, so the hook may still
  // change it.
  if (while_open) while_open();
  return answer;
}

void FakeShell::ShowNoDriverError(bool remote, bool usb, const std::u16string& node_name) {
  calls.push_back("ShowNoDriverError(" + Flag(remote) + ", " + Flag(usb) + ", " + platform::text::Utf16ToUtf8(node_name) +
                  ")");
}

IMultipageContainer& FakeShell::GetLoginPageContainer() {
  // Remembered because HideLoginDialog records a call only once the login window exists.
  login_created = true;
  return login;
}

void FakeShell::ShowLoginDialog() {
  login_created = true;
  calls.push_back("ShowLoginDialog()");
}

void FakeShell::HideLoginDialog() {
  if (login_created) calls.push_back("HideLoginDialog()");
}

std::string FakeShell::AskSavePath(const std::string& default_name, const std::u16string&) {
  calls.push_back("AskSavePath(" + default_name + ")");
  return save_path;
}

std::string FakeSettings::ReadLoginEmail() const {
  // The interface reads through a const method, so counting the reads needs the cast; it is valid
  // as long as the object itself isn't const.
  ++const_cast<FakeSettings*>(this)->email_reads;
  return email;
}

void FakeFoldState::RetainNodes(const std::set<std::string>& ids) {
  std::lock_guard guard(lock);
  retained = ids;
  calls.push_back("Retain()");
}

void FakeFoldState::Record(const std::string& call) {
  std::lock_guard guard(lock);
  calls.push_back(call);
}

IDelayedRunner::Handle ManualRunner::PostDelayed(uint64_t milliseconds, std::function<void()> operation) {
  std::lock_guard guard(lock);
  // No clock runs: the delay is only noted, and the operation waits until RunAll.
  waiting.push_back({next, milliseconds, std::move(operation)});
  return next++;
}

void ManualRunner::Cancel(Handle& handle) {
  std::lock_guard guard(lock);
  const auto before = waiting.size();
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [&](const Operation& op) { return op.handle == handle; }),
                waiting.end());
  // Counts only operations that were still waiting. The handle becomes 0 in either case, so
  // cancelling twice is harmless.
  if (waiting.size() != before) ++cancelled;
  handle = 0;
}

void ManualRunner::Terminate() {
  std::lock_guard guard(lock);
  waiting.clear();
}

std::vector<uint64_t> ManualRunner::RunAll() {
  std::vector<Operation> due;
  {
    std::lock_guard guard(lock);
    // Taken out under the lock but run without it, so an operation may post or cancel. What it
    // posts waits for the next RunAll, and what is already taken can't be cancelled. The order is
    // that of posting, not of the delays.
    due.swap(waiting);
  }
  std::vector<uint64_t> delays;
  for (Operation& operation : due) {
    delays.push_back(operation.delay);
    operation.run();
  }
  return delays;
}

ControllerRig::ControllerRig() {
  // Comes before the controller is built, so that its thread checks see the thread that made the
  // rig as the window thread.
  platform::ui::MarkWindowThread();
  controller = std::make_unique<CController>(Deps());
  controller->SetTaskManager(tasks);
  controller->SetModel(&model);
  controller->SetMainPageContainer(&main);
}

// Defined here because the unique pointer needs the complete CController type to delete it.
ControllerRig::~ControllerRig() = default;

ControllerDeps ControllerRig::Deps() const {
  ControllerDeps deps;
  deps.facade = facade;
  deps.shell = shell;
  deps.settings = settings;
  deps.chat = chat;
  deps.fold_state = fold;
  deps.loop = runner;
  // The action table is the real one; the other dependencies set here are the rig's own.
  deps.make_actions = CreateActionTable;
  return deps;
}

CControllerImpl& ControllerRig::impl() { return controller->Impl(); }

void ControllerRig::Drain() {
  // The limit of 100 keeps a task that queues itself again from hanging the test.
  for (int i = 0; i < 100 && tasks->ProcessTasks(1); ++i) {
  }
  // The modal queue runs only while no modal window is open.
  for (int i = 0; i < 100; ++i) {
    if (!tasks->ProcessTasks(1)) break;
  }
}

void ControllerRig::Deliver(const std::string& batch) {
  {
    // The lock is released before the link thread starts; held until the join, it would block
    // GetEvents and neither thread could go on.
    std::lock_guard guard(facade->lock);
    facade->batches.push_back(batch);
  }
  // The link calls on its own thread, so window work is queued, not run.
  std::thread link([this] { controller->OnDllEventCallback(); });
  // Waiting here means the model changes are complete when Deliver returns.
  link.join();
}

void ControllerRig::Deliver(const Json::Value& event) {
  // A single event is wrapped in an array, the form in which the link hands over its batches.
  Json::Value batch(Json::arrayValue);
  batch.append(event);
  Deliver(Core::JsonText::WriteCompact(batch));
}

Json::Value ControllerRig::Result(int id, const std::string& command, const std::string& status,
                                  const Json::Value& answer, const Json::Value& parameters) {
  Json::Value event(Json::objectValue);
  event["event"] = "command_result";
  event["id_cmd"] = id;
  event["status"] = status;
  // Anything but an object is replaced by an empty one, so that the command can be written into
  // it; a "command" already there is overwritten.
  event["parameters"] = parameters.isObject() ? parameters : Json::Value(Json::objectValue);
  event["parameters"]["command"] = command;
  // A null answer leaves "result" out altogether, so a test can send a result event without that
  // member.
  if (!answer.isNull()) event["result"] = answer;
  return event;
}

}  // namespace tarvo::gui::testing

/*
 * Keeps a tree of device nodes and carries them through naming, driver choice, start and removal
 * by sending PnP requests to their device stacks. The work runs as jobs on one thread, which the
 * first posted job starts; calls that need an answer go through OnPnpThread and wait for it.
 * Enumerate walks a table of steps, whose relations query adds child nodes and enumerates them in
 * turn, while removal goes from the children up. nodes_mutex_ covers what other threads read from
 * the nodes, and mutex_ covers the drivers, packages and open file counts.
 */
#include "platform/kernel/PnpManager.h"

#include <cstdio>
#include <cstring>
#include <future>

#include "platform/text/Unicode.h"
#include "platform/thread/ThreadName.h"
#include "platform/kernel/DeviceInterfaces.h"
#include "platform/kernel/DeviceKeys.h"
#include "platform/kernel/Io.h"
#include "platform/kernel/IoInternal.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Pnp.h"
#include "platform/kernel/PnpSequence.h"
#include "platform/kernel/Pool.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/ThreadContext.h"
#include "platform/kernel/Verifier.h"

namespace ksim {
namespace {

// Bit 6 of DeviceCapabilities::flags. While it is clear, an instance id is unique just under its
// parent, and NameNode puts a prefix before it.
constexpr uint32_t kUniqueIdFlag = 1u << 6;

// The manager whose thread this is, so a kernel wait can tell it.
constexpr uint32_t kEnglishLocale = 1033;

// Splits text at its zeros and stops at the first empty string: "A", 0, "BC", 0, 0 gives {"A",
// "BC"}. The caller must supply the second closing zero, or the walk runs on past the buffer. Null
// gives an empty list.
std::vector<std::u16string> MultiString(const Wchar* text) {
  std::vector<std::u16string> strings;
  while (text && *text) {
    std::u16string one(text);
    text += one.size() + 1;
    strings.push_back(std::move(one));
  }
  return strings;
}

// Derives the prefix from the parent's path alone, so a device that returns under the same parent
// gets the same instance path again. The hash takes one 16-bit unit a round and relies on unsigned
// wraparound.
std::u16string ParentPrefix(const std::u16string& parent_path) {
  uint32_t hash = 2166136261u;
  for (char16_t c : parent_path) hash = (hash ^ c) * 16777619u;
  // The text is 13 characters, 2 + 8 + 3, and its zero makes 14.
  char text[16];
  snprintf(text, sizeof(text), "1&%08x&0&", hash);
  return platform::text::Utf8ToUtf16(text);
}

}  // namespace

PnpManager::PnpManager(Kernel* kernel) : kernel_(kernel), jobs_(1) {}

PnpManager::~PnpManager() {
  // The thread sits in RunJobs, so the queue is stopped before the join. If no job was ever posted
  // there is no thread to join.
  jobs_.Stop();
  if (thread_.joinable()) thread_.join();
}

void PnpManager::Post(std::function<void()> job) {
  // The first job starts the one PnP thread; later ones queue for it.
  if (!jobs_.Post(std::move(job))) return;
  thread_ = std::thread([this] {
    platform::thread::SetThreadName("ksim-pnp");
    jobs_.RunJobs();
  });
}

void PnpManager::Flush() { jobs_.Drain(); }

void PnpManager::Settle() { jobs_.Settle(); }

void PnpManager::RegisterDriver(const std::u16string& id, DriverObject* driver,
                                const std::u16string& class_guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids are stored normalized because ChooseDriver looks them up that way. Registering an id again
  // replaces its earlier driver.
  drivers_[ObjectManager::Normalize(id)] = Driver{driver, class_guid};
}

void PnpManager::AddDriverPackage(platform::setupapi::InfFile inf) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The order of adding counts: ChooseFromPackages takes the first package that leads to a loaded
  // driver.
  packages_.push_back(std::move(inf));
}

void PnpManager::TreeChanged() {
  kernel_->interfaces().notices().Post({DeviceNotice::kDevNodesChanged, Guid{}, {}});
}

// Builds the key's name under nodes_mutex_ and creates the key after letting the lock go. Asking
// for the driver key of a node that has none is answered kInvalidParameter.
NtStatus PnpManager::OpenDeviceKey(DeviceObject* pdo, uint32_t type, Handle* key) {
  std::u16string name;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    DevNode* node = nullptr;
    for (auto& candidate : nodes_) {
      if (candidate->pdo == pdo && !candidate->removed) node = candidate.get();
    }
    if (!node) {
      verifier::Report(Check::kPnp, "device registry key opened on %p, which is not a PDO",
                       (void*)pdo);
      return status::kInvalidDeviceRequest;
    }
    if (type == DeviceRegistryKey::kDevice) {
      name = device_keys::kEnumRoot + node->instance_path + u"\\Device Parameters";
    } else if (type == DeviceRegistryKey::kDriver && !node->driver_key.empty()) {
      name = device_keys::kClassRoot + node->driver_key;
    } else {
      return status::kInvalidParameter;
    }
  }
  return device_keys::CreateKey(name, key);
}

void PnpManager::AddRootDevice(DeviceObject* pdo) {
  // Taken before the job is queued, so that the PDO outlives the wait. It then serves as the
  // node's own reference, which SendRemove drops.
  kernel_->objects().Reference(pdo);
  Post([this, pdo] {
    DevNode* node = NewNode();
    node->pdo = pdo;
    pdo->flags |= DeviceFlags::kBusEnumeratedDevice;
    roots_.push_back(node);
    Enumerate(node);
  });
}

void PnpManager::InvalidateRelations(DeviceObject* pdo) {
  Post([this, pdo] {
    // The node is looked up when the job runs, because the PDO may have been removed since the
    // call. Until a node is found the pointer is just compared.
    if (DevNode* node = NodeOf(pdo); node && node->started && !node->removed) QueryRelations(node);
  });
}

void PnpManager::NoteOpenFile(DeviceObject* device, int delta) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_files_[device] += delta;
    // Dropping a count of zero keeps the pointer of a closed device from lingering in the map,
    // where a later device at the same address would meet it.
    if (open_files_[device] == 0) open_files_.erase(device);
  }
  // A close may be the last one that a surprise-removed node waits for. The sweep is posted
  // because removal sends requests and belongs on the PnP thread.
  if (delta < 0) {
    Post([this] {
      for (auto& node : nodes_) {
        if (node->surprise_removed && !node->removed) RemoveWhenClosed(node.get());
      }
    });
  }
}

// Asks the children before their parent and stops at the first refusal. A node with open files
// refuses without its drivers being asked.
bool PnpManager::QueryRemove(DevNode* node, std::vector<DevNode*>* asked) {
  for (DevNode* child : node->children) {
    if (!child->removed && !QueryRemove(child, asked)) return false;
  }
  if (OpenFiles(node) > 0) return false;
  // Added before the request goes out, so a node that refuses also gets the cancel. If child A
  // agrees and child B refuses, the list holds A and B, and the parent has not been asked.
  asked->push_back(node);
  return SendPnp(node, PnpMinor::kQueryRemoveDevice, 0, nullptr, "QUERY_REMOVE_DEVICE");
}

template <typename Answer>
Answer PnpManager::OnPnpThread(const std::function<Answer()>& job) {
  // The job refers to this frame, which holds because the caller blocks until the value is set. It
  // must not be called from the PnP thread itself: the job would queue behind the one that waits
  // for it.
  std::promise<Answer> done;
  std::future<Answer> result = done.get_future();
  Post([&done, &job] { done.set_value(job()); });
  return result.get();
}

// On true the whole subtree has agreed to go, and the caller has to carry the removal out. On a
// refusal the nodes already asked get the cancel in reverse order, parents before children.
bool PnpManager::Removable(DevNode* node) {
  std::vector<DevNode*> asked;
  if (QueryRemove(node, &asked)) return true;
  for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
    SendPnp(*it, PnpMinor::kCancelRemoveDevice, 0, nullptr, "CANCEL_REMOVE_DEVICE");
  }
  return false;
}

bool PnpManager::WhenRemovable(DeviceObject* pdo, const std::function<bool(DevNode*)>& action) {
  return OnPnpThread<bool>([this, pdo, &action] {
    DevNode* node = NodeOf(pdo);
    // An unknown PDO or a refusal gives false without running the action.
    return node && Removable(node) && action(node);
  });
}

// Takes the drivers off the node but keeps the node and its reference on the PDO, so Enumerate can
// build the stack again. The children are removed for good; a restarted bus reports its devices
// afresh.
void PnpManager::RemoveStack(DevNode* node) {
  for (DevNode* child : node->children) {
    if (!child->removed) Remove(child, false);
  }
  kernel_->interfaces().DropDevice(node->pdo);
  SendPnp(node, PnpMinor::kRemoveDevice, 0, nullptr, "REMOVE_DEVICE");
  // Besides marking the node stopped, this lets the next capabilities query set the address again.
  node->started = false;
  TreeChanged();
}

std::vector<PnpManager::NodeView> PnpManager::PresentNodes() {
  return OnPnpThread<std::vector<NodeView>>([this] {
    std::vector<NodeView> views;
    for (auto& node : nodes_) {
      // The path is empty when enumeration ended before the node got a name, for example because
      // the name was a duplicate.
      if (node->removed || node->surprise_removed || node->instance_path.empty()) continue;
      views.push_back({node->instance_path, node->parent ? node->parent->instance_path : u"", node->driver_key,
                       node->started, node->disabled});
    }
    return views;
  });
}

// Disabling a running node queries it, takes its stack down and sets the flag. Enabling clears the
// flag and runs the whole step table again; if the start then fails, the node is neither disabled
// nor started, and later calls answer kNotStarted.
PnpManager::NodeChange PnpManager::ChangeNode(const std::u16string& instance_path, NodeAction action) {
  return OnPnpThread<NodeChange>([this, &instance_path, action] {
    DevNode* node = nullptr;
    for (auto& candidate : nodes_) {
      if (!candidate->removed && !candidate->surprise_removed &&
          ObjectManager::Normalize(candidate->instance_path) == ObjectManager::Normalize(instance_path)) {
        node = candidate.get();
      }
    }
    if (!node) return NodeChange::kNoSuchNode;
    // A node whose start failed keeps what attached to it; it is not run again.
    if (!node->disabled && !node->started) return NodeChange::kNotStarted;
    if (action == NodeAction::kDisable && node->disabled) return NodeChange::kDone;
    if (action == NodeAction::kEnable && !node->disabled && node->started) return NodeChange::kDone;
    // Just a disable of a started node gets in here: the returns above have dealt with the other
    // cases of a node that is not disabled.
    if (!node->disabled) {
      if (!Removable(node)) return NodeChange::kVetoed;
      RemoveStack(node);
    }
    node->disabled = action == NodeAction::kDisable;
    if (node->disabled) return NodeChange::kDone;
    Enumerate(node);
    return node->started ? NodeChange::kDone : NodeChange::kNotStarted;
  });
}

bool PnpManager::RequestRemoval(DeviceObject* pdo) {
  return WhenRemovable(pdo, [this](DevNode* node) {
    Remove(node, false);
    return true;
  });
}

// The same PDO goes through removal and the full step table, so a different driver may be chosen.
// The result tells whether the node started again.
bool PnpManager::RestartDevice(DeviceObject* pdo) {
  return WhenRemovable(pdo, [this](DevNode* node) {
    RemoveStack(node);
    Enumerate(node);
    return node->started;
  });
}

void PnpManager::RemoveAll() {
  Post([this] {
    // No query goes out first, so neither an open file nor a driver can refuse. The list keeps its
    // entries during the loop because ForgetRemoved runs as a later job.
    for (DevNode* root : roots_) {
      if (!root->removed) Remove(root, false);
    }
  });
  Flush();
}

std::vector<std::string> PnpManager::Log() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return {log_.begin(), log_.end()};
}

void PnpManager::Record(std::string line) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // A full log drops its oldest line, so it holds at most kLogLines.
  if (log_.size() == kLogLines) log_.pop_front();
  log_.push_back(std::move(line));
}

void PnpManager::ClearLog() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_.clear();
}

const PnpManager::DevNode* PnpManager::Find(DeviceObject* pdo) { return NodeOf(pdo); }

// Counts removed nodes too until ForgetRemoved has freed them.
size_t PnpManager::NodesHeld() {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  return nodes_.size();
}

// Copies the value under nodes_mutex_ and fills the caller's buffer after letting it go.
NtStatus PnpManager::GetProperty(DeviceObject* device, int32_t property, uint32_t length,
                                 void* buffer, uint32_t* result_length) {
  std::u16string text;
  uint32_t number = 0;
  bool is_number = false;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    DevNode* node = nullptr;
    for (auto& candidate : nodes_) {
      if (candidate->pdo == device && !candidate->removed) node = candidate.get();
    }
    // The stack of a device being removed may still read its properties.
    if (!node && removing_ && removing_->pdo == device) node = removing_;
    if (!node) {
      verifier::Report(Check::kPnp, "device property %d queried on %p, which is not a PDO",
                       property, (void*)device);
      return status::kInvalidDeviceRequest;
    }
    auto join = [](const std::vector<std::u16string>& strings) {
      std::u16string joined;
      // Each string gets its own zero here, and the one added below closes the list.
      for (const std::u16string& one : strings) joined += one + u'\0';
      return joined;
    };
    switch (property) {
      case DeviceProperty::kDeviceDescription: text = node->description; break;
      case DeviceProperty::kHardwareId: text = join(node->hardware_ids); break;
      case DeviceProperty::kCompatibleIds: text = join(node->compatible_ids); break;
      case DeviceProperty::kLocationInformation: text = node->location; break;
      case DeviceProperty::kPhysicalDeviceObjectName: text = ToU16(&device->internal.name); break;
      case DeviceProperty::kEnumeratorName:
        // "USB\X\1" gives "USB". An id without a backslash is returned whole, since substr then
        // takes everything.
        text = node->device_id.substr(0, node->device_id.find(u'\\'));
        break;
      case DeviceProperty::kAddress: number = node->address; is_number = true; break;
      case DeviceProperty::kClassGuid:
      case DeviceProperty::kDriverKeyName:
        text = property == DeviceProperty::kClassGuid ? node->class_guid : node->driver_key;
        // Empty means nothing has been recorded for the node, which is answered as not found
        // instead of as an empty string.
        if (text.empty()) return status::kObjectNameNotFound;
        break;
      default: return status::kInvalidParameter;
    }
  }
  if (is_number) {
    *result_length = sizeof(number);
    if (length < sizeof(number)) return status::kBufferTooSmall;
    memcpy(buffer, &number, sizeof(number));
    return status::kSuccess;
  }
  // A multi-string's last string already ends in its zero.
  text.push_back(0);
  // The size is in bytes with the terminator: "Hub" needs (3 + 1) * 2 = 8. It is reported even
  // when the buffer is too small, so the caller can try again with enough room.
  auto bytes = static_cast<uint32_t>(text.size() * sizeof(Wchar));
  *result_length = bytes;
  if (length < bytes) return status::kBufferTooSmall;
  memcpy(buffer, text.data(), bytes);
  return status::kSuccess;
}

std::u16string PnpManager::InstancePathOf(DeviceObject* pdo) {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  for (auto& node : nodes_) {
    if (node->pdo == pdo && !node->removed) return node->instance_path;
  }
  return {};
}

PnpManager::DevNode* PnpManager::NewNode() {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  // Nodes are allocated one by one so their addresses hold while the container grows; parent,
  // children and roots_ keep plain pointers to them.
  nodes_.push_back(std::make_unique<DevNode>());
  return nodes_.back().get();
}

PnpManager::DevNode* PnpManager::NodeOf(DeviceObject* device) {
  for (auto& node : nodes_) {
    // Removed nodes are passed over because they stay listed for a while after giving up their
    // PDO, whose address a new device may get.
    if (node->pdo == device && !node->removed) return node.get();
  }
  return nullptr;
}

bool PnpManager::SendPnp(DevNode* node, uint8_t minor, uint64_t word0, uint64_t* information,
                         const char* what) {
  return Send(node, MajorFunction::kPnp, minor, {word0, 0, 0, 0}, information, what);
}

// Sends one request to the top of the node's stack and waits for it to complete. The result is
// whether the final status is a success.
bool PnpManager::Send(DevNode* node, uint8_t major, uint8_t minor, std::array<uint64_t, 4> words,
                      uint64_t* information, const char* what) {
  Record((node->instance_path.empty() ? "(new device)" : ToUtf8(node->instance_path)) + ": " + what);
  DeviceObject* top = io::GetAttachedDevice(node->pdo);
  // The IRP points at this event and at iosb, both on this frame, so the method must not return
  // before the request completes.
  Event done;
  ke::InitializeEvent(&done, EventType::kNotification, false);
  IoStatusBlock iosb{};
  Irp* irp = internal::NewIrp(top->stack_size, IrpOrigin::kThreaded, nullptr);
  irp->requestor_mode = ProcessorMode::kKernel;
  irp->user_event = &done;
  irp->user_iosb = &iosb;
  IoStackLocation* next = io::GetNextIrpStackLocation(irp);
  next->major_function = major;
  next->minor_function = minor;
  next->parameters.others.argument1 = reinterpret_cast<void*>(words[0]);
  next->parameters.others.argument2 = reinterpret_cast<void*>(words[1]);
  next->parameters.others.argument3 = reinterpret_cast<void*>(words[2]);
  next->parameters.others.argument4 = reinterpret_cast<void*>(words[3]);
  // This follows the four general words because in WDM the parameters share storage, and the
  // second word would overwrite the locale.
  if (major == MajorFunction::kPnp && minor == PnpMinor::kQueryDeviceText) {
    next->parameters.query_device_text.locale_id = kEnglishLocale;
  }
  if (io::CallDriver(top, irp) == status::kPending) {
    ke::WaitForSingleObject(&done, WaitReason::kExecutive, 0, false, nullptr);
  }
  // Handed out even when the request failed, so a caller that owns a returned buffer can still
  // free it.
  if (information) *information = iosb.information;
  return NtSuccess(iosb.status);
}

// Returns the text of an id or description query, or an empty string if the request fails or
// brings no buffer. The driver's answer is pool memory that is ours to free once copied.
std::u16string PnpManager::QueryText(DevNode* node, uint8_t minor, uint32_t type,
                                     const char* what) {
  uint64_t information = 0;
  if (!SendPnp(node, minor, type, &information, what) || !information) return {};
  auto* text = reinterpret_cast<Wchar*>(information);
  std::u16string result;
  if (minor == PnpMinor::kQueryId && (type == 1 || type == 2)) {
    // Multi-strings keep their zeros.
    const Wchar* end = text;
    while (*end || *(end + 1)) ++end;
    // For "A", 0, "BC", 0, 0 the scan stops at index 4, so five characters are copied and the push
    // adds the closing zero that MultiString needs.
    result.assign(text, static_cast<size_t>(end + 1 - text));
    result.push_back(0);
  } else {
    result = text;
  }
  ex::FreePool(text);
  return result;
}

// Serves new nodes, restarts and enabling alike. The steps share one state: the capabilities are
// read for naming, and the chosen driver is kept for AddDevice.
void PnpManager::Enumerate(DevNode* node) {
  NewChildState state;
  state.capabilities.size = sizeof(state.capabilities);
  state.capabilities.version = 1;
  // All ones is WDM's mark for an address or number that is not known. It stays if no driver fills
  // the field in.
  state.capabilities.address = 0xFFFFFFFF;
  state.capabilities.ui_number = 0xFFFFFFFF;
  const Kernel::Options& options = kernel_->options();
  for (const pnp_sequence::Step& step : pnp_sequence::kNewChild) {
    if (!pnp_sequence::Applies(step, options.os_major, options.os_minor)) continue;
    // The node stays in the tree when a step ends the sequence; it just is not started.
    if (!RunStep(node, step, &state)) return;
  }
}

// Naming and starting are the two steps that can return false and end the sequence. A failed query
// is passed over and leaves its field empty.
bool PnpManager::RunStep(DevNode* node, const pnp_sequence::Step& step, NewChildState* state) {
  using pnp_sequence::Action;
  using pnp_sequence::Field;
  switch (step.action) {
    case Action::kQueryText: {
      std::u16string text = QueryText(node, step.minor, step.type, step.logged);
      switch (step.field) {
        case Field::kDeviceId: node->device_id = text; break;
        case Field::kInstanceId: node->instance_id = text; break;
        case Field::kDescription: node->description = text; break;
        case Field::kLocation: node->location = text; break;
        case Field::kHardwareIds: node->hardware_ids = MultiString(text.c_str()); break;
        case Field::kCompatibleIds: node->compatible_ids = MultiString(text.c_str()); break;
        case Field::kNone: break;
      }
      return true;
    }
    case Action::kQueryCapabilities:
      SendPnp(node, step.minor, reinterpret_cast<uint64_t>(&state->capabilities), nullptr,
              step.logged);
      // A query made after the start does not change the address. RemoveStack clears started, so a
      // restart reads it anew.
      if (!node->started) node->address = state->capabilities.address;
      return true;
    case Action::kQueryBusInformation: {
      uint64_t bus_information = 0;
      SendPnp(node, step.minor, 0, &bus_information, step.logged);
      // The answer itself is not used, but its buffer has to be freed.
      if (bus_information) ex::FreePool(reinterpret_cast<void*>(bus_information));
      return true;
    }
    case Action::kSend:
      SendPnp(node, step.minor, step.type, nullptr, step.logged);
      return true;
    case Action::kNameNode:
      return NameNode(node, state->capabilities);
    case Action::kChooseDriver:
      state->driver = ChooseDriver(node);
      return true;
    case Action::kAddDevice:
      AddDevice(node, state->driver, step.logged);
      return true;
    case Action::kStart:
      if (!SendPnp(node, step.minor, 0, nullptr, step.logged)) return false;
      node->started = true;
      TreeChanged();
      return true;
    case Action::kQueryRelations:
      QueryRelations(node);
      return true;
  }
  return true;
}

// With device id "USB\X" and instance id "5" the path is "USB\X\5" if the id is unique or the node
// is a root. Otherwise the parent's prefix comes before the 5.
bool PnpManager::NameNode(DevNode* node, const DeviceCapabilities& capabilities) {
  std::u16string path = node->device_id + u"\\";
  if (node->parent && !(capabilities.flags & kUniqueIdFlag)) {
    path += ParentPrefix(node->parent->instance_path);
  }
  path += node->instance_id;
  // A surprise-removed device that still has open files gave up its path:
  // the same device may come back as a new PDO meanwhile.
  for (auto& other : nodes_) {
    // Paths are compared normalized. The node itself is left out, since a restart names it again
    // with the path it already has.
    if (other.get() != node && !other->removed && !other->surprise_removed &&
        ObjectManager::Normalize(other->instance_path) == ObjectManager::Normalize(path)) {
      verifier::Report(Check::kPnp, "duplicate instance path %s", ToUtf8(path).c_str());
      return false;
    }
  }
  {
    // The PnP thread is the one that writes the path, so it reads it without the lock. The lock is
    // for readers on other threads, such as InstancePathOf.
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    node->instance_path = path;
  }
  device_keys::WriteEnumKey(ValuesOf(*node));
  return true;
}

// Registered drivers come before packages, and hardware ids before compatible ids, each list in
// the order the device reported it. Null means that no driver was found.
DriverObject* PnpManager::ChooseDriver(DevNode* node) {
  DriverObject* driver = nullptr;
  std::u16string class_guid;
  std::u16string matching_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto* ids : {&node->hardware_ids, &node->compatible_ids}) {
      for (const std::u16string& id : *ids) {
        auto it = drivers_.find(ObjectManager::Normalize(id));
        // The loops run to the end, so the test for an earlier driver is what keeps the first
        // match.
        if (!driver && it != drivers_.end()) {
          driver = it->second.object;
          class_guid = it->second.class_guid;
          matching_id = id;
        }
      }
    }
    if (!driver) ChooseFromPackages(*node, &driver, &class_guid, &matching_id);
  }
  std::u16string service;
  if (driver) {
    service = ToU16(&driver->driver_name);
    // "\Driver\ksimtoy" gives "ksimtoy". A restart that finds the same service keeps the driver
    // key it has.
    service = service.substr(service.rfind(u'\\') + 1);
  }
  // A restart may find another driver for the same PDO (a filter changed
  // its ids): the node then records the new one.
  if (driver && (node->driver_key.empty() || service != node->service)) {
    std::u16string driver_key =
        device_keys::InstallDriverKey(ValuesOf(*node), class_guid, service, matching_id);
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    node->service = service;
    node->class_guid = class_guid;
    node->driver_key = driver_key;
  }
  return driver;
}

// Called with mutex_ held, which guards packages_. The outputs stay untouched unless a package
// names a service whose driver is loaded; a package that does not is passed over for the next.
void PnpManager::ChooseFromPackages(const DevNode& node, DriverObject** driver,
                                    std::u16string* class_guid, std::u16string* matching_id) {
  auto utf8 = [](const std::vector<std::u16string>& ids) {
    std::vector<std::string> converted;
    for (const std::u16string& id : ids) converted.push_back(ToUtf8(id));
    return converted;
  };
  for (const platform::setupapi::InfFile& inf : packages_) {
    std::optional<platform::setupapi::InfFile::Match> match =
        inf.Choose(utf8(node.hardware_ids), utf8(node.compatible_ids));
    if (!match || match->service.empty()) continue;
    void* object = kernel_->objects().LookupName(
        u"\\Driver\\" + platform::text::Utf8ToUtf16(match->service));
    if (!object) continue;
    // The driver object stays while its image is loaded; the node does not hold it.
    kernel_->objects().Dereference(object);
    if (!kernel_->objects().Is(object, ObjectKind::kDriver)) continue;
    *driver = static_cast<DriverObject*>(object);
    *class_guid = platform::text::Utf8ToUtf16(inf.ClassGuid());
    *matching_id = platform::text::Utf8ToUtf16(match->matching_id);
    return;
  }
}

void PnpManager::AddDevice(DevNode* node, DriverObject* driver, const char* logged) {
  if (driver && driver->driver_extension->add_device) {
    Record(ToUtf8(node->instance_path) + ": " + logged);
    DriverCall call(driver->internal.image, kPassiveLevel, kernel_->SystemProcess(), "AddDevice");
    driver->driver_extension->add_device(driver, node->pdo);
  }
  // The class filters come after the function driver so that they attach above it. Without a
  // driver no filter is added.
  if (driver) AddClassUpperFilters(node);
  for (DeviceObject* device = node->pdo; device; device = device->attached_device) {
    // In WDM a new device carries this flag until its driver clears it, so the walk from the PDO
    // upwards finds a driver that left it set.
    if (device->flags & DeviceFlags::kDeviceInitializing) {
      verifier::Report(Check::kPnp, "device %p of %s still initializing after AddDevice",
                       (void*)device, ToUtf8(node->instance_path).c_str());
    }
  }
}

// Without a registry or class, or with a value of another type, there are no filters.
std::vector<std::u16string> PnpManager::ClassUpperFilters(const std::u16string& class_guid) {
  RegistryBackend* registry = kernel_->registry();
  RegistryBackend::Value value;
  if (!registry || class_guid.empty() ||
      !registry->QueryValue(device_keys::kClassKey + class_guid, u"UpperFilters", &value) ||
      value.type != RegType::kMultiSz) {
    return {};
  }
  std::u16string text(value.data.size() / sizeof(Wchar), u'\0');
  memcpy(text.data(), value.data.data(), text.size() * sizeof(Wchar));
  // Registry data may come without its closing zeros, and MultiString needs both. Where they are
  // already there, the extra ones go unread.
  text.push_back(0);
  text.push_back(0);
  return MultiString(text.c_str());
}

// Filters attach in the order the value lists them, so later ones sit higher. One whose driver is
// not loaded is skipped, not loaded.
void PnpManager::AddClassUpperFilters(DevNode* node) {
  for (const std::u16string& service : ClassUpperFilters(node->class_guid)) {
    void* object = kernel_->objects().LookupName(u"\\Driver\\" + service);
    if (!object) continue;
    // A loaded driver's object stays while its image does.
    kernel_->objects().Dereference(object);
    // The cast is made before the kind is known, but the fields are read after the check below has
    // confirmed a driver.
    auto* filter = static_cast<DriverObject*>(object);
    if (!kernel_->objects().Is(object, ObjectKind::kDriver) || !filter->driver_extension->add_device) {
      continue;
    }
    Record(ToUtf8(node->instance_path) + ": AddDevice class upper filter " + ToUtf8(service));
    DriverCall call(filter->internal.image, kPassiveLevel, kernel_->SystemProcess(), "AddDevice");
    filter->driver_extension->add_device(filter, node->pdo);
  }
}

device_keys::NodeValues PnpManager::ValuesOf(const DevNode& node) {
  return device_keys::NodeValues{node.instance_path, node.description, node.location,
                                 node.hardware_ids, node.compatible_ids};
}

// Compares the bus's present list with the known children, removes those that are gone and
// enumerates the new ones. Each new child runs its own steps, so a bus below it is explored before
// the next sibling.
void PnpManager::QueryRelations(DevNode* node) {
  uint64_t information = 0;
  SendPnp(node, PnpMinor::kQueryDeviceRelations, 0, &information,
          "QUERY_DEVICE_RELATIONS BusRelations");
  auto* relations = reinterpret_cast<DeviceRelations*>(information);
  std::vector<DeviceObject*> reported;
  if (relations) {
    reported.assign(relations->objects, relations->objects + relations->count);
    ex::FreePool(relations);
  }
  for (DevNode* child : std::vector<DevNode*>(node->children)) {
    bool still = false;
    for (DeviceObject* pdo : reported) still = still || pdo == child->pdo;
    // Removals come before additions, so a device that returns as a new PDO finds its path and
    // links free. A child that never started gets a plain removal.
    if (!still && !child->removed && !child->surprise_removed) Remove(child, child->started);
  }
  for (DeviceObject* pdo : reported) {
    bool known = false;
    for (DevNode* child : node->children) known = known || (child->pdo == pdo && !child->removed);
    if (known) {
      // The bus referenced it for us; the node holds its own.
      kernel_->objects().Dereference(pdo);
      continue;
    }
    DevNode* child = NewNode();
    // The bus's reference passes to the new node here, so no further one is taken.
    child->pdo = pdo;
    pdo->flags |= DeviceFlags::kBusEnumeratedDevice;
    child->parent = node;
    node->children.push_back(child);
    Enumerate(child);
  }
}

int PnpManager::OpenFiles(DevNode* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  int open = 0;
  // A file may be open on a filter or function device as well as on the PDO, so the whole stack is
  // counted.
  for (DeviceObject* device = node->pdo; device; device = device->attached_device) {
    auto it = open_files_.find(device);
    if (it != open_files_.end()) open += it->second;
  }
  return open;
}

void PnpManager::Remove(DevNode* node, bool surprise) {
  for (DevNode* child : node->children) {
    // A surprise reaches just the children that had started; the others get a plain removal.
    if (!child->removed) Remove(child, surprise && child->started);
  }
  if (surprise) {
    SendPnp(node, PnpMinor::kSurpriseRemoval, 0, nullptr, "SURPRISE_REMOVAL");
    // Its interfaces go with it, before a new PDO of the same device
    // registers the same links.
    kernel_->interfaces().DropDevice(node->pdo);
    // Set before the check for open files. If one is still open the method returns with the node
    // waiting, and the sweep posted by NoteOpenFile finds it by this flag and finishes the job.
    node->surprise_removed = true;
    RemoveWhenClosed(node);
    return;
  }
  SendRemove(node);
}

void PnpManager::RemoveWhenClosed(DevNode* node) {
  if (OpenFiles(node) > 0) return;
  SendRemove(node);
}

void PnpManager::SendRemove(DevNode* node) {
  kernel_->interfaces().DropDevice(node->pdo);
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    // Marked before the request goes out, so lookups by PDO stop finding the node, while removing_
    // lets GetProperty answer the drivers that are handling the removal.
    node->removed = true;
    removing_ = node;
  }
  SendPnp(node, PnpMinor::kRemoveDevice, 0, nullptr, "REMOVE_DEVICE");
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    removing_ = nullptr;
  }
  // Gives up the node's reference. From here on the PDO may be gone, so its pointer must not be
  // followed.
  kernel_->objects().Dereference(node->pdo);
  TreeChanged();
  // Posted because callers may still be walking nodes_ or a list of children, and freeing the node
  // now would break those loops.
  Post([this] { ForgetRemoved(); });
}

// Frees a removed node once it has no children, since they point back to it. A parent is listed
// before its child, so with both removed the first pass frees the child, the second the parent,
// and a third finds nothing and ends the loop.
void PnpManager::ForgetRemoved() {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  for (bool forgot = true; forgot;) {
    forgot = false;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      DevNode* node = it->get();
      if (!node->removed || !node->children.empty()) {
        ++it;
        continue;
      }
      // The plain pointer is taken out of the parent's list, or out of roots_, before the node it
      // points to is freed.
      std::erase(node->parent ? node->parent->children : roots_, node);
      it = nodes_.erase(it);
      forgot = true;
    }
  }
}

namespace io {

NtStatus OpenDeviceRegistryKey(DeviceObject* device, uint32_t key_type, uint32_t, Handle* key) {
  return Kernel::Current()->pnp().OpenDeviceKey(device, key_type, key);
}

}  // namespace io
}  // namespace ksim

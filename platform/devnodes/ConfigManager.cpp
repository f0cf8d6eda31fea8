#include "platform/devnodes/ConfigManager.h"

#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/win32/DeviceNodeRequests.h"
#include "platform/text/Unicode.h"
#include "platform/win32/KernelLink.h"

namespace platform::devnodes {
namespace {

namespace node_command = win32::node_command;

constexpr DEVINST kRoot = 1;
constexpr uint32_t kRegSz = 1;

// The instance paths handed out as DEVINSTs (kRoot + 1 onwards).
class Names {
 public:
  DEVINST Of(const std::u16string& path) {
    const std::u16string key = text::AsciiUpper(path);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < paths_.size(); ++i) {
      if (paths_[i] == key) return static_cast<DEVINST>(kRoot + 1 + i);
    }
    paths_.push_back(key);
    return static_cast<DEVINST>(kRoot + paths_.size());
  }
  // False for the root and for numbers never handed out.
  bool PathOf(DEVINST node, std::u16string* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (node <= kRoot || node - kRoot - 1 >= paths_.size()) return false;
    *path = paths_[node - kRoot - 1];
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::u16string> paths_;
};

Names& TheNames() {
  static Names names;
  return names;
}

bool Same(const std::u16string& a, const std::u16string& b) { return text::AsciiUpper(a) == text::AsciiUpper(b); }

// The present node `node` names: CR_NO_SUCH_DEVNODE for the root (it has
// no parent, sibling or properties) and a node gone, CR_INVALID_DEVNODE for
// a number never handed out.
CONFIGRET Find(DEVINST node, const std::vector<PresentNode>& nodes, const PresentNode** found) {
  std::u16string path;
  if (node == kRoot) return CR_NO_SUCH_DEVNODE;
  if (!TheNames().PathOf(node, &path)) return CR_INVALID_DEVNODE;
  for (const PresentNode& present : nodes) {
    if (Same(present.instance_path, path)) {
      *found = &present;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

// The children of the node with `parent_path` (empty: the root's), in order.
std::vector<const PresentNode*> ChildrenOf(const std::u16string& parent_path, const std::vector<PresentNode>& nodes) {
  std::vector<const PresentNode*> children;
  for (const PresentNode& present : nodes) {
    if (Same(present.parent_path, parent_path)) children.push_back(&present);
  }
  return children;
}

CONFIGRET Change(DEVINST node, const char* command) {
  std::u16string path;
  if (!TheNames().PathOf(node, &path)) return CR_INVALID_DEVNODE;
  switch (ChangeNode(command, path)) {
    case node_command::kDone: return CR_SUCCESS;
    case node_command::kVetoed: return CR_REMOVE_VETOED;
    case node_command::kNoSuchNode: return CR_NO_SUCH_DEVNODE;
    default: return CR_FAILURE;
  }
}

}  // namespace

std::vector<PresentNode> PresentNodes() {
  std::string answer;
  if (win32::CurrentKernelLink().Machine(node_command::kTree, &answer) != node_command::kDone) return {};
  std::vector<PresentNode> nodes;
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() != 4) continue;
    nodes.push_back({text::Utf8ToUtf16(fields[0]), text::Utf8ToUtf16(fields[1]), text::Utf8ToUtf16(fields[2]),
                     fields[3] == node_command::kStarted, fields[3] == node_command::kDisabled});
  }
  return nodes;
}

uint32_t ChangeNode(const char* command, const std::u16string& instance_path) {
  std::string ignored;
  return win32::CurrentKernelLink().Machine(command + text::Utf16ToUtf8(instance_path), &ignored);
}

CONFIGRET CM_Locate_DevNodeW(DEVINST* node, const char16_t* instance_id, uint32_t) {
  if (!instance_id || !*instance_id) {
    *node = kRoot;
    return CR_SUCCESS;
  }
  for (const PresentNode& present : PresentNodes()) {
    if (Same(present.instance_path, instance_id)) {
      *node = TheNames().Of(present.instance_path);
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_Child(DEVINST* child, DEVINST node, uint32_t) {
  const std::vector<PresentNode> nodes = PresentNodes();
  const PresentNode* parent = nullptr;
  if (node != kRoot) {
    if (CONFIGRET result = Find(node, nodes, &parent); result != CR_SUCCESS) return result;
  }
  std::vector<const PresentNode*> children = ChildrenOf(parent ? parent->instance_path : u"", nodes);
  if (children.empty()) return CR_NO_SUCH_DEVNODE;
  *child = TheNames().Of(children.front()->instance_path);
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Sibling(DEVINST* sibling, DEVINST node, uint32_t) {
  const std::vector<PresentNode> nodes = PresentNodes();
  const PresentNode* self = nullptr;
  if (CONFIGRET result = Find(node, nodes, &self); result != CR_SUCCESS) return result;
  std::vector<const PresentNode*> children = ChildrenOf(self->parent_path, nodes);
  for (size_t i = 0; i + 1 < children.size(); ++i) {
    if (children[i] == self) {
      *sibling = TheNames().Of(children[i + 1]->instance_path);
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST node, uint32_t) {
  const std::vector<PresentNode> nodes = PresentNodes();
  const PresentNode* self = nullptr;
  if (CONFIGRET result = Find(node, nodes, &self); result != CR_SUCCESS) return result;
  *parent = self->parent_path.empty() ? kRoot : TheNames().Of(self->parent_path);
  return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST node, uint32_t property, uint32_t* type, void* buffer,
                                            uint32_t* length, uint32_t) {
  const std::vector<PresentNode> nodes = PresentNodes();
  const PresentNode* self = nullptr;
  if (property != CM_DRP_DRIVER) return CR_NO_SUCH_VALUE;
  if (CONFIGRET result = Find(node, nodes, &self); result != CR_SUCCESS) return result;
  if (self->driver_key.empty()) return CR_NO_SUCH_VALUE;
  const auto bytes = static_cast<uint32_t>((self->driver_key.size() + 1) * sizeof(char16_t));
  const uint32_t room = *length;
  *length = bytes;
  if (type) *type = kRegSz;
  if (!buffer || room < bytes) return CR_BUFFER_SMALL;
  std::memcpy(buffer, self->driver_key.c_str(), bytes);
  return CR_SUCCESS;
}

CONFIGRET CM_Enable_DevNode(DEVINST node, uint32_t) { return Change(node, node_command::kEnable); }

CONFIGRET CM_Disable_DevNode(DEVINST node, uint32_t) { return Change(node, node_command::kDisable); }

}  // namespace platform::devnodes

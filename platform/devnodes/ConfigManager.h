#pragma once

// The configuration manager calls (CM_*) with which a user program walks
// and changes the present device tree, answered by the machine's kernel
// (platform/win32/DeviceNodeRequests.h) through the process's kernel link.
// A DEVINST names a node by its instance path for the life of the process;
// the tree is read afresh at each call. Any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::devnodes {

using DEVINST = uint32_t;
using CONFIGRET = uint32_t;

inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_FAILURE = 0x13;
inline constexpr CONFIGRET CR_REMOVE_VETOED = 0x17;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
inline constexpr uint32_t CM_DISABLE_UI_NOT_OK = 0x4;
inline constexpr uint32_t CM_DRP_DRIVER = 0x0A;

// A present node as the kernel reports it.
struct PresentNode {
  std::u16string instance_path;
  std::u16string parent_path;  // empty for a root device
  std::u16string driver_key;
  bool started = false;
  bool disabled = false;
};
// Every present node, parents first; empty without a kernel.
std::vector<PresentNode> PresentNodes();

// The root of the tree with a null `instance_id`, else the present node of
// that instance path (ignoring case).
CONFIGRET CM_Locate_DevNodeW(DEVINST* node, const char16_t* instance_id, uint32_t flags);
CONFIGRET CM_Get_Child(DEVINST* child, DEVINST node, uint32_t flags);
CONFIGRET CM_Get_Sibling(DEVINST* sibling, DEVINST node, uint32_t flags);
CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST node, uint32_t flags);
// CM_Get_DevNode_Registry_PropertyW for CM_DRP_DRIVER into `length`
// bytes (the needed length back in `length`, CR_BUFFER_SMALL when short);
// CR_NO_SUCH_VALUE for other properties and nodes without a driver.
CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST node, uint32_t property, uint32_t* type, void* buffer,
                                            uint32_t* length, uint32_t flags);
// The node's stack starts again; CR_SUCCESS also when it runs already.
CONFIGRET CM_Enable_DevNode(DEVINST node, uint32_t flags);
// An orderly removal of the node's stack; CR_REMOVE_VETOED when a handle
// or a driver refuses it.
CONFIGRET CM_Disable_DevNode(DEVINST node, uint32_t flags);

// A device-node change of the kernel by instance path
// (node_command::kDisable, kEnable or kRestart): the kernel's NT status.
uint32_t ChangeNode(const char* command, const std::u16string& instance_path);

}  // namespace platform::devnodes

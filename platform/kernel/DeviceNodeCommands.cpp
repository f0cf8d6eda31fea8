/*
 * Recognizes the text commands for device nodes and carries them out through the PnP manager. Call
 * IsDeviceNodeCommand first: RunDeviceNodeCommand treats whatever is not a tree, disable or enable
 * command as a restart.
 */
#include "platform/kernel/DeviceNodeCommands.h"

#include "platform/kernel/Kernel.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Status.h"
#include "platform/text/Unicode.h"

namespace ksim {
namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

}  // namespace

bool IsDeviceNodeCommand(const std::string& command) {
  return command == node_command::kTree || StartsWith(command, node_command::kDisable) ||
         StartsWith(command, node_command::kEnable) || StartsWith(command, node_command::kRestart);
}

uint32_t RunDeviceNodeCommand(Kernel* kernel, const std::string& command, std::string* text) {
  using platform::text::Utf16ToUtf8;
  if (command == node_command::kTree) {
    // One line per node, with tabs between path, parent path, driver key and state. Disabled is
    // tested before started, so it wins when both are set. Lines are appended; the caller's text
    // is not cleared.
    for (const PnpManager::NodeView& node : kernel->pnp().PresentNodes()) {
      *text += Utf16ToUtf8(node.instance_path) + "\t" + Utf16ToUtf8(node.parent_path) + "\t" +
               Utf16ToUtf8(node.driver_key) + "\t" +
               (node.disabled ? node_command::kDisabled : node.started ? node_command::kStarted : "stopped") + "\n";
    }
    return node_command::kDone;
  }
  using Action = PnpManager::NodeAction;
  Action action = StartsWith(command, node_command::kDisable)  ? Action::kDisable
                  : StartsWith(command, node_command::kEnable) ? Action::kEnable
                                                               : Action::kRestart;
  // The path is the rest of the line (an instance id may hold spaces).
  const std::u16string path = platform::text::Utf8ToUtf16(command.substr(command.find(' ') + 1));
  switch (kernel->pnp().ChangeNode(path, action)) {
    case PnpManager::NodeChange::kDone: return node_command::kDone;
    case PnpManager::NodeChange::kNoSuchNode: return node_command::kNoSuchNode;
    case PnpManager::NodeChange::kVetoed: return node_command::kVetoed;
    // Leaves the switch for the return below, which also gives a result for a value outside the
    // listed cases.
    case PnpManager::NodeChange::kNotStarted: break;
  }
  return node_command::kNotStarted;
}

}  // namespace ksim

#pragma once

// The PnP manager: device nodes, one PnP thread that makes every change to
// the tree, the new-child sequence (one table, PnpSequence.h), relations
// that only queue (so they may be invalidated at DISPATCH_LEVEL), and
// removal of a child that left its bus's relations: surprise removal for
// a started device, then REMOVE once its stack has no open file. Every PnP
// request it sends goes into the PnP log tests assert on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/DeviceKeys.h"
#include "platform/kernel/JobQueue.h"
#include "platform/kernel/Objects.h"
#include "platform/kernel/PnpSequence.h"
#include "platform/kernel/Types.h"
#include "platform/setupapi/InfFile.h"

namespace ksim {

class Kernel;

class PnpManager {
 public:
  struct DevNode {
    DeviceObject* pdo = nullptr;
    DevNode* parent = nullptr;
    std::u16string device_id;
    std::u16string instance_id;
    std::u16string instance_path;
    std::vector<std::u16string> hardware_ids;
    std::vector<std::u16string> compatible_ids;
    std::u16string description;
    std::u16string location;
    uint32_t address = 0xFFFFFFFF;
    // Set once a driver was chosen for the node.
    std::u16string service;
    std::u16string class_guid;
    std::u16string driver_key;  // "{class}\NNNN" under Control\Class
    bool started = false;
    bool surprise_removed = false;
    bool removed = false;
    bool disabled = false;  // its stack went, the node stays for an enable
    std::vector<DevNode*> children;
  };

  explicit PnpManager(Kernel* kernel);
  ~PnpManager();

  // The driver chosen for devices whose hardware or compatible ids name
  // `id` (hardware ids first), installed in setup class `class_guid`.
  void RegisterDriver(const std::u16string& id, DriverObject* driver,
                      const std::u16string& class_guid = kSystemClass);
  // A driver package: devices no driver registered by id serves get the
  // INF's model for their hardware ids first, then compatible ids; its
  // AddService names the driver ("\Driver\<service>", loaded already) and
  // its [Version] the setup class.
  void AddDriverPackage(platform::setupapi::InfFile inf);
  static constexpr char16_t kSystemClass[] = u"{4D36E97D-E325-11CE-BFC1-08002BE10318}";
  // IoOpenDeviceRegistryKey: the node's "Device Parameters" (kDevice) or
  // its driver key (kDriver).
  NtStatus OpenDeviceKey(DeviceObject* pdo, uint32_t type, Handle* key);
  // A root-enumerated device whose PDO the caller made; enumerated on the
  // PnP thread.
  void AddRootDevice(DeviceObject* pdo);
  // IoInvalidateDeviceRelations: only queues.
  void InvalidateRelations(DeviceObject* pdo);
  // A file on `device`'s stack was opened (+1) or closed (-1).
  void NoteOpenFile(DeviceObject* device, int delta);
  // Orderly removal of `pdo`'s node and its children: QUERY_REMOVE to each,
  // children first; an open handle or a failure vetoes it (CANCEL_REMOVE
  // to those asked, false returned); else REMOVE, children first. Waits for
  // the PnP thread, so it is never called from there.
  bool RequestRemoval(DeviceObject* pdo);
  // Restart (enable, property change): QUERY_REMOVE (vetoed as for an
  // orderly removal), REMOVE to the node's stack and its children's
  // removal, then the new-child sequence again on the same PDO. Objects
  // that stay attached to the PDO through the REMOVE are kept and see the
  // fresh queries. Waits for the PnP thread.
  bool RestartDevice(DeviceObject* pdo);
  // What a user program sees of a present node.
  struct NodeView {
    std::u16string instance_path;
    std::u16string parent_path;  // empty for a root device
    std::u16string driver_key;
    bool started = false;
    bool disabled = false;
  };
  // Every present node, parents before their children. Waits for the PnP
  // thread.
  std::vector<NodeView> PresentNodes();
  // The configuration manager's and device installer's changes of the
  // present node with `instance_path` (ignoring case). Waits for the PnP
  // thread.
  enum class NodeAction { kDisable, kEnable, kRestart };
  enum class NodeChange { kDone, kNoSuchNode, kVetoed, kNotStarted };
  // kDisable: an orderly removal of the node's stack (vetoed as
  // RequestRemoval) that keeps the node, disabled; kEnable: the new-child
  // sequence again on a disabled node's PDO; kRestart: RestartDevice, or
  // an enable of a disabled node.
  NodeChange ChangeNode(const std::u16string& instance_path, NodeAction action);
  // Rebalance of `pdo`'s node: QUERY_STOP; refused, CANCEL_STOP and false;
  // else STOP and START again (true when it started). Waits for the PnP
  // thread (PnpPower.cpp).
  bool Rebalance(DeviceObject* pdo);
  // A system power request (QUERY_POWER or SET_POWER with system state
  // `state`) to every started node, children before their parents.
  void SystemPower(uint8_t minor, uint32_t state);
  // Removes every device node, children first (before images unload).
  void RemoveAll();
  // Returns when the PnP thread rests.
  void Flush();
  // Returns when the PnP thread rests or waits in the kernel: moving the
  // clock must not wait for a request that sleeps on that clock.
  void Settle();

  // "<instance path>: <request>" for the newest requests sent, at most
  // kLogLines: a host that runs for weeks sends some twenty for every device
  // that comes and goes.
  static constexpr size_t kLogLines = 10000;
  std::vector<std::string> Log();
  void ClearLog();
  // IoGetDeviceProperty (see Pnp.h).
  NtStatus GetProperty(DeviceObject* device, int32_t property, uint32_t length, void* buffer,
                       uint32_t* result_length);
  // The instance path of `pdo`'s node; empty when it has none.
  std::u16string InstancePathOf(DeviceObject* pdo);
  // The node of `pdo`, or null (only while the PnP thread rests); it is
  // gone once the node is removed.
  const DevNode* Find(DeviceObject* pdo);
  // Every node it holds: the present ones, and the removed ones whose
  // children have not all gone yet.
  size_t NodesHeld();

 private:
  void Post(std::function<void()> job);
  // What one walk of the new-child table carries from step to step.
  struct NewChildState {
    DeviceCapabilities capabilities{};
    DriverObject* driver = nullptr;
  };
  void Enumerate(DevNode* node);
  // False ends the walk (a duplicate instance path, a failed start).
  bool RunStep(DevNode* node, const pnp_sequence::Step& step, NewChildState* state);
  bool NameNode(DevNode* node, const DeviceCapabilities& capabilities);
  DriverObject* ChooseDriver(DevNode* node);
  // Called with mutex_ held.
  void ChooseFromPackages(const DevNode& node, DriverObject** driver, std::u16string* class_guid,
                          std::u16string* matching_id);
  // The function driver's AddDevice, then the AddDevice of every loaded
  // upper filter of the node's setup class (the class key's "UpperFilters").
  void AddDevice(DevNode* node, DriverObject* driver, const char* logged);
  std::vector<std::u16string> ClassUpperFilters(const std::u16string& class_guid);
  void AddClassUpperFilters(DevNode* node);
  // Adds `line` to the log, dropping its oldest line when it is full.
  void Record(std::string line);
  static device_keys::NodeValues ValuesOf(const DevNode& node);
  void QueryRelations(DevNode* node);
  void Remove(DevNode* node, bool surprise);
  void RemoveWhenClosed(DevNode* node);
  void SendRemove(DevNode* node);
  // Drops the removed nodes that no child points at any longer, children
  // before their parents. A job of its own: a removal runs inside walks
  // over its parent's children.
  void ForgetRemoved();
  bool QueryRemove(DevNode* node, std::vector<DevNode*>* asked);
  // Asks `pdo`'s subtree whether it may go; on a refusal the ones asked hear
  // CANCEL_REMOVE and the answer is false, otherwise `action` runs on the PnP
  // thread and gives the answer.
  bool WhenRemovable(DeviceObject* pdo, const std::function<bool(DevNode*)>& action);
  // The same on the PnP thread for a node found already; false when refused.
  bool Removable(DevNode* node);
  // REMOVE to `node`'s stack after its children's removal; the node stays.
  void RemoveStack(DevNode* node);
  // Runs `job` on the PnP thread and waits for its answer.
  template <typename Answer>
  Answer OnPnpThread(const std::function<Answer()>& job);
  DevNode* NewNode();
  bool SendPnp(DevNode* node, uint8_t minor, uint64_t word0, uint64_t* information,
               const char* what);
  // Any request of the manager's: the four parameter words as they stand.
  bool Send(DevNode* node, uint8_t major, uint8_t minor, std::array<uint64_t, 4> words,
            uint64_t* information, const char* what);
  void PowerSubtree(DevNode* node, uint8_t minor, uint32_t state);
  std::u16string QueryText(DevNode* node, uint8_t minor, uint32_t type, const char* what);
  int OpenFiles(DevNode* node);
  DevNode* NodeOf(DeviceObject* device);
  void TreeChanged();

  Kernel* kernel_;
  // The PnP thread's jobs: one thread, started by the first.
  JobQueue jobs_;
  // Guards drivers_, packages_ and open_files_.
  std::mutex mutex_;
  std::mutex nodes_mutex_;  // taken by the PnP thread to change nodes_, and by readers
  std::vector<std::unique_ptr<DevNode>> nodes_;
  std::vector<DevNode*> roots_;
  DevNode* removing_ = nullptr;  // the node whose REMOVE is being sent
  struct Driver {
    DriverObject* object;
    std::u16string class_guid;
  };
  std::map<std::u16string, Driver> drivers_;
  std::vector<platform::setupapi::InfFile> packages_;
  std::map<DeviceObject*, int> open_files_;
  std::mutex log_mutex_;
  std::deque<std::string> log_;
  std::thread thread_;
};

}  // namespace ksim

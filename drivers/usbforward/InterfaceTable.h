#pragma once

// The interfaces of a virtual device's selected configuration, as the
// answers to its selections reported them (pipes included): where the
// forwarding rules look up a pipe's type, its endpoint address and its
// interface's class.

#include <cstdint>

#include "drivers/common/Locks.h"
#include "drivers/common/PtrList.h"
#include "platform/kernel/usb/Urb.h"

namespace pemk {

struct PipeLookup {
  uint32_t PipeType = 0;        // 0 when unknown
  uint8_t EndpointAddress = 0;  // 0 when unknown
  uint8_t Class = 0;            // the interface's, 0 when unknown
  bool Found = false;
  // The pipe just before or just after it in its interface has the same
  // endpoint number (the other direction of a pair).
  bool Paired = false;
};

class CInterfaceTable {
 public:
  CInterfaceTable();
  ~CInterfaceTable();

  // Empties the table, then copies `count` interface records starting at
  // `first`, each Length bytes after the previous. STATUS_NO_MEMORY stops
  // it (the records before stay).
  ksim::NtStatus InitInterfaceInfo(const ksim::usb::InterfaceInformation* first, uint32_t count,
                                   const uint8_t* end);
  // Replaces the record with the same InterfaceNumber (or adds one).
  ksim::NtStatus SetNewInterface(const ksim::usb::InterfaceInformation* info);
  void ClearInterfaceInfo();
  // Takes the first record out (null when none is left); the caller frees
  // it with FreeTaken. For work on each record without the lock held.
  ksim::usb::InterfaceInformation* TakeFirst();
  static void FreeTaken(ksim::usb::InterfaceInformation* info);
  // The pipes a record holds (its NumberOfPipes, within its Length).
  static uint32_t PipesIn(const ksim::usb::InterfaceInformation* info);
  PipeLookup Lookup(uint64_t pipe_handle);
  // The full handle of the pipe whose handle's low 32 bits are `low` (what
  // a 32-bit sender knows of it); false, `full` untouched, when none is.
  bool FindByLowHalf(uint32_t low, uint64_t* full);
  uint32_t Count();

 private:
  CSpinLock m_Lock;
  CPtrList m_Entries;
};

}  // namespace pemk

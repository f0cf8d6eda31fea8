#pragma once

// URB scripts: a user process runs URBs through the generic function
// driver, one line per step, and gets one result line per step, so that the
// same script on a local device and on a forwarded one can be compared
// line by line.
//
//   device-descriptor                 configuration-descriptor
//   select-configuration              (the last configuration descriptor read)
//   vendor-out <request> <hex bytes>  vendor-in <request> <length>
//   bulk-out <endpoint> <length>      (a fixed byte pattern)
//   bulk-in <endpoint> <length>
//   bulk-stream <endpoint> <length> <count> <depth>
//                                     (count transfers, depth of them in
//                                     flight at once, as a disk's driver
//                                     queues them; one line for them all:
//                                     OUT ones are numbered in their first
//                                     four bytes, IN ones show theirs)
//   cancel-in <endpoint> <length>     (pends, then the process cancels it)
//   unplug-in <endpoint> <length>     (pends, then the device is unplugged)
//   reset-pipe <endpoint>             abort-pipe <endpoint>
//   fault stall|nak|disconnect|selection <endpoint>
//
// Transfer lines may end with "mdl" (the buffer goes down as an MDL) and
// "dpc" (the URB is sent from a DPC). '#' starts a comment.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/Types.h"
#include "platform/kernel/usb/DeviceModel.h"

namespace platform::win32 {
class KernelLink;
}

namespace ksim {
class UserProcess;

namespace usbsim {

struct ScriptStep {
  std::string verb;
  std::vector<std::string> args;
  uint32_t options = 0;  // FnOptions
  int line = 0;
};

class UrbScript {
 public:
  // What a script does beside URBs.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void Inject(Fault fault, uint8_t endpoint) = 0;
    virtual void Unplug() = 0;
  };

  // False, with the line in `error`, on a step it cannot read.
  static bool Parse(const std::string& text, std::vector<ScriptStep>* steps, std::string* error);

  // Where the steps' requests go: one at a time, or a stream's each on one
  // of its own.
  class Port;

  // Through a user process of a kernel in this process.
  UrbScript(std::shared_ptr<UserProcess> process, Handle device, Delegate* delegate);
  // Through this program's link to a kernel (a machine's kernel host); the
  // device was opened on `link`, which outlives the script.
  UrbScript(platform::win32::KernelLink& link, uintptr_t device, Delegate* delegate);
  ~UrbScript();
  // "<step>: status=0x........ usbd=0x........ bytes=N[ data=...]" per step.
  std::vector<std::string> Run(const std::vector<ScriptStep>& steps);

 private:
  struct Result;
  std::string RunStep(const ScriptStep& step);
  std::string RunStream(const ScriptStep& step);
  static std::vector<uint8_t> Head(const std::vector<uint8_t>& urb, uint32_t options);
  // The request's outcome on `port` once it is done.
  static Result Outcome(Port& port, size_t urb_size);
  Result Submit(const std::vector<uint8_t>& urb, std::span<const uint8_t> data, uint32_t options,
                uint32_t in_length, int pending_action);
  // The first `length` bytes of the pattern bulk-out sends.
  std::span<const uint8_t> Pattern(uint32_t length);
  // How a result line shows `data`: the bytes, or a digest of longer ones.
  std::string Digest(std::span<const uint8_t> data);
  uint64_t PipeOf(uint8_t endpoint) const;
  std::vector<uint8_t> BulkUrb(uint8_t endpoint, uint32_t length, bool in) const;

  std::unique_ptr<Port> port_;
  // A stream's requests in flight each need a port, and an OUT one its
  // own bytes; made as streams ask.
  struct StreamSlot {
    std::unique_ptr<Port> port;
    std::vector<uint8_t> data;
  };
  std::vector<StreamSlot> stream_slots_;
  Delegate* delegate_;
  std::vector<uint8_t> configuration_;
  std::vector<std::pair<uint8_t, uint64_t>> pipes_;
  // Made once at the longest length asked for: a script sends it again and again.
  std::vector<uint8_t> pattern_;
  // Digests of the pattern's first bytes, by their count.
  std::map<size_t, std::string> pattern_digests_;
};

}  // namespace usbsim
}  // namespace ksim

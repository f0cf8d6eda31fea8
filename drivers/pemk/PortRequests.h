#pragma once

// Port requests of a virtual device (the internal USB control codes other
// than SUBMIT_URB that reach the bridge: reset, status, enable, cycle,
// topology address) travel to the service like URBs. Status and topology
// carry the caller's buffer (4 and 32 bytes at Argument1) both ways; the
// others travel as the header alone and come back as a status. An idle
// notification travels alone too and pends; the caller's callback it
// carries is called when the service says the device is idle.

#include <cstdint>

#include "platform/kernel/Irp.h"

namespace pemk {

// What an idle notification's caller gives: called with its context when
// the device may sleep.
struct UsbIdleCallbackInfo {
  void (*IdleCallback)(void* context);
  void* IdleContext;
};
static_assert(sizeof(UsbIdleCallbackInfo) == 16);

bool IsPortRequest(const ksim::IoStackLocation* stack);
// The caller's bytes that go with the record (none when the code has none
// or the caller gave no buffer); returns their count.
uint32_t PortRequestData(const ksim::IoStackLocation* stack, const uint8_t** data);
// Copies the answer's bytes into the caller's buffer, never more than the
// code's buffer holds nor than the answer carries.
void PortRequestFillNewData(const ksim::IoStackLocation* stack, const uint8_t* data,
                            uint32_t data_length);
// For an idle notification: the callback the caller's input buffer holds
// (as much of it as the buffer's length covers, the rest zero); false for
// any other request.
bool IdleCallbackOf(const ksim::IoStackLocation* stack, UsbIdleCallbackInfo* info);

}  // namespace pemk

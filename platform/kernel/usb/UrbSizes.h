#pragma once

// The size of an URB of a given function in either layout, from the
// structures of Urb.h: what a converter between the layouts allocates, and
// what a bus driver checks an URB's Length against.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ksim {
namespace usb {

enum class UrbLayout { kNative, kWire32 };

// `pipes_per_interface`: SELECT_CONFIGURATION's interfaces (at least one
// is counted even when empty) or SELECT_INTERFACE's single interface;
// `iso_packets` for ISOCH_TRANSFER (at least one). 0 for a function the
// stack has no structure for.
size_t UrbSize(uint16_t function, UrbLayout layout, std::span<const uint32_t> pipes_per_interface,
               uint32_t iso_packets);

// True for the functions whose URB has the transfer members (buffer,
// length, MDL): bulk and interrupt, and the control-transfer family.
bool UrbHasTransferBuffer(uint16_t function);

// The interface record's Length for `pipes` pipes.
size_t InterfaceInformationSize(UrbLayout layout, uint32_t pipes);

}  // namespace usb
}  // namespace ksim

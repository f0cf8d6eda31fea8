#pragma once

// The USB requests a virtual device and its hub receive: the tree walkers'
// requests to a host controller and a hub, and the internal requests of a
// device's function driver.

#include <cstdint>

namespace pemk {

// Host controller requests.
inline constexpr uint32_t IOCTL_USB_GET_ROOT_HUB_NAME = 0x220408;
inline constexpr uint32_t IOCTL_GET_HCD_DRIVERKEY_NAME = 0x220424;

// Hub requests.
inline constexpr uint32_t IOCTL_USB_GET_NODE_INFORMATION = 0x220408;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION = 0x22040C;
inline constexpr uint32_t IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION = 0x220410;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_NAME = 0x220414;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME = 0x220420;
inline constexpr uint32_t IOCTL_USB_GET_HUB_CAPABILITIES = 0x22043C;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX = 0x220448;
inline constexpr uint32_t IOCTL_USB_GET_HUB_CAPABILITIES_EX = 0x220450;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2 = 0x22045C;

// Internal requests of a virtual device's function driver.
inline constexpr uint32_t IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;
inline constexpr uint32_t IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;
inline constexpr uint32_t IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x220013;
inline constexpr uint32_t IOCTL_INTERNAL_USB_ENABLE_PORT = 0x220017;
inline constexpr uint32_t IOCTL_INTERNAL_USB_CYCLE_PORT = 0x22001F;
inline constexpr uint32_t IOCTL_INTERNAL_USB_GET_HUB_NAME = 0x220020;
inline constexpr uint32_t IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION = 0x220027;
inline constexpr uint32_t IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME = 0x220424;
inline constexpr uint32_t IOCTL_INTERNAL_USB_GET_BUS_INFO = 0x22042C;
inline constexpr uint32_t IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS = 0x22043F;

}  // namespace pemk

#pragma once

// Command ids that the client's menus send. The actions registered for them
// handle them, except About and Check for updates, which the application
// object handles itself.
namespace cmd {
inline constexpr unsigned kHelp = 32772;
inline constexpr unsigned kDeviceDescription = 32779;
inline constexpr unsigned kLock = 32782;
inline constexpr unsigned kUnlock = 32783;
inline constexpr unsigned kDisconnectRemote = 32789;
inline constexpr unsigned kDisconnectClient = 32790;
inline constexpr unsigned kEditComputerName = 32801;
inline constexpr unsigned kLogout = 32808;
inline constexpr unsigned kSaveLogs = 32822;
inline constexpr unsigned kCheckUpdates = 32824;
inline constexpr unsigned kConnectNone = 32829;
inline constexpr unsigned kConnectSize = 32830;
inline constexpr unsigned kConnectSpeed = 32831;
inline constexpr unsigned kCompressNone = 32832;
inline constexpr unsigned kCompressSize = 32833;
inline constexpr unsigned kCompressSpeed = 32834;
inline constexpr unsigned kSerialPortName = 32835;
inline constexpr unsigned kProxySettings = 32840;
inline constexpr unsigned kForgetConnection = 32854;
inline constexpr unsigned kDeleteNode = 32870;
inline constexpr unsigned kSendInvite = 32872;
inline constexpr unsigned kOpenChat = 32878;
inline constexpr unsigned kUnshareAll = 32879;
inline constexpr unsigned kDisconnectAll = 32880;
inline constexpr unsigned kClearActivity = 32881;
inline constexpr unsigned kCopyOneActivity = 32882;
inline constexpr unsigned kCopyAllActivity = 32883;
inline constexpr unsigned kToggleAutostart = 36887;
inline constexpr unsigned kOpenGui = 36888;
inline constexpr unsigned kAbout = 57664;
inline constexpr unsigned kQuit = 57665;
}  // namespace cmd

// The null message, posted after a pop-up menu.
inline constexpr unsigned kNullMessage = 0;

#pragma once

#include <cstdint>

#include "platform/oleaut/Variant.h"

// The flat functions through which the desktop client's controller drives
// the service link. Arguments are VARIANTs holding strings and 32-bit
// integers; texts handed back are pure ASCII JSON ("\uXXXX" escapes).
// Requests return a request id (0 refused) whose outcome comes later as a
// "command_result" event. Without TA_Initialize every function returns 0
// (the three id listings -1) and starts nothing; the first one after it
// starts the link. A VARIANT that cannot be read as a string refuses the
// call.
using platform::oleaut::VARIANT;

void TA_Initialize();
void TA_Finalize();

int32_t TA_ConnectDeviceAsync(VARIANT server_node_id, VARIANT device_id, VARIANT options, int32_t timeout);
int32_t TA_DisconnectDeviceAsync(VARIANT server_node_id, VARIANT device_id, int32_t timeout);
int32_t TA_DisconnectConnectionAsync(VARIANT connection_id, int32_t timeout);
int32_t TA_ChangeConnectionParametersAsync(VARIANT server_node_id, VARIANT device_id, VARIANT options,
                                           int32_t timeout);
int32_t TA_ForgetConnectionAsync(VARIANT server_node_id, VARIANT device_id, int32_t timeout);
int32_t TA_MakeInviteAsync(VARIANT node_id, VARIANT device_id, VARIANT email, int32_t timeout);
int32_t TA_DelInviteAsync(VARIANT invite_id, int32_t timeout);
int32_t TA_AcceptInviteAsync(VARIANT invite_id, int32_t timeout);
int32_t TA_SetDeviceDescriptionAsync(VARIANT node_id, VARIANT device_id, VARIANT description, int32_t timeout);
int32_t TA_LockDeviceAsync(VARIANT node_id, VARIANT device_id, int32_t locked, int32_t shared, int32_t timeout);
int32_t TA_SetDisconnectTimeoutAsync(VARIANT node_id, VARIANT device_id, int32_t disconnect_timeout,
                                     int32_t timeout);
int32_t TA_SetComportNameAsync(VARIANT node_id, VARIANT device_id, VARIANT name, int32_t timeout);
int32_t TA_SetComputerNameAsync(VARIANT node_id, VARIANT name, int32_t timeout);
int32_t TA_LogoutComputerAsync(VARIANT node_id, int32_t timeout);
int32_t TA_SetProxySettingsAsync(VARIANT proxy, int32_t timeout);
int32_t TA_ChatOpenToNodeAsync(VARIANT node_id, int32_t timeout);
int32_t TA_ChatSendMessageAsync(VARIANT node_id, VARIANT message_id, VARIANT text);
int32_t TA_ChatAckMessageAsync(VARIANT node_id, VARIANT message_id, VARIANT status);
int32_t TA_DisconnectAllAsync();
int32_t TA_LoginComputerAsync(VARIANT email, VARIANT password, int32_t timeout);
int32_t TA_LoginComputerByTokenAsync(VARIANT token, int32_t timeout);
int32_t TA_ResetAllComputersAsync(VARIANT email, VARIANT password, int32_t timeout);
int32_t TA_GetServerVersionAsync(int32_t timeout);

int32_t TA_SetEventCallback(void (*callback)());
int32_t TA_EnableEventCallback(int32_t enable);
int32_t TA_GetEvents(int32_t maximum, VARIANT* out);
int32_t TA_GetProxySettings(VARIANT* out, int32_t wait_ms);
int32_t TA_GetDefaultConnectParams(VARIANT* out);
int32_t TA_SetDefaultConnectParams(VARIANT json);

int32_t TA_IsReady();
int32_t TA_GetStatus(VARIANT* out);
int32_t TA_GetComputersIds(VARIANT filter, VARIANT* out);
int32_t TA_GetInvitesIds(VARIANT filter, VARIANT* out);
int32_t TA_GetComputer(VARIANT node_id, VARIANT* out);
int32_t TA_GetDevicesIds(VARIANT node_id, VARIANT* out);
int32_t TA_GetDevice(VARIANT node_id, VARIANT device_id, VARIANT* out);
int32_t TA_GetInvite(VARIANT invite_id, VARIANT* out);
int32_t TA_IsRequestPending(int32_t request_id);
int32_t TA_IsEventCallbackEnabled();
int32_t TA_GetAccountEmail(VARIANT* out);

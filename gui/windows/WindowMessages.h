/*
 * Gives each of the client's own window messages a number by registering a text name. The names
 * are compile-time constants, so they are ready before the registrations run during the start of
 * the program. Each number is an inline variable, so all files that include this header share one
 * value. A new message needs a name that differs from the others, a number registered from it, and
 * an entry in the test's list. The numbers are not known to the compiler, so they cannot be case
 * labels of a switch; handlers compare them at run time.
 */
#pragma once

#include "platform/ui/window/RegisteredMessages.h"

// The client's registered window messages: each name, and the number it
// registers to, fixed while the program loads. The parameters of each
// message are defined by the windows that post and handle it.

inline constexpr char16_t kRestoreWindowMessageName[] = u"UWM_RESTORE_WINDOW-{F2F91ED6-9F3D-4908-B6F2-8CC3D0CA9548}";
// This name and the next end in the same identifier; the text before it is what keeps the two
// messages apart. The whole string is the key, not the identifier alone.
inline constexpr char16_t kChatCallbackMessageName[] = u"UWM_CHAT_CALLBACK-{D163A61C-5CDA-4c25-992D-830ECD30D1B0}";
inline constexpr char16_t kChatRetryMessageName[] = u"UWM_CHAT_RETRY-{D163A61C-5CDA-4c25-992D-830ECD30D1B0}";
// This name and the two after it carry no identifier, so nothing but the class and method text
// makes them distinct. A test registers this one again from a literal and expects the same number,
// so a change here must be made there too.
inline constexpr char16_t kListDevicesSelectingMessageName[] = u"CListDevices::OnSelecting";
inline constexpr char16_t kItemErrorTestLink1MessageName[] = u"CItemError::OnClickedTestLink1";
inline constexpr char16_t kItemErrorTestLink2MessageName[] = u"CItemError::OnClickedTestLink2";
inline constexpr char16_t kClickShowAllMessageName[] = u"UWM_CLICK_SHOW_ALL-{DDB8CD27-D461-469C-B33B-8E6A43F3AF61}";
inline constexpr char16_t kEditChangedMessageName[] = u"UWM_EDIT_CHANGED-{B9EF066C-967A-4A9E-86EB-C16CF5B3E3AD}";
// Shares its identifier with the special-character message below; a copied name must change in its
// first part, or both would register to one number.
inline constexpr char16_t kEditFinishedMessageName[] = u"UWM_EDIT_FINISHED-{979BA937-E764-4594-AC61-9F82460CEA2A}";
inline constexpr char16_t kSpecialCharMessageName[] = u"UWM_SPECIAL_CHAR-{979BA937-E764-4594-AC61-9F82460CEA2A}";
inline constexpr char16_t kServerVersionInfoMessageName[] =
    u"UWM_TA_SERVER_VERSION_INFO-{76A245B9-9AB1-4ed6-817D-03B21AB65387}";
inline constexpr char16_t kNotifyChangeFocusMessageName[] =
    u"UWM_NOTIFY_CHANGE_FOCUS-{2B273522-99E7-4171-9771-C7C4E9E2FB51}";
// The identifier in this name comes back in several names further down, among them the proxy,
// sign-up and filter messages. It does not mark a group that may be handled as one: each name
// still registers separately.
inline constexpr char16_t kNotificationChangedMessageName[] =
    u"UWM_NOTIFICATION_CHANGED-{9B60236A-EC5B-49ad-A5B4-411C030C23AA}";
inline constexpr char16_t kClickProxySettingsMessageName[] =
    u"UWM_CLICK_PROXY_SETTINGS-{9B60236A-EC5B-49ad-A5B4-411C030C23AA}";
inline constexpr char16_t kClickSignUpMessageName[] = u"UWM_CLICK_SIGN_UP-{9B60236A-EC5B-49ad-A5B4-411C030C23AA}";
inline constexpr char16_t kClickLearnMoreMessageName[] = u"UWM_CLICK_LEARN_MORE-{9B60236A-EC5B-49ad-A5B4-411C030C23AA}";
// A different message from the edit-changed one above, with its own name and number, despite the
// similar wording.
inline constexpr char16_t kEditBoxChangeTextMessageName[] =
    u"UWM_EDITBOX_CHANGE_TEXT-{06470D6D-3E30-4D5A-9630-31064B46E2B5}";
inline constexpr char16_t kEditBoxErrorResetMessageName[] =
    u"UWM_EDITBOX_ERROR_RESET-{9B60236A-EC5B-49ad-A5B4-411C030C23AA}";
inline constexpr char16_t kOfflineDisconnectAllMessageName[] =
    u"UWM_OFFLINE_DISCONNECT_ALL-{D5AA556B-13B2-4D7C-B238-3431320B6331}";
inline constexpr char16_t kProxyChangedMessageName[] = u"UWM_PROXY_CHANGED-{9B60236A-EC5B-49ad-A5B4-411C030C23AA}";
inline constexpr char16_t kFilterButtonClickMessageName[] =
    u"UWM_FILTER_BTN_CLICK-{9B60236A-EC5B-49ad-A5B4-411C030C23AA}";
inline constexpr char16_t kClickContactSupportMessageName[] =
    u"UWM_CLICK_CONTACT_SUPPORT-{9B60236A-EC5B-49ad-A5B4-411C030C23AA}";

// From here each number is made from the name constant of the same message. A name passed twice by
// mistake would still compile, but two messages would then share one number and a handler could
// not tell them apart; the test that counts distinct numbers catches this.
inline const unsigned UWM_RESTORE_WINDOW = platform::ui::RegisterWindowMessage(kRestoreWindowMessageName);
inline const unsigned UWM_CHAT_CALLBACK = platform::ui::RegisterWindowMessage(kChatCallbackMessageName);
inline const unsigned UWM_CHAT_RETRY = platform::ui::RegisterWindowMessage(kChatRetryMessageName);
inline const unsigned UWM_LIST_DEVICES_SELECTING = platform::ui::RegisterWindowMessage(kListDevicesSelectingMessageName);
inline const unsigned UWM_ITEM_ERROR_TEST_LINK1 = platform::ui::RegisterWindowMessage(kItemErrorTestLink1MessageName);
inline const unsigned UWM_ITEM_ERROR_TEST_LINK2 = platform::ui::RegisterWindowMessage(kItemErrorTestLink2MessageName);
inline const unsigned UWM_CLICK_SHOW_ALL = platform::ui::RegisterWindowMessage(kClickShowAllMessageName);
inline const unsigned UWM_EDIT_CHANGED = platform::ui::RegisterWindowMessage(kEditChangedMessageName);
inline const unsigned UWM_EDIT_FINISHED = platform::ui::RegisterWindowMessage(kEditFinishedMessageName);
inline const unsigned UWM_SPECIAL_CHAR = platform::ui::RegisterWindowMessage(kSpecialCharMessageName);
inline const unsigned UWM_TA_SERVER_VERSION_INFO = platform::ui::RegisterWindowMessage(kServerVersionInfoMessageName);
inline const unsigned UWM_NOTIFY_CHANGE_FOCUS = platform::ui::RegisterWindowMessage(kNotifyChangeFocusMessageName);
inline const unsigned UWM_NOTIFICATION_CHANGED = platform::ui::RegisterWindowMessage(kNotificationChangedMessageName);
inline const unsigned UWM_CLICK_PROXY_SETTINGS = platform::ui::RegisterWindowMessage(kClickProxySettingsMessageName);
inline const unsigned UWM_CLICK_SIGN_UP = platform::ui::RegisterWindowMessage(kClickSignUpMessageName);
inline const unsigned UWM_CLICK_LEARN_MORE = platform::ui::RegisterWindowMessage(kClickLearnMoreMessageName);
inline const unsigned UWM_EDITBOX_CHANGE_TEXT = platform::ui::RegisterWindowMessage(kEditBoxChangeTextMessageName);
inline const unsigned UWM_EDITBOX_ERROR_RESET = platform::ui::RegisterWindowMessage(kEditBoxErrorResetMessageName);
// A global initialised in a file that does not include this header has no assured order against
// these registrations, so it must not rely on the numbers being set.
inline const unsigned UWM_OFFLINE_DISCONNECT_ALL =
    platform::ui::RegisterWindowMessage(kOfflineDisconnectAllMessageName);
inline const unsigned UWM_PROXY_CHANGED = platform::ui::RegisterWindowMessage(kProxyChangedMessageName);
inline const unsigned UWM_FILTER_BTN_CLICK = platform::ui::RegisterWindowMessage(kFilterButtonClickMessageName);
inline const unsigned UWM_CLICK_CONTACT_SUPPORT = platform::ui::RegisterWindowMessage(kClickContactSupportMessageName);

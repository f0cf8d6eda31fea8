#pragma once

#include <cstddef>

#include "common/JSON/Codec.h"

// What the server keeps of a node's reports and an account's invitations at
// most. Frames themselves are bounded by the framed connection (length,
// inflated size, nesting); these bound what one node or account can make
// the model hold and send on to others. They are chosen so that the largest
// view a node can be sent, the login answer, stays under half a frame
// (kMaxView, worked out below): one account can never make another's
// answers too large for its nodes to read.
namespace tarvo::AccountServer::Bounds {

constexpr size_t kMaxText = 1024;       // hids, other short request members
constexpr size_t kMaxEmail = 256;       // an account's e-mail
constexpr size_t kMaxName = 256;        // a node's name
constexpr size_t kMaxId = 256;          // a device id ("devid")
constexpr size_t kMaxAddressText = 64;  // one "ip:port" key
constexpr size_t kMaxAddresses = 16;    // "addr" keys of one node
constexpr size_t kMaxDirect = 64;       // "direct" entries one node's record holds
constexpr size_t kMaxSupported = 64;    // "supported" features
constexpr size_t kMaxRequest = 16 << 10;  // a certificate request

constexpr size_t kMaxDevices = 256;           // devices of one node
constexpr size_t kMaxDeviceInfo = 8 << 10;    // one device's "info" as compact JSON
constexpr size_t kMaxAccountDevices = 1 << 20;  // the device bytes of all nodes of one account
constexpr size_t kMaxNodes = 1024;            // live nodes of one account
constexpr size_t kMaxInvitationsSent = 512;   // live invitations for devices of one account
constexpr size_t kMaxInvitationsReceived = 256;  // live invitations to one account

// The bytes one device costs in a view: its id, its "info" and the
// members around them.
constexpr size_t DeviceBytes(size_t id_length, size_t info_length) { return id_length + info_length + 32; }

// Worst cases, in bytes of JSON text (CBOR is no larger): a node record
// without its devices; an invitation record; an account's header.
constexpr size_t kNodeRecordBytes = 160 + 16 + kMaxName + kMaxAddresses * (kMaxAddressText + 10) + kMaxDirect * 24;
constexpr size_t kInvitationBytes = 96 + 3 * 16 + kMaxId;
constexpr size_t kAccountHeaderBytes = 64 + 16 + kMaxEmail;
// A login view: the own account's nodes and devices and the invitations it
// made (with the invitees' headers), and for each invitation to it the
// owner's node with that one device.
constexpr size_t kMaxView = kAccountHeaderBytes + kMaxNodes * kNodeRecordBytes + kMaxAccountDevices +
                            kMaxInvitationsSent * (kInvitationBytes + kAccountHeaderBytes) +
                            kMaxInvitationsReceived * (kAccountHeaderBytes + kNodeRecordBytes + kInvitationBytes +
                                                       DeviceBytes(kMaxId, kMaxDeviceInfo));
static_assert(kMaxView <= Limits::kMaxFrameLength / 2, "a login view must fit half a frame");

// The bytes of frames queued to one node that has stopped reading, past
// which its link is dropped: room for several of the largest views.
constexpr size_t kMaxQueuedBytes = 2 * Limits::kMaxFrameLength;

// The error word for a report or invitation past these bounds, one that
// nodes and desktop clients know ("a field is not acceptable").
constexpr char kRefusal[] = "bad_parameter";

}  // namespace tarvo::AccountServer::Bounds

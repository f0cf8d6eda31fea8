#pragma once

// The accounts the server's tests sign up: an owner, one the owner invites,
// and one with no part in the owner's account.
namespace tarvo::AccountServer::Testing {

inline constexpr char kOwner[] = "owner@example.test";
inline constexpr char kInvitee[] = "invitee@example.test";
inline constexpr char kStranger[] = "stranger@example.test";

}  // namespace tarvo::AccountServer::Testing

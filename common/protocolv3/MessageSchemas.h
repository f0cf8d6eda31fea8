#pragma once

#include "common/protocolv3/Schema.h"

// The messages of the account-server protocol, version 3. Built by static
// initialisation before main and never changed, so any thread may validate
// against them. The session checks "hello" and "goodbye" with Hello and
// Goodbye; the others only document the protocol.
namespace tarvo::protocolv3::schema {

// The server's greeting: "proto" 3 and the keep-alive "ping" in seconds.
extern const validate::Schema Hello;
// Answers to "hello": "err" exactly "OK" / anything else.
extern const validate::Schema HelloAnswerOk;
extern const validate::Schema HelloAnswerError;
// The session's sign-in request.
extern const validate::Schema Login;
// The server's answers to "login": accepted (with the accounts) / refused.
extern const validate::Schema LoginAnswerOk;
extern const validate::Schema LoginAnswerError;
// The server ends the session, with a "reason".
extern const validate::Schema Goodbye;
// Notifications "inf_acc" (accounts) and "inf_nod" (this node).
extern const validate::Schema AccountInfo;
extern const validate::Schema NodeInfo;

}  // namespace tarvo::protocolv3::schema

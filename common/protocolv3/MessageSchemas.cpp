/*
 * Declares each message as a constant built by a chain of calls, where Add pairs the name used in
 * fault texts with the JSON key to look up. The chains run from top to bottom during static
 * initialisation, and the embedded records come from the builders in ObjectSchemas.
 */
#include "common/protocolv3/MessageSchemas.h"

#include <set>
#include <string>

#include "common/protocolv3/Array.h"
#include "common/protocolv3/ObjectSchemas.h"
#include "common/protocolv3/Scalars.h"

namespace tarvo::protocolv3::schema {

using validate::Array;
using validate::Int;
using validate::kEmptyAllowed;
using validate::kEmptyRefused;
using validate::kOptional;
using validate::kRequired;
using validate::Schema;
using validate::String;

namespace {

// Defined before the schemas below, so built before them.
const std::set<std::string> kOkCode{"OK"};
// An empty set sets no limit: as the valid set it lets "busy" through in HelloAnswerError, and as
// the invalid set it refuses nothing.
const std::set<std::string> kNoCodes;

// The protocol version these schemas describe.
const int kProtocol = 3;

}  // namespace

// Equal bounds pin the version: 4 is reported as "4 > 3" and 2 as "2 < 3".
const Schema Hello = Schema("hello", "hello")
    .Add("protocol", "proto", Int(kProtocol, kProtocol), kRequired)
    .Add("ping", "ping", Int(), kRequired);

// A success answer carries exactly "OK"; a failure answer anything else.
const Schema HelloAnswerOk = Schema("hello", "hello")
    .AddError(kOkCode, kNoCodes);

const Schema HelloAnswerError = Schema("hello", "hello")
    .AddError(kNoCodes, kOkCode);

const Schema Login = Schema("login", "login")
    .Add("email", "email", String(kEmptyRefused), kRequired)
    .Add("hid", "hid", String(kEmptyRefused), kRequired)
    .Add("app_ver", "app_ver", String(kEmptyRefused), kRequired)
    .Add("os", "os", MakeOs(), kRequired)
    .Add("protocol", "proto", Int(kProtocol, kProtocol), kRequired)
    .Add("x_node", "x_node", MakeXNode(), kRequired)
    .Add("supported", "supported", Array<String>(String(kEmptyRefused), kEmptyAllowed), kOptional);

const Schema LoginAnswerOk = Schema("login", "login")
    .AddError(kOkCode, kNoCodes)
    .Add("node_id", "nid", String(kEmptyRefused), kRequired)
    .Add("server", "server", String(kEmptyRefused), kRequired)
    .Add("time", "time", Int(), kRequired)
    .Add("x_accs", "x_accs", MakeXAccs(), kRequired)
    .Add("x_banners", "x_banners", MakeXBanners(), kOptional);

const Schema LoginAnswerError = Schema("login", "login")
    .AddError(kNoCodes, kOkCode)
    .Add("server", "server", String(kEmptyRefused), kRequired)
    .Add("time", "time", Int(), kRequired);

const Schema Goodbye = Schema("goodbye", "goodbye")
    .Add("reason", "reason", String(kEmptyRefused), kRequired);

// The first text is the path component in faults, the second the "cmd" to match, so an "inf_nod"
// message gives "/account info: wrong command inf_nod".
const Schema AccountInfo = Schema("account info", "inf_acc")
    .Add("x_accs", "x_accs", MakeXAccs(), kRequired);

const Schema NodeInfo = Schema("node info", "inf_nod")
    .Add("x_node", "x_node", MakeXNode(), kRequired);

}  // namespace tarvo::protocolv3::schema

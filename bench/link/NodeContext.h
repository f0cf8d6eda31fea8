#pragma once

#include "common/Net/SSLContext.h"

namespace velmora::bench {

// The identity context of this machine's signed-in node (the machine root
// of VELMORA_MACHINE), made as its service makes it for its device links:
// the first stored user with an e-mail and an identity. Empty when there is
// none or the identity does not make a context.
tarvo::SSL::ContextPtr NodeContext();

}  // namespace velmora::bench

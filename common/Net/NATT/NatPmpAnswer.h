#pragma once

// The port mapper logs libnatpmp's error texts, declared only on request.
#ifndef ENABLE_STRNATPMPERR
#define ENABLE_STRNATPMPERR
#endif
#include <natpmp.h>

#include <cstdint>

// Reading a gateway's NAT-PMP answers through libnatpmp, apart from the
// gateway management that asks, so that its fuzz target reaches it alone.
namespace tarvo::Net::NATT {

// libnatpmp's handle, kept open while the gateway answers NAT-PMP.
struct NatPmpHandle {
  natpmp_t handle{};
};

// Waits up to `timeout_ms` for the gateway's answer of `type`
// (NATPMP_RESPTYPE_*) and reads it. An answer of another kind (late for an
// earlier request, or from a confused gateway) carries its fields elsewhere
// and is passed over, and so is an answer too short for the fields of its
// kind. False on time-out (error 0); otherwise true with
// readnatpmpresponseorretry's result, an error also when the answer's
// result code is not 0.
bool GetNATPMPResponse(NatPmpHandle* natpmp, uint16_t type, natpmpresp_t* response, int timeout_ms, int& error);

}  // namespace tarvo::Net::NATT

#include "platform/crt/Errno.h"

#include <cerrno>
#include <cstring>

namespace platform::crt {
namespace {

struct Entry {
  int linux_errno;
  int crt_errno;
  const char* text;
};

constexpr Entry kEntries[] = {
    {EPERM, kEPERM, "Operation not permitted"},
    {ENOENT, kENOENT, "No such file or directory"},
    {EINTR, kEINTR, "Interrupted function call"},
    {EIO, kEIO, "Input/output error"},
    {EBADF, kEBADF, "Bad file descriptor"},
    {EAGAIN, kEAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, kENOMEM, "Not enough space"},
    {EACCES, kEACCES, "Permission denied"},
    {EFAULT, kEFAULT, "Bad address"},
    {EBUSY, kEBUSY, "Resource busy"},
    {EEXIST, kEEXIST, "File exists"},
    {ENOTDIR, kENOTDIR, "Not a directory"},
    {EISDIR, kEISDIR, "Is a directory"},
    {EINVAL, kEINVAL, "Invalid argument"},
    {ENFILE, kENFILE, "Too many open files in system"},
    {EMFILE, kEMFILE, "Too many open files"},
    {ENOSPC, kENOSPC, "No space left on device"},
    {EPIPE, kEPIPE, "Broken pipe"},
    {ERANGE, kERANGE, "Result too large"},
    {ENAMETOOLONG, kENAMETOOLONG, "Filename too long"},
    {ENOSYS, kENOSYS, "Function not implemented"},
    {EADDRINUSE, kEADDRINUSE, "address in use"},
    {EADDRNOTAVAIL, kEADDRNOTAVAIL, "address not available"},
    {EAFNOSUPPORT, kEAFNOSUPPORT, "address family not supported"},
    {EALREADY, kEALREADY, "connection already in progress"},
    {ECANCELED, kECANCELED, "operation canceled"},
    {ECONNABORTED, kECONNABORTED, "connection aborted"},
    {ECONNREFUSED, kECONNREFUSED, "connection refused"},
    {ECONNRESET, kECONNRESET, "connection reset"},
    {EHOSTUNREACH, kEHOSTUNREACH, "host unreachable"},
    {EINPROGRESS, kEINPROGRESS, "operation in progress"},
    {EISCONN, kEISCONN, "already connected"},
    {EMSGSIZE, kEMSGSIZE, "message size"},
    {ENETDOWN, kENETDOWN, "network down"},
    {ENETRESET, kENETRESET, "network reset"},
    {ENETUNREACH, kENETUNREACH, "network unreachable"},
    {ENOBUFS, kENOBUFS, "no buffer space"},
    {ENOPROTOOPT, kENOPROTOOPT, "no protocol option"},
    {ENOTCONN, kENOTCONN, "not connected"},
    {ENOTSOCK, kENOTSOCK, "not a socket"},
    {ENOTSUP, kENOTSUP, "not supported"},
    {EPROTO, kEPROTO, "protocol error"},
    {EPROTONOSUPPORT, kEPROTONOSUPPORT, "protocol not supported"},
    {ETIMEDOUT, kETIMEDOUT, "timed out"},
};

constexpr int kUnmappedBase = 10000;

}  // namespace

int FromLinuxErrno(int linux_errno) {
  if (linux_errno == 0) return kOk;
  // EWOULDBLOCK equals EAGAIN on Linux; the run time keeps them apart, and
  // callers that care test for "would block" explicitly.
  for (const Entry& entry : kEntries) {
    if (entry.linux_errno == linux_errno) return entry.crt_errno;
  }
  return kUnmappedBase + linux_errno;
}

const char* ErrnoText(int crt_errno) {
  if (crt_errno == kEWOULDBLOCK) return "operation would block";
  if (crt_errno == kEOPNOTSUPP) return "operation not supported";
  for (const Entry& entry : kEntries) {
    if (entry.crt_errno == crt_errno) return entry.text;
  }
  if (crt_errno > kUnmappedBase) return strerror(crt_errno - kUnmappedBase);
  return nullptr;
}

}  // namespace platform::crt

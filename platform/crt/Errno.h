#pragma once

// The error numbers of the Windows C run time, which the network and tool
// code compares against and writes to its logs. Linux numbers differ above
// 34, so every errno that reaches that code goes through FromLinuxErrno.
namespace platform::crt {

enum : int {
  kOk = 0,
  kEPERM = 1,
  kENOENT = 2,
  kEINTR = 4,
  kEIO = 5,
  kEBADF = 9,
  kEAGAIN = 11,
  kENOMEM = 12,
  kEACCES = 13,
  kEFAULT = 14,
  kEBUSY = 16,
  kEEXIST = 17,
  kENOTDIR = 20,
  kEISDIR = 21,
  kEINVAL = 22,
  kENFILE = 23,
  kEMFILE = 24,
  kENOSPC = 28,
  kEPIPE = 32,          // a read ended before its goal
  kERANGE = 34,
  kENAMETOOLONG = 38,
  kENOSYS = 40,
  kEADDRINUSE = 100,
  kEADDRNOTAVAIL = 101,
  kEAFNOSUPPORT = 102,
  kEALREADY = 103,
  kECANCELED = 105,
  kECONNABORTED = 106,
  kECONNREFUSED = 107,
  kECONNRESET = 108,    // the peer closed
  kEHOSTUNREACH = 110,
  kEINPROGRESS = 112,
  kEISCONN = 113,
  kEMSGSIZE = 115,
  kENETDOWN = 116,
  kENETRESET = 117,
  kENETUNREACH = 118,
  kENOBUFS = 119,
  kENOPROTOOPT = 123,
  kENOTCONN = 126,
  kENOTSOCK = 128,      // not a socket
  kENOTSUP = 129,
  kEOPNOTSUPP = 130,
  kEPROTO = 134,
  kEPROTONOSUPPORT = 135,
  kETIMEDOUT = 138,     // connect watchdog, missing pong, reply wait
  kEWOULDBLOCK = 140,
};

// Maps a Linux errno value onto the run time's number. Values with no
// counterpart keep their Linux number plus 10000, so they never collide.
int FromLinuxErrno(int linux_errno);

// The text for a run-time error number, or nullptr for an unknown one.
const char* ErrnoText(int crt_errno);

}  // namespace platform::crt

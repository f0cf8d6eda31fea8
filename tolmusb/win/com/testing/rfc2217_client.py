#!/usr/bin/python3
"""pyserial's RFC 2217 client against the sharing side of a COM connection.

Usage: rfc2217_client.py TCP_PORT

Opens rfc2217://127.0.0.1:TCP_PORT at 19200,E,7,2 (pyserial waits for the
answer to each setting, flow control, DTR, RTS and both purges), writes
"to the device" after a 0x00 0xFF 0x10, reads "from the device" and a 0xFF,
sets a modem-state mask and expects CTS on in the notification, and ends
by setting RTS off. Exit status 0 when all of it held; each failure says
what on standard error.
"""

import sys
import time

import serial
import serial.rfc2217

TO_DEVICE = bytes([0x00, 0xFF, 0x10]) + b"to the device"
FROM_DEVICE = b"from the device\xff"


def fail(what):
    sys.stderr.write(what + "\n")
    sys.exit(1)


def main():
    port = int(sys.argv[1])
    try:
        link = serial.serial_for_url(
            "rfc2217://127.0.0.1:%d" % port, baudrate=19200, bytesize=serial.SEVENBITS,
            parity=serial.PARITY_EVEN, stopbits=serial.STOPBITS_TWO, timeout=10)
    except serial.SerialException as error:
        fail("open: %s" % error)
    link.write(TO_DEVICE)
    got = link.read(len(FROM_DEVICE))
    if got != FROM_DEVICE:
        fail("read %r" % got)
    link.rfc2217_send_subnegotiation(serial.rfc2217.SET_MODEMSTATE_MASK, b"\xff")
    deadline = time.monotonic() + 10
    while link._modemstate is None and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        if not link.cts:
            fail("CTS off in the notification")
    except serial.SerialException as error:
        fail("cts: %s" % error)
    link.rts = False
    link.close()
    print("done")


if __name__ == "__main__":
    main()

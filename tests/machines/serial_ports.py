"""Serial ports for the machine tests: a socat pty pair standing for a real
port and the device on its cable, and a terminal program's handle on a
port of a machine (its tty, locked as the port-name busy check expects)."""

import fcntl
import os
import select
import subprocess
import termios
import time

import machines

SPEEDS = {9600: termios.B9600, 19200: termios.B19200, 57600: termios.B57600, 115200: termios.B115200}


class PtyPair:
    """Two ptys joined by socat under `folder`: `port` is the real port's
    tty, `device` the end of the device on its cable (opened here, raw)."""

    def __init__(self, folder):
        self.port = os.path.join(folder, "serial-port")
        device_path = os.path.join(folder, "serial-device")
        self.socat = subprocess.Popen(["/usr/bin/socat", "pty,raw,echo=0,link=" + self.port,
                                       "pty,raw,echo=0,link=" + device_path],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not machines.wait_until(lambda: os.path.exists(self.port) and os.path.exists(device_path), 10):
            self.stop()
            raise RuntimeError("socat made no pty pair")
        self.device = os.open(device_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def termios(self):
        """The real port's termios as a program watching its tty sees them."""
        fd = os.open(self.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def stop(self):
        if getattr(self, "device", None) is not None:
            os.close(self.device)
            self.device = None
        self.socat.terminate()
        self.socat.wait(timeout=30)


class Terminal:
    """A terminal program's handle on the port `path` links to: locked,
    raw, non-blocking."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.set(9600, False)

    def set(self, baud, two_stop_bits):
        """Sets the speed and stop bits (a pty keeps no parity and no word
        length but 8)."""
        attributes = termios.tcgetattr(self.fd)
        attributes[0] = 0
        attributes[1] = 0
        attributes[3] = 0
        cflag = attributes[2] & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB)
        attributes[2] = cflag | termios.CS8 | termios.CREAD | termios.CLOCAL | (termios.CSTOPB if two_stop_bits else 0)
        attributes[4] = attributes[5] = SPEEDS[baud]
        termios.tcsetattr(self.fd, termios.TCSANOW, attributes)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def write_all(fd, data, seconds=30):
    deadline = time.monotonic() + seconds
    while data and time.monotonic() < deadline:
        select.select([], [fd], [], 0.1)
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            pass
    return not data


def read_exactly(fd, count, seconds=30):
    """Up to `count` bytes, whatever arrived within `seconds`."""
    got = b""
    deadline = time.monotonic() + seconds
    while len(got) < count and time.monotonic() < deadline:
        select.select([fd], [], [], 0.1)
        try:
            got += os.read(fd, count - len(got))
        except BlockingIOError:
            pass
    return got

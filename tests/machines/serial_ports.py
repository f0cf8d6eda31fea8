"""Serial ports for the machine tests: a socat pty pair standing for a real
port and the device on its cable, a terminal program's handle on a port of
a machine (its tty, locked as the port-name busy check expects), and the
port's state file, where the programs of a machine keep what a pty cannot
carry (word length, parity, modem lines)."""

import fcntl
import os
import select
import subprocess
import termios
import time

import machines

SPEEDS = {9600: termios.B9600, 19200: termios.B19200, 57600: termios.B57600, 115200: termios.B115200}
PARITIES = {"N": 0, "O": 1, "E": 2, "M": 3, "S": 4}
WORD_SIZES = {5: termios.CS5, 6: termios.CS6, 7: termios.CS7, 8: termios.CS8}


def _state_path(root, name):
    return os.path.join(root, "serial", name)


def port_state(root, name):
    """The words of the state file of port `name` on the machine at `root`
    ({"word": "7", "dtr": "1", ...}), or {} when it has none."""
    try:
        with open(_state_path(root, name)) as state:
            fcntl.flock(state, fcntl.LOCK_SH)
            return dict(word.split("=", 1) for word in state.read().split() if "=" in word)
    except FileNotFoundError:
        return {}


def change_port_state(root, name, **values):
    """Sets words of the state file of port `name` (which must be there), as
    another program of the machine would: under the file's lock, in place."""
    with open(_state_path(root, name), "r+") as state:
        fcntl.flock(state, fcntl.LOCK_EX)
        words = [word.split("=", 1) for word in state.read().split() if "=" in word]
        keys = [key for key, _ in words]
        words = dict(words)
        for key, value in values.items():
            if key not in keys:
                keys.append(key)
            words[key] = str(value)
        state.seek(0)
        state.truncate()
        state.write(" ".join(key + "=" + words[key] for key in keys) + "\n")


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
    """A terminal program's handle on the tty at `path`: locked, raw,
    non-blocking. With `machine_root`, `path` is a port of that machine,
    whose state file the terminal keeps as well."""

    def __init__(self, path, machine_root=None):
        self.root, self.name = machine_root, os.path.basename(path)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.set(9600, "N", 8, 1)

    def set(self, baud, parity, word_size, stop_bits):
        """Sets the line as "19200,E,7,1" says: the speed and stop bits in the
        tty's termios; the word size and parity, which a pty's termios drop,
        in the port's state file too."""
        attributes = termios.tcgetattr(self.fd)
        attributes[0] = 0
        attributes[1] = 0
        attributes[3] = 0
        cflag = attributes[2] & ~(termios.CSIZE | termios.PARENB | termios.PARODD | termios.CSTOPB)
        cflag |= WORD_SIZES[word_size] | termios.CREAD | termios.CLOCAL
        cflag |= (termios.CSTOPB if stop_bits == 2 else 0) | (termios.PARENB if parity != "N" else 0)
        attributes[2] = cflag | (termios.PARODD if parity == "O" else 0)
        attributes[4] = attributes[5] = SPEEDS[baud]
        termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        if self.root:
            change_port_state(self.root, self.name, word=word_size, parity=PARITIES[parity])

    def set_lines(self, **lines):
        """DTR and RTS: set_lines(dtr=1)."""
        change_port_state(self.root, self.name, **lines)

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

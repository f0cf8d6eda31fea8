#!/usr/bin/python3
"""pyserial's RFC 2217 server (its PortManager) for one connection.

Usage: rfc2217_server.py SERIAL_PATH TCP_PORT

Serves the tty SERIAL_PATH on 127.0.0.1:TCP_PORT until the client leaves.
A pty has no modem lines, so the port keeps the lines it is asked for and
reports its inputs off; each line change asked for is printed ("rts 1").
Nor does it take parity or fewer than 8 data bits: a setting the tty
refuses is printed and left out.
"""

import socket
import sys
import termios
import threading

import serial
import serial.rfc2217


class PtyPort(serial.Serial):
    """A serial port whose modem lines are only printed, once it serves."""

    serving = False

    def _print_line(self, name, state):
        if self.serving:
            print("%s %d" % (name, int(state)), flush=True)

    def _reconfigure_port(self, *args, **kwargs):
        try:
            super()._reconfigure_port(*args, **kwargs)
        except termios.error as error:
            print("settings refused: %s" % (error,), flush=True)

    def _update_rts_state(self):
        self._print_line("rts", self._rts_state)

    def _update_dtr_state(self):
        self._print_line("dtr", self._dtr_state)

    def _update_break_state(self):
        self._print_line("break", self._break_state)

    @property
    def cts(self):
        return False

    @property
    def dsr(self):
        return False

    @property
    def ri(self):
        return False

    @property
    def cd(self):
        return False


class Connection:
    """The client's socket as PortManager writes to it."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.stream.sendall(data)


def port_to_network(port, manager, connection):
    while True:
        try:
            data = port.read(port.in_waiting or 1)
        except serial.SerialException:
            return
        if data:
            try:
                connection.write(b"".join(manager.escape(data)))
            except OSError:
                return


def main():
    port = PtyPort(sys.argv[1], timeout=0.1)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[2])))
    listener.listen(1)
    stream, _ = listener.accept()
    stream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection = Connection(stream)
    port.serving = True
    manager = serial.rfc2217.PortManager(port, connection)
    threading.Thread(target=port_to_network, args=(port, manager, connection), daemon=True).start()
    while True:
        data = stream.recv(1024)
        if not data:
            break
        port.write(b"".join(manager.filter(data)))


if __name__ == "__main__":
    main()

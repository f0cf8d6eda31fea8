"""A scripted desktop client of the service's local control endpoint, built
only on Python's ssl module and Debian's cbor2: anonymous Diffie-Hellman TLS
(at most TLS 1.2) and length-prefixed frames with CBOR bodies.

    desktop_client.py PORT SCRIPT

SCRIPT is a JSON file holding a list of steps, run in order:
  {"expect": CMD}       read until a message whose "cmd" is CMD arrives
  {"send": MESSAGE}     send MESSAGE and read until its answer (same "tag"
                        and an "err") arrives
  {"enrol": {"ca": PEM, "ca_key": KEY, "email": E, "tag": T}}
                        sign the "csr" of the last "request_login" with the
                        CA and send "set_certificate" (leaf and root) with E,
                        then read until its answer arrives
  {"read_for": SECONDS} read whatever comes for that long
  {"await_file": PATH}  read whatever comes until PATH exists (the test's
                        signal to go on)
  {"hold": COUNT, "wait": SECONDS}
                        open COUNT more links, one after the other, each
                        read for its first message for up to SECONDS
                        (default 20); print {"held": N, "first": CMD or
                        null} or {"held": N, "refused": true} for a link the
                        service closed; keep them open to the end
Every message received on the first link is printed as one JSON line. Keep-alive frames are
answered, and so is every notification of the service (a message with a
"tag" and no "err"), with "err": "OK", as the desktop client answers them.
Exit code 0 when every step was met, 2 when one timed out, 3 when
the service closed the link first."""

import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import cbor2

STEP_TIMEOUT = 20.0


class Closed(Exception):
    pass


class Link:
    def __init__(self, port, quiet=False):
        self.quiet = quiet
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("ADH-AES256-SHA:@SECLEVEL=0")
        self.port = port
        raw = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT)
        self.sock = context.wrap_socket(raw)
        self.buffer = b""
        self.last_login = None

    def send(self, message):
        body = cbor2.dumps(message)
        if len(body) > 2048:
            frame = bytes([4]) + zlib.compress(body)
        else:
            frame = bytes([3]) + body
        self.sock.sendall(struct.pack("<I", len(frame)) + frame)

    def _fill(self, count, deadline):
        while len(self.buffer) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError()
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError()
            if not chunk:
                raise Closed()
            self.buffer += chunk

    def receive(self, deadline):
        """The next message, or None at the deadline."""
        while True:
            try:
                self._fill(4, deadline)
                (length,) = struct.unpack("<I", self.buffer[:4])
                if length == 0:
                    self.buffer = self.buffer[4:]
                    self.sock.sendall(struct.pack("<I", 0))
                    continue
                self._fill(4 + length, deadline)
            except TimeoutError:
                return None
            body, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
            kind, payload = body[0], body[1:]
            if kind == 3:
                message = cbor2.loads(payload)
            elif kind == 4:
                message = cbor2.loads(zlib.decompress(payload))
            else:
                message = json.loads(payload.decode())
            if not self.quiet:
                print(json.dumps(message, default=str), flush=True)
            if "tag" in message and "err" not in message:
                self.send({"cmd": message.get("cmd"), "tag": message["tag"], "err": "OK"})
            if message.get("cmd") == "request_login":
                self.last_login = message
            return message

    def close(self, settle=0.2, longest=2.0):
        """Reads (and answers) what came until the service has been quiet
        for `settle` seconds, or for `longest` at most, then closes: a
        notification left unanswered at the close fails on the service's
        side, with a log line."""
        end = time.monotonic() + longest
        try:
            while self.receive(min(end, time.monotonic() + settle)) is not None:
                pass
        except (Closed, OSError):
            pass
        self.sock.close()

    def read_until(self, accept):
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            message = self.receive(deadline)
            if message is None:
                return False
            if accept(message):
                return True


def signed_certificate(csr, ca, ca_key):
    with tempfile.TemporaryDirectory() as folder:
        request = os.path.join(folder, "node.csr")
        leaf = os.path.join(folder, "node.pem")
        with open(request, "w") as out:
            out.write(csr)
        subprocess.run(["openssl", "x509", "-req", "-sha256", "-days", "1", "-in", request, "-CA", ca,
                        "-CAkey", ca_key, "-set_serial", "4242", "-out", leaf], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(leaf) as leaf_file, open(ca) as root_file:
            return leaf_file.read() + root_file.read()


def answer_of(message):
    tag = message.get("tag")
    return lambda received: received.get("tag") == tag and "err" in received


def hold(port, count, wait, held):
    for number in range(count):
        try:
            extra = Link(port, quiet=True)
            held.append(extra)
            first = extra.receive(time.monotonic() + wait)
            print(json.dumps({"held": number, "first": first and first.get("cmd")}), flush=True)
        except (Closed, OSError):
            print(json.dumps({"held": number, "refused": True}), flush=True)


def run(link, steps, held):
    for step in steps:
        if "expect" in step:
            wanted = step["expect"]
            if not link.read_until(lambda received: received.get("cmd") == wanted):
                return 2
        elif "send" in step:
            link.send(step["send"])
            if not link.read_until(answer_of(step["send"])):
                return 2
        elif "enrol" in step:
            enrol = step["enrol"]
            if link.last_login is None:
                return 2
            message = {"cmd": "set_certificate", "tag": enrol.get("tag", "enrol-1"), "email": enrol["email"],
                       "certificate": signed_certificate(link.last_login["csr"], enrol["ca"], enrol["ca_key"])}
            link.send(message)
            if not link.read_until(answer_of(message)):
                return 2
        elif "hold" in step:
            hold(link.port, int(step["hold"]), float(step.get("wait", STEP_TIMEOUT)), held)
        elif "await_file" in step:
            deadline = time.monotonic() + STEP_TIMEOUT
            while not os.path.exists(step["await_file"]):
                if time.monotonic() >= deadline:
                    return 2
                link.receive(min(deadline, time.monotonic() + 0.05))
        elif "read_for" in step:
            deadline = time.monotonic() + float(step["read_for"])
            while link.receive(deadline) is not None:
                pass
    return 0


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as script:
        steps = json.load(script)
    link = Link(port)
    held = []
    try:
        return run(link, steps, held)
    except Closed:
        return 3
    finally:
        for extra in held:
            extra.sock.close()
        link.close()


if __name__ == "__main__":
    sys.exit(main())

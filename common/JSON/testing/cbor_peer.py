"""An independent peer of the framed message connection, built only on
Debian's cbor2 and zlib. It listens on a loopback port (printed on the first
line of standard output), takes one connection and answers every frame with
a frame that reports what it saw: the type byte, the length field, the CBOR
bytes (inflated when compressed), the value cbor2 decoded from them, and the
body as this peer would have written it for that value (cbor2, then zlib at
its default level when the frame was compressed) beside the body it got.
First it sends two frames of its own making: a compressed one and a JSON
text one. It ends when the connection closes."""

import json
import socket
import struct
import sys
import zlib

import cbor2


def read_exact(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frame(type_byte, body):
    return struct.pack("<I", len(body) + 1) + bytes([type_byte]) + body


def cbor_frame(value):
    # Not canonical: that would shorten floats to half or single precision,
    # which the connection does not take.
    body = cbor2.dumps(value)
    if len(body) > 2048:
        return frame(4, zlib.compress(body))
    return frame(3, body)


def report(length, body):
    type_byte, payload = body[0], body[1:]
    raw = zlib.decompress(payload) if type_byte == 4 else payload
    value = cbor2.loads(raw)
    independent = cbor2.dumps(value)
    if type_byte == 4:
        independent = zlib.compress(independent)
    return {
        "cmd": value.get("cmd", ""),
        "tag": value.get("tag", ""),
        "err": "OK",
        "type": type_byte,
        "length": length,
        "cbor": raw.hex(),
        "decoded": value,
        "body": payload.hex(),
        "independent_body": independent.hex(),
    }


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    listener.close()

    zbor = cbor2.dumps({"cmd": "from_python", "tag": "p1", "text": "z" * 5000})
    connection.sendall(frame(4, zlib.compress(zbor)))
    text = json.dumps({"cmd": "from_python", "tag": "p2", "list": [1, -2, 1.5]})
    connection.sendall(frame(0, text.encode()))

    while True:
        head = read_exact(connection, 4)
        if head is None:
            break
        (length,) = struct.unpack("<I", head)
        if length == 0:
            connection.sendall(head)
            continue
        body = read_exact(connection, length)
        if body is None:
            break
        connection.sendall(cbor_frame(report(length, body)))
    connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

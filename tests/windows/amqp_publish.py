#!/usr/bin/env python3
"""Publishes one message to a queue through the default exchange (AMQP 0-9-1).

  amqp_publish.py HOST PORT USER PASSWORD QUEUE BODY

A plain client of its own, so that the smoke run of worker.exe does not rely
on any part of the worker to put a reading in front of it. The message is
persistent; exit status 0 once the broker has taken it (publisher confirm).
"""

import socket
import struct
import sys


def shortstr(text):
    data = text.encode("utf-8")
    return struct.pack("!B", len(data)) + data


def longstr(data):
    return struct.pack("!I", len(data)) + data


def frame(kind, channel, payload):
    return struct.pack("!BHI", kind, channel, len(payload)) + payload + b"\xce"


def method(channel, class_id, method_id, args=b""):
    return frame(1, channel, struct.pack("!HH", class_id, method_id) + args)


def read_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("connection closed by the broker")
        data += chunk
    return data


def read_method(sock):
    """The next method frame as (class, method, arguments); skips heartbeats."""
    while True:
        kind, _channel, size = struct.unpack("!BHI", read_exact(sock, 7))
        payload = read_exact(sock, size + 1)[:-1]
        if kind == 1:
            class_id, method_id = struct.unpack("!HH", payload[:4])
            if (class_id, method_id) in ((10, 50), (20, 40)):
                code = struct.unpack("!H", payload[4:6])[0]
                reason = payload[7:7 + payload[6]].decode("utf-8", "replace")
                raise ConnectionError(f"closed by the broker: {code} {reason}")
            return class_id, method_id, payload[4:]


def expect(sock, class_id, method_id):
    got = read_method(sock)
    if got[:2] != (class_id, method_id):
        raise ConnectionError(f"expected method {class_id}.{method_id}, got {got[0]}.{got[1]}")
    return got[2]


def publish(host, port, user, password, queue, body):
    with socket.create_connection((host, port), timeout=15) as sock:
        sock.sendall(b"AMQP\x00\x00\x09\x01")
        expect(sock, 10, 10)  # connection.start
        response = b"\x00" + user.encode() + b"\x00" + password.encode()
        sock.sendall(method(0, 10, 11, longstr(b"") + shortstr("PLAIN") + longstr(response) + shortstr("en_US")))
        tune = expect(sock, 10, 30)
        channel_max, frame_max, _heartbeat = struct.unpack("!HIH", tune[:8])
        sock.sendall(method(0, 10, 31, struct.pack("!HIH", channel_max, frame_max, 0)))
        sock.sendall(method(0, 10, 40, shortstr("/") + shortstr("") + b"\x00"))
        expect(sock, 10, 41)  # connection.open-ok
        sock.sendall(method(1, 20, 10, shortstr("")))
        expect(sock, 20, 11)  # channel.open-ok
        sock.sendall(method(1, 85, 10, b"\x00"))  # confirm.select
        expect(sock, 85, 11)
        sock.sendall(method(1, 60, 40, struct.pack("!H", 0) + shortstr("") + shortstr(queue) + b"\x00"))
        # Content header: content-type and delivery-mode 2 (persistent).
        properties = struct.pack("!H", 0x8000 | 0x1000) + shortstr("application/json") + b"\x02"
        sock.sendall(frame(2, 1, struct.pack("!HHQ", 60, 0, len(body)) + properties))
        sock.sendall(frame(3, 1, body))
        class_id, method_id, _ = read_method(sock)
        if (class_id, method_id) != (60, 80):  # basic.ack
            raise ConnectionError(f"the broker did not take the message ({class_id}.{method_id})")
        sock.sendall(method(0, 10, 50, struct.pack("!H", 200) + shortstr("") + struct.pack("!HH", 0, 0)))
        expect(sock, 10, 51)


def main(argv):
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    host, port, user, password, queue, body = argv[1:]
    publish(host, int(port), user, password, queue, body.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

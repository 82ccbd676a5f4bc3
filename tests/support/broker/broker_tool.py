#!/usr/bin/env python3
"""Small helpers for rabbitmq-private.sh and the test scripts that are
awkward in shell.

  free-ports N                          N distinct free TCP ports on 127.0.0.1
  password-hash PASSWORD                the broker's salted SHA-256 hash, base64
  probe HOST PORT USER PASSWORD VHOST   exit 0 when an AMQP 0-9-1 login and
                                        connection.open on VHOST succeed; prints
                                        the version the broker gave in
                                        connection.start (e.g. 4.0.5)
  publish HOST PORT USER PASSWORD QUEUE BODY
                                        one persistent message to QUEUE through
                                        the default exchange on vhost "/"; exit
                                        0 once the broker confirmed it

A plain AMQP client of its own, so that no part of the worker is needed to
start a broker or to put a reading in front of a worker.
"""

import base64
import hashlib
import os
import random
import socket
import struct
import sys


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_ports(count):
    """Picks ports below the kernel's ephemeral range when there is room:
    there, no outgoing connection of another test takes the port as its local
    end while the node boots, and servers that bind port 0 never land."""
    low = ephemeral_low()
    candidates = list(range(10000, low)) if low - 10000 >= 1000 else []
    random.shuffle(candidates)
    # All sockets stay bound until every port is known, so the ports differ.
    sockets = []
    try:
        for port in candidates:
            if len(sockets) == count:
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind(("127.0.0.1", port))
                sockets.append(s)
            except OSError:
                s.close()
        while len(sockets) < count:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        print(" ".join(str(s.getsockname()[1]) for s in sockets))
    finally:
        for s in sockets:
            s.close()


def password_hash(password):
    salt = os.urandom(4)
    digest = hashlib.sha256(salt + password.encode("utf-8")).digest()
    print(base64.b64encode(salt + digest).decode("ascii"))


def shortstr(text):
    data = text.encode("utf-8")
    return struct.pack("!B", len(data)) + data


def longstr(data):
    return struct.pack("!I", len(data)) + data


def frame(kind, channel, payload):
    return struct.pack("!BHI", kind, channel, len(payload)) + payload + b"\xce"


def method_frame(class_id, method_id, args, channel=0):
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
    while True:
        kind, _channel, size = struct.unpack("!BHI", read_exact(sock, 7))
        payload = read_exact(sock, size + 1)[:-1]
        if kind == 1:
            return struct.unpack("!HH", payload[:4]), payload[4:]
        # Heartbeats and other frames are not expected here; skip them.


def close_reason(args):
    code = struct.unpack("!H", args[:2])[0]
    text = args[3:3 + args[2]].decode("utf-8", "replace")
    return f"{code} {text}"


def expect(sock, wanted, what):
    method, args = read_method(sock)
    if method in ((10, 50), (20, 40)):
        raise ConnectionError(f"{what} refused: " + close_reason(args))
    if method != wanted:
        raise ConnectionError(f"expected {what}, got {method}")
    return args


def read_field_value(data, at):
    """One value of an AMQP field table at `at`: (value, next offset)."""
    kind = data[at:at + 1]
    at += 1
    fixed = {b"t": "!B", b"b": "!b", b"B": "!B", b"s": "!h", b"u": "!H", b"I": "!i", b"i": "!I",
             b"l": "!q", b"L": "!Q", b"f": "!f", b"d": "!d", b"T": "!Q"}
    if kind in fixed:
        size = struct.calcsize(fixed[kind])
        return struct.unpack(fixed[kind], data[at:at + size])[0], at + size
    if kind == b"D":
        return None, at + 5
    if kind in (b"S", b"x"):
        size = struct.unpack("!I", data[at:at + 4])[0]
        return data[at + 4:at + 4 + size], at + 4 + size
    if kind == b"F":
        size = struct.unpack("!I", data[at:at + 4])[0]
        return read_field_table(data[at + 4:at + 4 + size]), at + 4 + size
    if kind == b"A":
        size = struct.unpack("!I", data[at:at + 4])[0]
        end, items, at = at + 4 + size, [], at + 4
        while at < end:
            item, at = read_field_value(data, at)
            items.append(item)
        return items, end
    if kind == b"V":
        return None, at
    raise ConnectionError(f"unknown field type {kind!r} in a table from the broker")


def read_field_table(data):
    table, at = {}, 0
    while at < len(data):
        name = data[at + 1:at + 1 + data[at]].decode("utf-8", "replace")
        table[name], at = read_field_value(data, at + 1 + data[at])
    return table


def open_connection(sock, user, password, vhost):
    """Logs in and opens `vhost`; returns the broker's server-properties."""
    sock.sendall(b"AMQP\x00\x00\x09\x01")
    start = expect(sock, (10, 10), "connection.start")
    size = struct.unpack("!I", start[2:6])[0]
    properties = read_field_table(start[6:6 + size])
    response = b"\x00" + user.encode() + b"\x00" + password.encode()
    sock.sendall(method_frame(10, 11, struct.pack("!I", 0) + shortstr("PLAIN") +
                              longstr(response) + shortstr("en_US")))
    args = expect(sock, (10, 30), "login")
    channel_max, frame_max, _heartbeat = struct.unpack("!HIH", args[:8])
    sock.sendall(method_frame(10, 31, struct.pack("!HIH", channel_max, frame_max, 0)))
    sock.sendall(method_frame(10, 40, shortstr(vhost) + shortstr("") + b"\x00"))
    expect(sock, (10, 41), "connection.open")
    return properties


def close_connection(sock):
    sock.sendall(method_frame(10, 50, struct.pack("!H", 200) + shortstr("") +
                              struct.pack("!HH", 0, 0)))
    read_method(sock)


def probe(host, port, user, password, vhost):
    with socket.create_connection((host, int(port)), timeout=5) as sock:
        properties = open_connection(sock, user, password, vhost)
        close_connection(sock)
    version = properties.get("version", b"")
    print(version.decode("utf-8", "replace") if isinstance(version, bytes) else "")


def publish(host, port, user, password, queue, body):
    body = body.encode("utf-8")
    with socket.create_connection((host, int(port)), timeout=15) as sock:
        open_connection(sock, user, password, "/")
        sock.sendall(method_frame(20, 10, shortstr(""), channel=1))
        expect(sock, (20, 11), "channel.open")
        sock.sendall(method_frame(85, 10, b"\x00", channel=1))  # confirm.select
        expect(sock, (85, 11), "confirm.select")
        sock.sendall(method_frame(60, 40, struct.pack("!H", 0) + shortstr("") + shortstr(queue) + b"\x00",
                                  channel=1))
        # Content header: content-type and delivery-mode 2 (persistent).
        properties = struct.pack("!H", 0x8000 | 0x1000) + shortstr("application/json") + b"\x02"
        sock.sendall(frame(2, 1, struct.pack("!HHQ", 60, 0, len(body)) + properties))
        sock.sendall(frame(3, 1, body))
        expect(sock, (60, 80), "publish")  # basic.ack from the confirm
        close_connection(sock)


def main(argv):
    if len(argv) == 3 and argv[1] == "free-ports":
        free_ports(int(argv[2]))
    elif len(argv) == 3 and argv[1] == "password-hash":
        password_hash(argv[2])
    elif (len(argv) == 7 and argv[1] == "probe") or (len(argv) == 8 and argv[1] == "publish"):
        try:
            {"probe": probe, "publish": publish}[argv[1]](*argv[2:])
        except (OSError, ConnectionError, struct.error) as error:
            print(f"{argv[1]}: {error}", file=sys.stderr)
            return 1
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

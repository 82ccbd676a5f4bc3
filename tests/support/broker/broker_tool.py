#!/usr/bin/env python3
"""Small helpers for rabbitmq-private.sh that are awkward in shell.

  free-ports N                          N distinct free TCP ports on 127.0.0.1
  password-hash PASSWORD                the broker's salted SHA-256 hash, base64
  probe HOST PORT USER PASSWORD VHOST   exit 0 when an AMQP 0-9-1 login and
                                        connection.open on VHOST succeed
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


def method_frame(class_id, method_id, args):
    payload = struct.pack("!HH", class_id, method_id) + args
    return struct.pack("!BHI", 1, 0, len(payload)) + payload + b"\xce"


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


def probe(host, port, user, password, vhost):
    with socket.create_connection((host, int(port)), timeout=5) as sock:
        sock.sendall(b"AMQP\x00\x00\x09\x01")
        method, _ = read_method(sock)
        if method != (10, 10):
            raise ConnectionError(f"expected connection.start, got {method}")
        response = b"\x00" + user.encode() + b"\x00" + password.encode()
        sock.sendall(method_frame(10, 11, struct.pack("!I", 0) + shortstr("PLAIN") +
                                  longstr(response) + shortstr("en_US")))
        method, args = read_method(sock)
        if method == (10, 50):
            raise ConnectionError("login refused: " + close_reason(args))
        if method != (10, 30):
            raise ConnectionError(f"expected connection.tune, got {method}")
        channel_max, frame_max, _heartbeat = struct.unpack("!HIH", args[:8])
        sock.sendall(method_frame(10, 31, struct.pack("!HIH", channel_max, frame_max, 0)))
        sock.sendall(method_frame(10, 40, shortstr(vhost) + shortstr("") + b"\x00"))
        method, args = read_method(sock)
        if method == (10, 50):
            raise ConnectionError("connection.open refused: " + close_reason(args))
        if method != (10, 41):
            raise ConnectionError(f"expected connection.open-ok, got {method}")
        sock.sendall(method_frame(10, 50, struct.pack("!H", 200) + shortstr("") +
                                  struct.pack("!HH", 0, 0)))
        read_method(sock)


def main(argv):
    if len(argv) == 3 and argv[1] == "free-ports":
        free_ports(int(argv[2]))
    elif len(argv) == 3 and argv[1] == "password-hash":
        password_hash(argv[2])
    elif len(argv) == 7 and argv[1] == "probe":
        try:
            probe(*argv[2:])
        except (OSError, ConnectionError, struct.error) as error:
            print(f"probe: {error}", file=sys.stderr)
            return 1
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

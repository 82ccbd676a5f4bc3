#!/usr/bin/env python3
"""The demo API (scripts/demo_api.py) as the worker meets it, over http and https.

- A reset: the worker closes a connection whose answer carried a body
  without reading that body, so the API may see the connection reset while
  it waits for the next request. A client here does the same (its answer
  unread, then a close with SO_LINGER 0, which always resets) and posts
  again; the API's standard error must stay empty.
- A quiet peer: the worker opens its next connection ahead and may leave it
  idle, its TLS handshake not begun. With such a connection open, another
  client must still be answered.

Each case checks the answers (201), the readings logged, and that nothing
reached the API's standard error.

    demo_api_test.py <scripts/demo_api.py>
"""
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

BODY = b'{"cityName":"Belem","cityQueryKey":"belem","temperature":31.2,"humidity":89,"windSpeed":5.1,"RecordedAt":"x"}'
REQUEST = (b"POST /api/weather-logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY))


class Api:
    def __init__(self, script, work, tls):
        self.work = work
        self.port_file = os.path.join(work, "port")
        self.log = os.path.join(work, "api.log")
        self.err = open(os.path.join(work, "err"), "w+b")
        command = [sys.executable, script, "--port-file", self.port_file, "--log", self.log]
        self.context = None
        if tls:
            cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", cert], check=True, capture_output=True)
            command += ["--tls-cert", cert, "--tls-key", key]
            self.context = ssl.create_default_context(cafile=cert)
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.err)
        for _ in range(200):
            if os.path.exists(self.port_file) and os.path.getsize(self.port_file) > 0:
                break
            time.sleep(0.05)
        self.port = int(open(self.port_file).read())

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        return self.context.wrap_socket(sock, server_hostname="127.0.0.1") if self.context else sock

    def post(self, reset):
        with self.connect() as sock:
            sock.sendall(REQUEST)
            status = sock.recv(12)  # "HTTP/1.1 201"; the rest stays unread
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return status

    def stop(self):
        # A reset is handled on the server's thread after the answer: give
        # it time to print, if it is going to.
        time.sleep(0.5)
        self.process.terminate()
        self.process.wait(5)
        self.err.seek(0)
        errors = self.err.read().decode("utf-8", "replace")
        self.err.close()
        received = open(self.log, "rb").read().count(b"\n") if os.path.exists(self.log) else 0
        return errors, received


def reset_then_post(api):
    return [api.post(reset=True), api.post(reset=False)]


def post_beside_a_quiet_peer(api):
    with socket.create_connection(("127.0.0.1", api.port), timeout=5):
        time.sleep(0.2)  # the API has accepted it by now
        return [api.post(reset=False)]


CASES = [
    ("http, a reset", False, reset_then_post),
    ("https, a reset", True, reset_then_post),
    ("http, a quiet peer", False, post_beside_a_quiet_peer),
    ("https, a quiet peer", True, post_beside_a_quiet_peer),
]


def main():
    failed = False
    for name, tls, case in CASES:
        with tempfile.TemporaryDirectory() as work:
            api = Api(sys.argv[1], work, tls)
            try:
                answers = case(api)
            except OSError as error:
                answers = [f"{type(error).__name__}: {error}"]
            finally:
                errors, received = api.stop()
        problems = []
        if any(answer != b"HTTP/1.1 201" for answer in answers):
            problems.append(f"answers {answers}, expected HTTP/1.1 201 each")
        if received != len(answers):
            problems.append(f"{received} readings logged, expected {len(answers)}")
        if errors:
            problems.append("standard error:\n" + errors)
        if problems:
            failed = True
            print(f"FAIL {name}: " + "; ".join(problems))
        else:
            print(f"ok {name}: {len(answers)} answered 201 and logged, nothing on standard error")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

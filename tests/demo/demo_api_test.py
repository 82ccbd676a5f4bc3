#!/usr/bin/env python3
"""The demo API takes a peer's reset quietly and goes on serving.

The worker closes a connection whose answer carried a body without reading
that body, so the API may see the connection reset while it waits for the
next request. Here a client does the same (its unread answer in the buffer,
then a close with SO_LINGER 0, which always resets), and then posts again on
a new connection. The API's standard error must stay empty, and both posts
must reach its log.

    demo_api_test.py <scripts/demo_api.py>
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

BODY = b'{"cityName":"Belem","cityQueryKey":"belem","temperature":31.2,"humidity":89,"windSpeed":5.1,"RecordedAt":"x"}'


def post(port, reset):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(b"POST /api/weather-logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY))
        status = sock.recv(12)  # "HTTP/1.1 201"; the rest stays unread
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return status


def main():
    api = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        port_file = os.path.join(work, "port")
        log = os.path.join(work, "api.log")
        with open(os.path.join(work, "err"), "w+b") as err:
            server = subprocess.Popen([sys.executable, api, "--port-file", port_file, "--log", log],
                                      stdout=subprocess.DEVNULL, stderr=err)
            try:
                for _ in range(100):
                    if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                        break
                    time.sleep(0.05)
                port = int(open(port_file).read())
                first = post(port, reset=True)
                second = post(port, reset=False)
                # The reset is handled on the server's thread after the
                # answer: give it time to print, if it is going to.
                time.sleep(0.5)
            finally:
                server.terminate()
                server.wait(5)
            err.seek(0)
            errors = err.read().decode("utf-8", "replace")
        received = open(log, "rb").read().count(b"\n")
    failures = []
    if first != b"HTTP/1.1 201" or second != b"HTTP/1.1 201":
        failures.append(f"answers {first!r} and {second!r}, expected HTTP/1.1 201 twice")
    if received != 2:
        failures.append(f"the API logged {received} readings, expected 2")
    if errors:
        failures.append("the API wrote to standard error:\n" + errors)
    for failure in failures:
        print("FAIL: " + failure)
    if not failures:
        print("the API answered 201 twice, logged both readings and wrote nothing to standard error")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

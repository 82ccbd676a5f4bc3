#!/usr/bin/env python3
"""A tiny stand-in for the weather-log API, for the demo only.

Listens on 127.0.0.1 (a free port, written to the file named by --port-file),
prints every reading it receives and appends it, one JSON text a line, to the
file named by --log. Answers 201 with a short JSON body. With --tls-cert and
--tls-key it speaks https (the package checks use it so).
"""
import argparse
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with open(args.log, "ab") as log:
                log.write(body + b"\n")
            try:
                reading = json.loads(body)
                shown = f'{reading["cityName"]}: {reading["temperature"]} °C, {reading["humidity"]} %, ' \
                        f'{reading["windSpeed"]} km/h em {reading["RecordedAt"]}'
            except (ValueError, KeyError, TypeError):
                shown = body.decode("utf-8", "replace")
            print(f"  API recebeu {self.command} {self.path}: {shown}", flush=True)
            answer = b'{"status":"ok"}'
            self.send_response(201)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *_):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        tls = None

        def finish_request(self, request, client_address):
            # The TLS handshake runs on the connection's own thread: done in
            # accept, one client that connects and has not begun its
            # handshake yet (the worker opens its next connection ahead)
            # would hold up every other.
            if self.tls is None:
                super().finish_request(request, client_address)
                return
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
            with request:
                super().finish_request(request, client_address)

        def handle_error(self, request, client_address):
            # The worker closes a connection whose answer had a body without
            # reading that body, and the kernel then resets it: the end of a
            # connection, not a fault. Anything else still shows.
            if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLEOFError)):
                return
            super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.tls_cert, args.tls_key)
    with open(args.port_file, "w") as f:
        f.write(str(server.server_address[1]))
    sys.stdout.reconfigure(encoding="utf-8")
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Test HTTPS server: records every request and answers as the test asks.

usage: https_sink.py CERT KEY OUTDIR [PORT] [HOST]
  PORT 0 or omitted picks a free port; HOST defaults to 127.0.0.1.
  The chosen port is written atomically to OUTDIR/port once the server
  listens (the readiness signal).

Every request is recorded as OUTDIR/requests/NNNN.body (the raw body) and
then OUTDIR/requests/NNNN.meta (JSON: method, path, headers, status sent);
the .meta file appears last, atomically, so a reader never sees half a record.

The answer of a request is chosen in this order:
  1. The oldest file of OUTDIR/queue/ (any name; taken in name order and
     consumed), JSON: {"status": 429, "headers": {"Retry-After": "1"},
     "body": "...", "delay": 0.0}; every key is optional. "body_b64" gives
     the body in base64 instead; "no_length": true sends it without a
     Content-Length and closes the connection after it; "drop_after": N
     announces the whole length but sends only N bytes before closing.
  2. The path: /status/<code>/... answers <code> every time;
     /redirect/<rest> answers 302 with Location: /<rest>;
     /slow/<seconds>/... waits that long before answering 204;
     GET /bytes/<n> answers n bytes (byte i is i % 251);
     GET /static/<name> serves OUTDIR/static/<name> (404 when missing).
  3. Otherwise 204 with no content.
Only loopback addresses are accepted for HOST.
"""
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import time

cert, key, out = sys.argv[1], sys.argv[2], sys.argv[3]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
host = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
if host not in ("127.0.0.1", "::1", "localhost"):
    sys.exit("https_sink.py: only loopback addresses are allowed")

requests_dir = os.path.join(out, "requests")
queue_dir = os.path.join(out, "queue")
os.makedirs(requests_dir, exist_ok=True)
os.makedirs(queue_dir, exist_ok=True)
lock = threading.Lock()
count = [0]


def take_queued():
    with lock:
        for name in sorted(os.listdir(queue_dir)):
            if name.startswith("."):
                continue
            path = os.path.join(queue_dir, name)
            try:
                with open(path) as f:
                    reply = json.load(f)
                os.remove(path)
                return reply
            except (OSError, ValueError):
                continue
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path))

    def _record(self, body, status):
        with lock:
            count[0] += 1
            base = os.path.join(requests_dir, "%04d" % count[0])
        with open(base + ".body", "wb") as f:
            f.write(body)
        meta = {"method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()], "status": status}
        with open(base + ".tmp", "w") as f:
            json.dump(meta, f)
        os.replace(base + ".tmp", base + ".meta")

    def _answer(self, status, headers=None, body=b"", no_length=False, drop_after=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if drop_after is not None:
            body = body[:int(drop_after)]
            self.close_connection = True
        if self.command != "HEAD" and body:
            self.wfile.write(body)
        self.wfile.flush()

    def _by_path(self):
        parts = self.path.split("?")[0].strip("/").split("/")
        if len(parts) >= 2 and parts[0] == "status" and parts[1].isdigit():
            return int(parts[1]), {}, b""
        if parts[0] == "redirect" and len(parts) >= 2:
            return 302, {"Location": "/" + "/".join(parts[1:])}, b""
        if parts[0] == "slow" and len(parts) >= 2:
            time.sleep(float(parts[1]))
            return 204, {}, b""
        if self.command in ("GET", "HEAD") and parts[0] == "bytes" and len(parts) >= 2:
            n = int(parts[1])
            return 200, {"Content-Type": "application/octet-stream"}, bytes(i % 251 for i in range(n))
        if self.command in ("GET", "HEAD") and parts[0] == "static":
            p = os.path.join(out, "static", *parts[1:])
            if not os.path.isfile(p):
                return 404, {}, b""
            with open(p, "rb") as f:
                return 200, {}, f.read()
        return 204, {}, b""

    def _handle(self):
        n = int(self.headers.get("Content-Length", 0) or 0)
        body = self.rfile.read(n) if n else b""
        reply = take_queued()
        if reply is not None:
            if reply.get("delay"):
                time.sleep(float(reply["delay"]))
            status = int(reply.get("status", 204))
            headers = reply.get("headers", {})
            payload = reply.get("body", "").encode()
            if "body_b64" in reply:
                payload = base64.b64decode(reply["body_b64"])
            no_length = bool(reply.get("no_length"))
            drop_after = reply.get("drop_after")
        else:
            status, headers, payload = self._by_path()
            no_length, drop_after = False, None
        self._record(body, status)
        try:
            self._answer(status, headers, payload, no_length, drop_after)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    do_POST = _handle
    do_PUT = _handle
    do_GET = _handle
    do_HEAD = _handle
    do_DELETE = _handle
    do_PATCH = _handle


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    if ":" in host:
        import socket
        address_family = socket.AF_INET6

    def handle_error(self, request, client_address):
        # Clients that refuse our certificate end the handshake; not an error here.
        pass


srv = Server((host, port), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
tmp = os.path.join(out, "port.tmp")
with open(tmp, "w") as f:
    f.write(str(srv.server_address[1]))
os.replace(tmp, os.path.join(out, "port"))
try:
    srv.serve_forever()
except KeyboardInterrupt:
    pass

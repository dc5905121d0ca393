#!/usr/bin/python3
"""A certificate server for the HTTP keyset tests: HTTP/1.1 keep-alive on 127.0.0.1.

  http_cert_server.py FOLDER LOG

Prints its port (at most 49151), then serves GET /path?name=V and ?uri=V from FOLDER/name-HEX.der and
FOLDER/uri-HEX.der (HEX: the value's UTF-8 bytes in lower-case hex), and the bare path from
FOLDER/bare.der. A missing file is a 404. Values "garbage", "closed", "silence" and "huge" answer
with text, a dropped connection, no answer and a 9 MB body. Every connection and raw request line
goes to LOG.
"""
import http.server
import socketserver
import sys
import time
import urllib.parse

FOLDER, LOG = sys.argv[1], sys.argv[2]


def log(text):
    with open(LOG, "a") as f:
        f.write(text + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        log("CONNECTION")

    def log_message(self, *args):
        pass

    def send_body(self, body, code=200, kind="application/pkix-cert"):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        log("REQUEST " + self.requestline)
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        if not query:
            name = "bare.der"
            value = ""
        else:
            attribute = "name" if "name" in query else "uri"
            value = query.get(attribute, [""])[0]
            name = attribute + "-" + value.encode().hex() + ".der"
        if value == "garbage":
            return self.send_body(b"this is no certificate at all, just some text" * 4)
        if value == "closed":
            self.close_connection = True
            return
        if value == "silence":
            time.sleep(20)
            return
        if value == "huge":
            return self.send_body(b"\x30\x84\x00\x90\x00\x00" + bytes(9 * 1024 * 1024))
        try:
            with open(FOLDER + "/" + name, "rb") as f:
                body = f.read()
        except OSError:
            return self.send_body(b"not found", 404, "text/plain")
        self.send_body(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


# The library takes ports up to 49151 in URLs: draw ephemeral ports until one fits.
for _ in range(1000):
    server = Server(("127.0.0.1", 0), Handler)
    if server.server_address[1] <= 49151:
        break
    server.server_close()
print(server.server_address[1], flush=True)
server.serve_forever()

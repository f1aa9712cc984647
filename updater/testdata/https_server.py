#!/usr/bin/env python3
"""A release server for the updater's tests: serves a folder over HTTPS on
127.0.0.1 with the given certificate, writes its port to a file, and answers
/redirect-http/<path> with a redirect to the same path over plain http."""
import functools
import http.server
import ssl
import sys

root, cert, key, port_file = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/redirect-http/"):
            self.send_response(302)
            host, port = self.server.server_address[:2]
            self.send_header("Location", f"http://{host}:{port}/" + self.path[len("/redirect-http/"):])
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()

# Stand-in for a node's container-manager proxy, for tests only: HTTPS that
# requires the panel's client certificate, serving the few API calls the
# panel makes. Usage: incus_proxy.py STATE_DIR PORT (0: any free port)
#
# STATE_DIR holds server.crt, server.key and client.crt (the one client
# certificate accepted), and files the test writes to steer answers:
#   healthz    status of GET /healthz (default 200)
#   instances  how many instances GET /1.0/instances?recursion=2 lists
#   exec_mode  shape of an exec operation (see EXEC_MODES)
#   images     the image records GET /1.0/images?recursion=1 lists (JSON)
#   storage_pools  the pool names GET /1.0/storage-pools lists (JSON)
# and files the stand-in writes for the test to read:
#   accepted   one line per accepted connection
#   ready      the port, written once the server listens
#   exec.json  the body of the last exec request
#   exec_name  the instance name of the last exec request, decoded
#   events     one line per thing the exec sockets saw
#
# An exec's "process" echoes each data message back as "echo:" + message;
# the message "exit N" ends it with status N: the data and control sockets
# are closed by the stand-in and the operation's "return" becomes N. The
# control socket is pinged at once; its pong is logged as "pong <payload>",
# and each text message it receives as "control in <message>".
import base64, hashlib, http.server, json, os, socket, ssl, struct, sys, threading, urllib.parse, uuid

state, port = sys.argv[1], int(sys.argv[2])
lock = threading.Lock()
operations = {}

EXEC_MODES = ("normal", "nocontrol", "emptycontrol", "badcontrol", "nometadata", "nofds", "fdslist",
              "nodata", "baddata")


def read(name, default):
    try:
        with open(os.path.join(state, name)) as f:
            return f.read().strip()
    except OSError:
        return default


def event(text):
    with lock, open(os.path.join(state, "events"), "a") as f:
        f.write(text + "\n")


class Operation:
    def __init__(self, mode):
        self.id = str(uuid.uuid4())
        self.done = threading.Event()
        self.code = None
        self.data_secret = uuid.uuid4().hex
        self.control_secret = uuid.uuid4().hex
        self.mode = mode
        self.control = None  # the control socket once connected
        self.closed_control = False  # the stand-in closed it when the process ended

    def fds(self):
        fds = {"0": self.data_secret, "control": self.control_secret}
        if self.mode == "nocontrol":
            del fds["control"]
        elif self.mode == "emptycontrol":
            fds["control"] = ""
        elif self.mode == "nodata":
            del fds["0"]
        return fds

    def record(self):
        if self.mode == "nometadata":
            meta = None
        elif self.mode == "nofds":
            meta = {}
        elif self.mode == "fdslist":
            meta = {"fds": [self.data_secret]}
        else:
            meta = {"fds": self.fds()}
        if self.done.is_set() and self.code is not None:
            meta = {"return": self.code}
        return {"id": self.id, "class": "websocket", "status": "Success" if self.done.is_set() else "Running",
                "status_code": 200 if self.done.is_set() else 103, "metadata": meta}

    def finish(self, code):
        self.code = code
        self.done.set()


class WebSocket:
    """Server side of RFC 6455, just enough for the exec sockets."""

    def __init__(self, rfile, wfile):
        self.rfile, self.wfile = rfile, wfile
        self.wlock = threading.Lock()

    def send(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack("!H", n)
        else:
            head += bytes([127]) + struct.pack("!Q", n)
        with self.wlock:
            self.wfile.write(head + payload)
            self.wfile.flush()

    def recv(self):
        """Next frame as (opcode, payload); (None, b"") at the end of the stream."""
        head = self.rfile.read(2)
        if len(head) < 2:
            return None, b""
        opcode, n = head[0] & 0x0F, head[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.rfile.read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.rfile.read(8))[0]
        mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
        data = self.rfile.read(n)
        return opcode, bytes(b ^ mask[i % 4] for i, b in enumerate(data))

    def close(self, code=1000):
        try:
            self.send(0x8, struct.pack("!H", code))
        except OSError:
            pass


class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, text):
        self.send(status, {"type": "error", "error": text, "error_code": status})

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if self.path == "/healthz":
            self.send(int(read("healthz", "200")), {})
        elif self.path == "/1.0":
            self.send(200, {"type": "sync", "status_code": 200, "metadata": {"api_version": "1.0"}})
        elif self.path == "/1.0/instances?recursion=2":
            n = int(read("instances", "0"))
            self.send(200, {"type": "sync", "status_code": 200,
                            "metadata": [{"name": "c%d" % i, "type": "container"} for i in range(n)]})
        elif self.path == "/1.0/images?recursion=1":
            self.send(200, {"type": "sync", "status_code": 200, "metadata": json.loads(read("images", "[]"))})
        elif self.path == "/1.0/storage-pools":
            names = json.loads(read("storage_pools", "[]"))
            self.send(200, {"type": "sync", "status_code": 200,
                            "metadata": ["/1.0/storage-pools/" + urllib.parse.quote(n) for n in names]})
        elif len(parts) == 5 and parts[:3] == ["", "1.0", "operations"] and parts[3] in operations:
            op = operations[parts[3]]
            if parts[4] == "wait":
                event("wait")
                op.done.wait(10)
                self.send(200, {"type": "sync", "status_code": 200, "metadata": op.record()})
            elif parts[4] == "websocket":
                self.websocket(op, urllib.parse.parse_qs(url.query).get("secret", [""])[0])
            else:
                self.error(404, "not found")
        else:
            self.error(404, "not found")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        parts = self.path.split("/")
        if len(parts) != 5 or parts[:3] != ["", "1.0", "instances"] or parts[4] != "exec":
            return self.error(404, "not found")
        name = urllib.parse.unquote(parts[3])
        with open(os.path.join(state, "exec.json"), "wb") as f:
            f.write(body)
        with open(os.path.join(state, "exec_name"), "w") as f:
            f.write(name)
        if name == "missing":
            return self.error(404, "Instance not found")
        op = Operation(read("exec_mode", "normal"))
        operations[op.id] = op
        if op.mode == "nometadata":
            op.finish(None)  # ended before anything could attach
        self.send(202, {"type": "async", "status": "Operation created", "status_code": 100,
                        "operation": "/1.0/operations/" + op.id, "metadata": op.record()})

    def websocket(self, op, secret):
        if secret == op.data_secret and op.mode != "baddata":
            kind = "data"
        elif secret == op.control_secret and op.mode != "badcontrol":
            kind = "control"
        else:
            event("refused " + ("data" if secret == op.data_secret else "control"))
            return self.error(403, "Forbidden")
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        ws = WebSocket(self.rfile, self.wfile)
        event("open " + kind)
        if kind == "data":
            self.run_process(op, ws)
        else:
            self.run_control(op, ws)
        try:
            self.connection.unwrap()  # the TLS close alert, as a real server sends it
        except (OSError, ValueError):
            pass

    def run_process(self, op, ws):
        while True:
            opcode, payload = ws.recv()
            if opcode is None:
                event("data gone")
                break
            if opcode == 0x8:
                event("data closed by client")
                ws.close()
                break
            if opcode == 0x9:
                ws.send(0xA, payload)
                continue
            if opcode not in (0x1, 0x2):
                continue
            event("data in " + payload.decode(errors="replace"))
            if payload.startswith(b"exit "):
                op.finish(int(payload.split()[1]))
                ws.close()
                if op.control:
                    op.closed_control = True
                    op.control.close()
                self.drain_until_close(ws)
                break
            ws.send(0x2, b"echo:" + payload)
        op.done.set()

    def run_control(self, op, ws):
        op.control = ws
        ws.send(0x1, json.dumps({"command": "notice"}).encode())  # a message the panel must skip
        ws.send(0x9, b"p1")
        while True:
            opcode, payload = ws.recv()
            if opcode is None:
                event("control gone")
                break
            if opcode == 0xA:
                event("pong " + payload.decode(errors="replace"))
            elif opcode == 0x1:
                event("control in " + payload.decode(errors="replace"))
            elif opcode == 0x8:
                if op.closed_control:
                    event("control close answered")
                else:
                    event("control closed by client")
                    ws.close()
                break

    @staticmethod
    def drain_until_close(ws):
        while True:
            opcode, _ = ws.recv()
            if opcode is None or opcode == 0x8:
                return


class S(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        with lock, open(os.path.join(state, "accepted"), "a") as f:
            f.write("x\n")
        return sock, addr


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(state, "server.crt"), os.path.join(state, "server.key"))
ctx.verify_mode = ssl.CERT_REQUIRED
ctx.load_verify_locations(os.path.join(state, "client.crt"))
srv = S(("127.0.0.1", port), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
# Written whole and renamed: a reader never sees a part of it.
with open(os.path.join(state, "ready.tmp"), "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(os.path.join(state, "ready.tmp"), os.path.join(state, "ready"))
srv.serve_forever()

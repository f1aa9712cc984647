#!/usr/bin/python3
"""SMTP peer for the mail tests: one server on a loopback address that writes
every command it receives and every message it accepts to a JSON-lines log.

Modes: plain (no TLS offered), starttls (STARTTLS offered), tls (implicit TLS).
Recipients beginning with "refuse" are refused with 550.
"""
import argparse
import asyncio
import base64
import json
import os

from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("--addr", default="127.0.0.1")
parser.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--auth", help="user:password that AUTH accepts; without it every AUTH fails")
parser.add_argument("--auth-require-tls", action="store_true", help="offer AUTH only over TLS")
parser.add_argument("--data-delay", type=float, default=0, help="seconds to sit on each message's data")
parser.add_argument("--log", required=True)
parser.add_argument("--port-file", required=True)
args = parser.parse_args()

log = open(args.log, "a", buffering=1)


def record(**kw):
    log.write(json.dumps(kw) + "\n")


def on_tls(server):
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(args.data_delay)
        record(event="message", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
               content=base64.b64encode(envelope.original_content).decode(),
               tls=on_tls(server), authenticated=bool(session.authenticated))
        return "250 OK queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    user, password = args.auth.split(":", 1)
    ok = auth_data.login.decode() == user and auth_data.password.decode() == password
    record(event="auth", mechanism=mechanism, login=auth_data.login.decode(), ok=ok)
    return AuthResult(success=ok, handled=False)


class LoggingSMTP(SMTP):
    """Logs each command word (and its argument, except AUTH's) before handling it."""


def _logged(name):
    inner = getattr(SMTP, "smtp_" + name)

    async def wrapper(self, arg):
        shown = (arg or "").split(" ")[0] if name == "AUTH" else (arg or "")
        record(event="cmd", cmd=name, arg=shown, tls=on_tls(self))
        return await inner(self, arg)

    return wrapper


for _name in ["EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"]:
    setattr(LoggingSMTP, "smtp_" + _name, _logged(_name))


async def main():
    import ssl
    ctx = None
    if args.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
    kw = {"auth_require_tls": args.auth_require_tls and args.mode != "tls"}
    if args.auth:
        kw["authenticator"] = authenticator
    if args.mode == "starttls":
        kw["tls_context"] = ctx
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: LoggingSMTP(Handler(), **kw), host=args.addr, port=0,
                                      ssl=ctx if args.mode == "tls" else None)
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    await server.serve_forever()


asyncio.run(main())

#!/usr/bin/python3
# A node agent's statistics connection, for tests. Takes one JSON argument:
#   url, ca (PEM file to trust), host, token, source (local address to bind),
#   origin, frames (a list of {"time": unix seconds, "maps": {field: {name: n}}}),
#   controls (how many control messages to wait for), hold (stay connected
#   until the panel closes).
# Prints one JSON line per event: {"status": N, "subprotocol": ...},
# {"control": text}, {"closed": code}.
import asyncio
import json
import ssl
import sys

import msgpack
import websockets


def out(obj):
    print(json.dumps(obj), flush=True)


async def main(a):
    ctx = ssl.create_default_context(cafile=a["ca"])
    headers = {}
    if a.get("host") is not None:
        headers["X-Tavrinx-Hostname"] = a["host"]
    if a.get("token") is not None:
        headers["X-Tavrinx-Stats-Token"] = a["token"]
    kw = dict(ssl=ctx, subprotocols=["vm-stats"], extra_headers=headers, origin=a.get("origin"),
              open_timeout=60, ping_interval=None, close_timeout=10)
    if a.get("source"):
        kw["local_addr"] = (a["source"], 0)
    try:
        async with websockets.connect(a["url"], **kw) as ws:
            out({"status": 101, "subprotocol": ws.subprotocol})
            for f in a.get("frames", []):
                record = {"Time": msgpack.Timestamp(f["time"], 0)}
                record.update(f["maps"])
                await ws.send(msgpack.packb(record, use_bin_type=True))
            for _ in range(a.get("controls", 0)):
                out({"control": await asyncio.wait_for(ws.recv(), 120)})
            if a.get("hold"):
                await asyncio.wait_for(ws.wait_closed(), 120)
                out({"closed": ws.close_code})
    except websockets.exceptions.InvalidStatusCode as e:
        out({"status": e.status_code})


asyncio.run(main(json.loads(sys.argv[1])))

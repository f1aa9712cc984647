#!/usr/bin/python3
# Thin volumes that hold data, for the node agent's backup and restore on a
# fake node: the volumes of a group are files vols/<vg>/<lv> in the stand-in
# state folder, which the agent sees as /dev/<vg>/<lv> (see agent.sh), with
# vols/<vg>/.meta.json holding each volume's origin and thin id. Answers
# the calls of the agent's backup cycle and of the backup task scripts,
# chosen by the name it was started as: lvs, lvcreate, lvremove, lvrename,
# lvchange, dmsetup (messages to the pool always succeed), blockdev and
# thin_delta, which compares two volumes' files chunk by chunk.
import json
import os
import re
import sys

STATE = os.environ.get("STANDIN_STATE", "/tmp")
NAME = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]
ROOT = os.path.join(STATE, "vols")
CHUNK = 65536


def split(path):
    path = path[len("/dev/"):] if path.startswith("/dev/") else path
    vg, _, lv = path.partition("/")
    return vg, lv


def meta(vg):
    try:
        with open(os.path.join(ROOT, vg, ".meta.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def save(vg, m):
    with open(os.path.join(ROOT, vg, ".meta.json"), "w") as f:
        json.dump(m, f)


def vol(vg, lv):
    return os.path.join(ROOT, vg, lv)


def lvs():
    if "--select" in ARGS:
        sel = ARGS[ARGS.index("--select") + 1]
        origin = re.match(r"origin=([^,]+),lv_name=~'(.*)'$", sel)
        for vg in sorted(os.listdir(ROOT)):
            for lv, m in sorted(meta(vg).items()):
                if m.get("origin") == origin.group(1) and re.search(origin.group(2), lv):
                    print(f"  {lv} {vg} thin_{vg}")
        return 0
    opts = ARGS[ARGS.index("-o") + 1] if "-o" in ARGS else ""
    target = ARGS[-1]
    vg, lv = split(target)
    if opts == "chunksize":
        print(f"  {CHUNK}B")
        return 0
    if opts == "lv_name" and not lv:
        for name in sorted(meta(vg)):
            print(f"  {name}")
        return 0
    if not os.path.isfile(vol(vg, lv)):
        print(f'  Failed to find logical volume "{vg}/{lv}"', file=sys.stderr)
        return 5
    if opts == "thin_id":
        print(f"  {meta(vg)[lv]['id']}")
    elif "--options=lv_size" in ARGS:
        print(json.dumps({"report": [{"lv": [{"lv_size": str(os.path.getsize(vol(vg, lv)))}]}]}))
    else:
        print(f"  {lv} {vg} {os.path.getsize(vol(vg, lv))}B")
    return 0


def lvcreate():
    name = ARGS[ARGS.index("--name") + 1] if "--name" in ARGS else ARGS[ARGS.index("-n") + 1]
    vg, origin = split(ARGS[-1])
    m = meta(vg)
    if os.path.exists(vol(vg, name)) or not os.path.isfile(vol(vg, origin)):
        print(f'  cannot create "{name}"', file=sys.stderr)
        return 5
    with open(vol(vg, origin), "rb") as src, open(vol(vg, name), "wb") as dst:
        dst.write(src.read())
    m[name] = {"origin": origin, "id": max([v["id"] for v in m.values()] + [0]) + 1}
    save(vg, m)
    print(f'  Logical volume "{name}" created.')
    return 0


def lvremove():
    rc = 0
    for a in ARGS:
        if a.startswith("-"):
            continue
        vg, lv = split(a)
        m = meta(vg)
        if not os.path.isfile(vol(vg, lv)):
            print(f'  Failed to find logical volume "{vg}/{lv}"', file=sys.stderr)
            rc = 5
            continue
        os.remove(vol(vg, lv))
        m.pop(lv, None)
        save(vg, m)
    return rc


def lvrename():
    vg, src = split(ARGS[0])
    dst = split(ARGS[1])[1] if "/" in ARGS[1] else ARGS[1]
    m = meta(vg)
    if not os.path.isfile(vol(vg, src)):
        print(f'  Existing logical volume "{src}" not found', file=sys.stderr)
        return 5
    os.rename(vol(vg, src), vol(vg, dst))
    m[dst] = m.pop(src, {"origin": "", "id": 0})
    save(vg, m)
    return 0


def thin_delta():
    older = ARGS[ARGS.index("--snap1") + 1]
    newer = ARGS[ARGS.index("--snap2") + 1]
    data = {}
    for vg in os.listdir(ROOT):
        for lv, m in meta(vg).items():
            if str(m["id"]) in (older, newer):
                with open(vol(vg, lv), "rb") as f:
                    data[str(m["id"])] = f.read()
    a, b = data[older], data[newer]
    out = ["<superblock><diff>"]
    for c in range((len(b) + CHUNK - 1) // CHUNK):
        kind = "same" if a[c * CHUNK:(c + 1) * CHUNK] == b[c * CHUNK:(c + 1) * CHUNK] else "different"
        out.append(f'<{kind} begin="{c}" length="1"/>')
    out.append("</diff></superblock>")
    print("".join(out))
    return 0


def main():
    os.makedirs(ROOT, exist_ok=True)
    if NAME == "lvs":
        return lvs()
    if NAME == "lvcreate":
        return lvcreate()
    if NAME == "lvremove":
        return lvremove()
    if NAME == "lvrename":
        return lvrename()
    if NAME == "dmsetup":
        return 1 if ARGS[:1] == ["info"] else 0
    if NAME == "thin_delta":
        return thin_delta()
    if NAME == "blockdev":
        vg, lv = split(ARGS[-1])
        print(os.path.getsize(vol(vg, lv)))
        return 0
    return 0  # lvchange: activation means nothing to files


if __name__ == "__main__":
    sys.exit(main())

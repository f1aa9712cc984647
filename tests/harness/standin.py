#!/usr/bin/python3 -S
# One stand-in for every tool a fake node lacks, chosen by the name it was
# started as. Every call appends one JSON line to $STANDIN_STATE/calls.jsonl:
#   {"cmd": name, "args": [...], "stdin": text or null}
# "stdin" is null when the command reads the SSH session's own input, which
# the panel never closes, or the input of the shell running it (a task's
# script); input piped to the command alone is read to its end and recorded.
# It starts for every call, so without site packages (-S): the standard
# library is all it needs.
#
# Answers:
# - answers/<name> (and answers/<name>.rc, a decimal exit status) in the
#   state folder, when present, are printed as the answer to any call;
# - systemctl keeps units/<unit> holding "active" or "inactive" and
#   enabled/<unit> for enabled units;
# - lvcreate/lvremove/lvrename/lvchange/lvextend/lvreduce/lvresize/lvs/vgs keep lvm/<vg>/<lv> files
#   holding the volume's size in bytes; vgs lists lvm/<vg> folders; lvs
#   -o lv_name lists the volume names alone;
# - qemu-system-x86_64 with -daemonize leaves a process whose command line
#   is the call's own, so process listings see a running guest;
# - incus keeps its remotes, storage volumes and disk devices under incus/
#   (remotes.json; volumes/<pool>/<volume>; devices/<instance>/<device>),
#   lists the images of incus/images.json (written by the test, [] when
#   missing) and the pools of incus/pools.json (default: "default" and
#   "tavrinx-pool"), and refuses as the real tool does: "Error: ..." on
#   standard error and status 1;
# - incus also keeps instances (incus/instances/<name>.json: status, image,
#   pool, config, address): launch, list, info, config set, exec, start,
#   stop, restart, delete, and "--format=csv" listings of instances and
#   pools; a file incus/fail/<verb> ("launch", "info", "image-refresh"...)
#   makes that verb refuse with the file's text; "--" ends the options, and
#   start, stop and restart with --all and no name act on every instance;
# - smartctl prints smart/<disk> for the disk named by its last argument
#   (/dev/sda reads smart/sda), with smart/<disk>.rc as its exit status, and
#   answers a disk without such a file as the real tool answers one it cannot
#   open;
# - vm (only where a test links it, AddFleetStandIn) answers the agent's
#   backup catalogue: "backup list --all --json" prints the records of
#   backups/objects.json on one line ([] when missing), or fails with
#   "Failed to list backups: ..." while backups/list.fail exists;
#   "backup delete <key>" drops that record, or fails with "Delete failed:
#   ..." while backups/delete.fail exists;
# - lsblk prints nothing unless answers/lsblk says otherwise: a fake node has
#   no disks of its own;
# - any other name only records its call.
import fcntl
import json
import os
import re
import stat
import sys
import time

STATE = os.environ.get("STANDIN_STATE", "/tmp")
NAME = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]


def session_shell():
    # The process right below sshd: its input is the session's channel.
    pid = os.getppid()
    child = os.getpid()
    while pid > 1:
        try:
            with open(f"/proc/{pid}/stat") as f:
                text = f.read()
        except OSError:
            return None
        comm = text[text.index("(") + 1 : text.rindex(")")]
        if comm.startswith("sshd"):
            return child
        child, pid = pid, int(text[text.rindex(")") + 2 :].split()[1])
    return None


def read_stdin():
    try:
        mine = os.fstat(0)
    except OSError:
        return None
    if stat.S_ISCHR(mine.st_mode):
        return None
    # Input shared with the session's shell, or with the shell that runs us
    # (a task script fed to "bash -s"), is theirs: reading it would eat the
    # rest of the script.
    for shell in (session_shell(), os.getppid()):
        if shell is None:
            continue
        try:
            theirs = os.stat(f"/proc/{shell}/fd/0")
            if (theirs.st_dev, theirs.st_ino) == (mine.st_dev, mine.st_ino):
                return None
        except OSError:
            pass
    return sys.stdin.buffer.read().decode("utf-8", "replace")


def record(stdin):
    line = json.dumps({"cmd": NAME, "args": ARGS, "stdin": stdin}) + "\n"
    with open(os.path.join(STATE, "calls.jsonl"), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(line)


def answer_from(path):
    # Prints the file and answers the status in path + ".rc" (default 0).
    with open(path) as f:
        sys.stdout.write(f.read())
    rc = 0
    if os.path.exists(path + ".rc"):
        with open(path + ".rc") as f:
            rc = int(f.read().strip() or "0")
    return rc


def canned():
    path = os.path.join(STATE, "answers", NAME)
    if not os.path.exists(path):
        return None
    return answer_from(path)


def systemctl():
    units = os.path.join(STATE, "units")
    enabled = os.path.join(STATE, "enabled")
    os.makedirs(units, exist_ok=True)
    os.makedirs(enabled, exist_ok=True)
    words = [a for a in ARGS if not a.startswith("-")]
    now = "--now" in ARGS
    if not words:
        return 0
    verb, names = words[0], words[1:]

    def state(u):
        try:
            with open(os.path.join(units, u)) as f:
                return f.read().strip()
        except OSError:
            return "inactive"

    def put(u, s):
        with open(os.path.join(units, u), "w") as f:
            f.write(s + "\n")

    if verb in ("start", "restart", "reload-or-restart", "try-restart"):
        for u in names:
            put(u, "active")
    elif verb == "stop":
        for u in names:
            put(u, "inactive")
    elif verb in ("enable", "disable"):
        for u in names:
            p = os.path.join(enabled, u)
            if verb == "enable":
                open(p, "w").close()
                if now:
                    put(u, "active")
            else:
                if os.path.exists(p):
                    os.remove(p)
                if now:
                    put(u, "inactive")
    elif verb == "is-active":
        states = [state(u) for u in names]
        if "--quiet" not in ARGS and "-q" not in ARGS:
            print("\n".join(states))
        return 0 if states and all(s == "active" for s in states) else 3
    elif verb == "is-enabled":
        ok = all(os.path.exists(os.path.join(enabled, u)) for u in names)
        print("enabled" if ok else "disabled")
        return 0 if ok else 1
    elif verb == "status":
        for u in names:
            print(f"{u} - {state(u)}")
        return 0 if names and all(state(u) == "active" for u in names) else 3
    return 0


SIZE_UNITS = {"b": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


def size_bytes(text):
    m = re.fullmatch(r"([0-9.]+)([bkmgtBKMGT]?)", text)
    if not m:
        return 0
    return int(float(m.group(1)) * SIZE_UNITS[(m.group(2) or "m").lower()])


def option(names):
    for i, a in enumerate(ARGS):
        for n in names:
            if a == n and i + 1 < len(ARGS):
                return ARGS[i + 1]
            if a.startswith(n) and len(a) > len(n) and n.startswith("--") is False:
                return a[len(n) :]
            if n.startswith("--") and a.startswith(n + "="):
                return a[len(n) + 1 :]
    return None


def lvm():
    root = os.path.join(STATE, "lvm")
    os.makedirs(root, exist_ok=True)
    plain = []
    skip = False
    for a in ARGS:
        if skip:
            skip = False
            continue
        if a in ("-L", "-V", "-n", "-T", "--size", "--virtualsize", "--name", "--thinpool", "-o", "--options",
                 "-a", "--activate", "--separator", "--units"):
            skip = True
            continue
        if a.startswith("-"):
            continue
        # /dev/<vg>/<lv> names the same volume as <vg>/<lv>.
        plain.append(a[len("/dev/"):] if a.startswith("/dev/") else a)
    if NAME == "vgs":
        for vg in sorted(os.listdir(root)):
            print(f"  {vg}")
        return 0
    if NAME == "lvs":
        found = 0
        for vg in sorted(os.listdir(root)):
            for lv in sorted(os.listdir(os.path.join(root, vg))):
                if plain and f"{vg}/{lv}" not in plain and vg not in plain:
                    continue
                if option(["-o", "--options"]) == "lv_name":
                    print(f"  {lv}")
                    found += 1
                    continue
                with open(os.path.join(root, vg, lv)) as f:
                    print(f"  {vg} {lv} {f.read().strip()}B")
                found += 1
        return 0 if found or not plain else 5
    if NAME == "lvcreate":
        name = option(["-n", "--name"])
        size = option(["-V", "--virtualsize"]) or option(["-L", "--size"]) or "0"
        vg = plain[0].split("/")[0] if plain else (option(["-T", "--thinpool"]) or "").split("/")[0]
        if not name or not vg:
            print("lvcreate: volume group and name needed", file=sys.stderr)
            return 3
        os.makedirs(os.path.join(root, vg), exist_ok=True)
        path = os.path.join(root, vg, name)
        snapshot = "-s" in ARGS or "--snapshot" in ARGS
        if snapshot:
            # A thin snapshot of the origin volume, of its size.
            origin = os.path.join(root, plain[0]) if plain and "/" in plain[0] else ""
            if not os.path.isfile(origin):
                print(f'  Failed to find logical volume "{plain[0] if plain else ""}"', file=sys.stderr)
                return 5
            with open(origin) as f:
                size = f.read().strip() + "b"
        if os.path.exists(path):
            print(f'  Logical Volume "{name}" already exists in volume group "{vg}"', file=sys.stderr)
            return 5
        with open(path, "w") as f:
            f.write(f"{size_bytes(size)}\n")
        print(f'  Logical volume "{name}" created.')
        return 0
    if NAME == "lvremove":
        rc = 0
        for target in plain:
            path = os.path.join(root, target)
            if "/" in target and os.path.exists(path):
                os.remove(path)
                print(f'  Logical volume "{target.split("/")[1]}" successfully removed.')
            else:
                print(f'  Failed to find logical volume "{target}"', file=sys.stderr)
                rc = 5
        return rc
    if NAME in ("lvextend", "lvreduce", "lvresize"):
        size = size_bytes(option(["-L", "--size"]) or "0")
        path = os.path.join(root, plain[0]) if plain and "/" in plain[0] else ""
        if not os.path.isfile(path):
            print(f'  Failed to find logical volume "{plain[0] if plain else ""}"', file=sys.stderr)
            return 5
        with open(path) as f:
            now = int(f.read().strip() or 0)
        if (NAME == "lvextend" and size < now) or (NAME == "lvreduce" and size > now):
            print(f"  New size does not {NAME[2:]} the volume", file=sys.stderr)
            return 5
        with open(path, "w") as f:
            f.write(f"{size}\n")
        return 0
    if NAME == "lvrename":
        if len(plain) == 2 and "/" in plain[0]:
            vg = plain[0].split("/")[0]
            src, dst = plain[0], plain[1] if "/" in plain[1] else f"{vg}/{plain[1]}"
        elif len(plain) == 3:
            src, dst = f"{plain[0]}/{plain[1]}", f"{plain[0]}/{plain[2]}"
        else:
            return 3
        if not os.path.exists(os.path.join(root, src)):
            print(f'  Existing logical volume "{src}" not found', file=sys.stderr)
            return 5
        os.rename(os.path.join(root, src), os.path.join(root, dst))
        return 0
    return 0


def qemu():
    if "-daemonize" in ARGS:
        # A child that outlives the call, named as the guest would be, so
        # process listings see the guest's own command line.
        line = " ".join([NAME] + ARGS)
        import subprocess  # here alone: every other call starts sooner without its imports

        child = subprocess.Popen(["bash", "-c", 'exec -a "$0" sleep infinity', line],
                                 start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        # The real program returns only once its guest is running: wait
        # until the child carries the guest's command line, or a listing
        # made right after the call would miss it on a busy machine.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{child.pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] == line.encode():
                        break
            except OSError:
                break
            time.sleep(0.01)
    return 0


def incus_state(*parts):
    path = os.path.join(STATE, "incus", *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def load_json(path, default):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def save_json(path, value):
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.rename(path + ".tmp", path)


def refuse(text):
    print("Error: " + text, file=sys.stderr)
    return 1


DEFAULT_REMOTES = {"images": {"Addr": "https://images.example", "Protocol": "simplestreams", "Public": True},
                   "local": {"Addr": "unix://", "Protocol": "incus", "Public": False}}


def instance_path(name):
    return incus_state("instances", name + ".json")


def instance_address(name):
    # A stable address per name, so tests can expect it.
    return "10.143.0.%d" % (sum(name.encode()) % 250 + 2)


# Options that take the next word as their value.
INCUS_VALUE_OPTIONS = ("-c", "-s", "-n", "-p", "--type")


def incus_args(args):
    """The words and options of a call, read as the tool reads them: "--"
    ends the options, so every word after it is a word, dashes or not; an
    option's value ("-s pool") is kept with it as "-s=pool"."""
    words, flags, i = [], [], 0
    while i < len(args):
        a = args[i]
        if a == "--":
            words += args[i + 1:]
            break
        if a.startswith("-") and a != "-":
            if a in INCUS_VALUE_OPTIONS and i + 1 < len(args):
                flags.append(a + "=" + args[i + 1])
                i += 2
                continue
            flags.append(a)
        else:
            words.append(a)
        i += 1
    return words, flags


def option_values(flags, option):
    return [f[len(option) + 1:] for f in flags if f.startswith(option + "=")]


def instance_verbs(words, flags, pools):
    """Instances, when the call names one; None when it is not about them."""
    verb = words[0] if words else ""
    key = "-".join(words[:2]) if verb == "image" else verb
    fail = incus_state("fail", key)
    if verb in ("launch", "info", "config", "exec", "start", "stop", "restart", "delete", "image") \
            and os.path.exists(fail):
        with open(fail) as f:
            return refuse(f.read().strip())
    if verb == "launch":
        pos = words[1:]
        if len(pos) != 2:
            return refuse("Invalid number of arguments")
        image, name = pos
        if os.path.exists(instance_path(name)):
            return refuse(f'Failed creating instance record: Instance "{name}" already exists')
        pool = (option_values(flags, "-s") or ["default"])[-1]
        if pool not in [p.get("name") for p in pools]:
            return refuse("Failed creating instance from image: Storage pool not found")
        config = dict(c.split("=", 1) for c in option_values(flags, "-c") if "=" in c)
        save_json(instance_path(name), {"status": "Running", "image": image, "pool": pool,
                                        "network": (option_values(flags, "-n") or [""])[-1], "config": config,
                                        "address": instance_address(name)})
        return 0
    if verb == "list":
        for fn in sorted(os.listdir(os.path.dirname(instance_path("x")))):
            if fn.endswith(".json"):
                inst = load_json(os.path.join(os.path.dirname(instance_path("x")), fn), {})
                print(f"{fn[:-5]},{inst.get('status', '').upper()},{inst.get('address', '')} (eth0),,CONTAINER,0")
        return 0
    if verb not in ("info", "config", "exec", "start", "stop", "restart", "delete"):
        return None
    if verb in ("start", "stop", "restart") and "--all" in flags and len(words) == 1:
        # Every instance on the node, whoever's it is.
        folder = os.path.dirname(instance_path("x"))
        for fn in sorted(os.listdir(folder)):
            if fn.endswith(".json"):
                inst = load_json(os.path.join(folder, fn), {})
                inst["status"] = "Stopped" if verb == "stop" else "Running"
                save_json(os.path.join(folder, fn), inst)
        return 0
    if verb == "config" and (len(words) < 2 or words[1] != "set"):
        return None
    name = words[2] if verb == "config" else (words[1] if len(words) > 1 else "")
    path = instance_path(name)
    inst = load_json(path, None)
    if inst is None:
        return refuse("Instance not found")
    if verb == "info":
        if "--format=json" in flags:
            print(json.dumps({"name": name, "status": inst["status"], "state": {
                "status": inst["status"], "network": {"eth0": {"addresses": [
                    {"family": "inet", "address": inst["address"]}]}}}}))
        else:
            print(f"Name: {name}\nStatus: {inst['status'].upper()}")
    elif verb == "config":
        rest = words[3:]
        if len(rest) == 1 and "=" in rest[0]:
            k, v = rest[0].split("=", 1)
        elif len(rest) == 2:
            k, v = rest
        else:
            return refuse("Invalid number of arguments")
        inst["config"][k] = v
        save_json(path, inst)
    elif verb in ("start", "restart"):
        if verb == "start" and inst["status"] == "Running":
            return refuse("The instance is already running")
        inst["status"] = "Running"
        save_json(path, inst)
    elif verb == "stop":
        if inst["status"] != "Running":
            return refuse("The instance is already stopped")
        inst["status"] = "Stopped"
        save_json(path, inst)
    elif verb == "delete":
        if inst["status"] == "Running" and "--force" not in flags:
            return refuse("The instance is currently running, stop it first or pass --force")
        os.remove(path)
    return 0


def incus(stdin):
    words, flags = incus_args(ARGS)
    remotes_path = incus_state("remotes.json")
    remotes = load_json(remotes_path, DEFAULT_REMOTES)
    images = load_json(incus_state("images.json"), [])
    pools = load_json(incus_state("pools.json"), [{"name": "default"}, {"name": "tavrinx-pool"}])
    head = words[:2]
    rc = instance_verbs(words, flags, pools)
    if rc is not None:
        return rc
    if head == ["storage", "list"] and "--format=csv" in flags:
        for p in pools:
            print(f"{p.get('name')},dir,,0,CREATED")
        return 0
    if head == ["remote", "list"]:
        print(json.dumps(remotes))
    elif head == ["remote", "add"] and "--help" in flags:
        print("Usage:\n  incus remote add [<remote>] <IP|FQDN|URL|token> [flags]\n\nFlags:\n"
              "      --accept-certificate   Accept certificate\n"
              "      --protocol             Server protocol (incus, oci or simplestreams)")
    elif head == ["remote", "add"] and len(words) == 4:
        name, url = words[2], words[3]
        if name in remotes:
            return refuse(f"Remote {name} already exists")
        protocol = next((f.split("=", 1)[1] for f in flags if f.startswith("--protocol=")), "incus")
        remotes[name] = {"Addr": url, "Protocol": protocol, "AcceptCertificate": "--accept-certificate" in flags}
        save_json(remotes_path, remotes)
    elif head == ["remote", "set"] and len(words) == 4:
        name, (key, value) = words[2], words[3].split("=", 1)
        if name not in remotes:
            return refuse(f"Remote {name} doesn't exist")
        remotes[name][key] = (stdin or "").rstrip("\n") if value == "-" else value
        save_json(remotes_path, remotes)
    elif head == ["remote", "remove"] and len(words) == 3:
        if words[2] not in remotes:
            return refuse(f"Remote {words[2]} doesn't exist")
        del remotes[words[2]]
        save_json(remotes_path, remotes)
    elif head == ["image", "list"]:
        print(json.dumps(images))
    elif head == ["image", "info"] and len(words) == 3:
        spec = words[2]
        for img in images:
            if any(a.get("name") == spec for a in img.get("aliases") or []):
                if "--format=csv" in flags:
                    print(f"{img.get('fingerprint', '')},{spec}")
                else:
                    print(f"Fingerprint: {img.get('fingerprint', '')}")
                return 0
        return refuse("Image not found")
    elif head == ["storage", "list"]:
        print(json.dumps(pools))
    elif words[:2] == ["storage", "volume"] and len(words) >= 5:
        verb, pool, name = words[2], words[3], words[4]
        if pool not in [p.get("name") for p in pools]:
            return refuse("Storage pool not found")
        path = incus_state("volumes", pool, name)
        if verb == "create":
            if os.path.exists(path):
                return refuse("Volume by that name already exists")
            config = dict(w.split("=", 1) for w in words[5:] if "=" in w)
            config["type"] = (option_values(flags, "--type") or [""])[-1]
            save_json(path, config)
        elif verb in ("delete", "set"):
            if not os.path.exists(path):
                return refuse(f"Storage volume not found")
            if verb == "delete":
                os.remove(path)
            elif len(words) == 7:
                config = load_json(path, {})
                config[words[5]] = words[6]
                save_json(path, config)
    elif words[:3] == ["config", "device", "add"] and len(words) >= 6:
        path = incus_state("devices", words[3], words[4])
        if os.path.exists(path):
            return refuse("The device already exists")
        save_json(path, {"type": words[5], **dict(w.split("=", 1) for w in words[6:] if "=" in w)})
    elif words[:3] == ["config", "device", "set"] and len(words) >= 6:
        path = incus_state("devices", words[3], words[4])
        if not os.path.exists(path):
            return refuse("Device doesn't exist")
        device = load_json(path, {})
        device.update(dict(w.split("=", 1) for w in words[5:] if "=" in w))
        save_json(path, device)
    elif words[:3] == ["config", "device", "remove"] and len(words) == 5:
        path = incus_state("devices", words[3], words[4])
        if not os.path.exists(path):
            return refuse("Device doesn't exist")
        os.remove(path)
    return 0


def smartctl():
    disk = os.path.basename(ARGS[-1]) if ARGS else ""
    path = os.path.join(STATE, "smart", disk)
    if not disk or not os.path.exists(path):
        print(f"Smartctl open device: {ARGS[-1] if ARGS else ''} failed: No such device")
        return 2
    return answer_from(path)


def vm():
    words = ARGS
    folder = os.path.join(STATE, "backups")
    objects = os.path.join(folder, "objects.json")
    if words[:2] == ["backup", "list"]:
        if os.path.exists(os.path.join(folder, "list.fail")):
            with open(os.path.join(folder, "list.fail")) as f:
                print(f"Failed to list backups: {f.read().strip()}")
            return 1
        print(json.dumps(load_json(objects, [])))
        return 0
    if words[:2] == ["backup", "delete"]:
        if len(words) < 3:
            print("Usage: vm backup delete <s3-key>")
            return 1
        key = words[2]
        print(f"Deleting S3 object: {key}")
        if os.path.exists(os.path.join(folder, "delete.fail")):
            with open(os.path.join(folder, "delete.fail")) as f:
                print(f"Delete failed: {f.read().strip()}")
            return 1
        save_json(objects, [o for o in load_json(objects, []) if o.get("s3_key") != key])
        print(f"Successfully deleted: {key}")
        return 0
    return 0


def main():
    stdin = read_stdin()
    if stdin is None and NAME == "incus" and "password=-" in ARGS:
        # The tool reads a secret from the session's own input, which the
        # panel closes after writing it.
        stdin = sys.stdin.buffer.read().decode("utf-8", "replace")
    record(stdin)
    rc = canned()
    if rc is not None:
        return rc
    if NAME == "systemctl":
        return systemctl()
    if NAME in ("lvs", "vgs", "lvcreate", "lvremove", "lvrename", "lvchange", "lvextend", "lvreduce", "lvresize"):
        return lvm()
    if NAME == "qemu-system-x86_64":
        return qemu()
    if NAME == "incus":
        return incus(stdin)
    if NAME == "smartctl":
        return smartctl()
    if NAME == "vm":
        return vm()
    return 0


if __name__ == "__main__":
    sys.exit(main())

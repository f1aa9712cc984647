# Builds small images and pushes them to a registry, for tests only.
# Usage: oci_push.py BASE_URL CA_FILE USER PASSWORD < description.json
# (USER and PASSWORD empty for an anonymous registry). The description:
#   {"repo": "team/app", "tag": "v1", "format": "oci" | "docker",
#    "index": true, "platforms": [{"arch": "amd64", "volumes": ["/data"]}]}
# Each platform gets one gzip'd tar layer holding one file, a configuration
# that declares the volumes, and a manifest; with "index" the tag names an
# index of those manifests, without it the tag names the first manifest.
# Prints the digest the tag points at.
import base64, gzip, hashlib, io, json, ssl, sys, tarfile, urllib.error, urllib.parse, urllib.request

base, ca, user, password = sys.argv[1:5]
desc = json.load(sys.stdin)
ctx = ssl.create_default_context(cafile=ca) if ca else None
auth = {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()} if user else {}
oci = desc.get("format", "oci") == "oci"
T = {
    "index": "application/vnd.oci.image.index.v1+json" if oci
    else "application/vnd.docker.distribution.manifest.list.v2+json",
    "manifest": "application/vnd.oci.image.manifest.v1+json" if oci
    else "application/vnd.docker.distribution.manifest.v2+json",
    "config": "application/vnd.oci.image.config.v1+json" if oci else "application/vnd.docker.container.image.v1+json",
    "layer": "application/vnd.oci.image.layer.v1.tar+gzip" if oci
    else "application/vnd.docker.image.rootfs.diff.tar.gzip",
}


def call(method, url, body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers={**auth, **(headers or {})})
    with urllib.request.urlopen(req, context=ctx) as r:
        return r.status, r.headers


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def blob(data):
    d = digest(data)
    _, h = call("POST", f"{base}/v2/{desc['repo']}/blobs/uploads/", b"")
    loc = urllib.parse.urljoin(base, h["Location"])
    sep = "&" if "?" in loc else "?"
    call("PUT", f"{loc}{sep}digest={urllib.parse.quote(d)}", data, {"Content-Type": "application/octet-stream"})
    return {"mediaType": None, "digest": d, "size": len(data)}


def put_manifest(ref, data, media):
    call("PUT", f"{base}/v2/{desc['repo']}/manifests/{ref}", data, {"Content-Type": media})
    return digest(data)


def image(platform):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        content = f"built for {platform['arch']}\n".encode()
        info = tarfile.TarInfo("etc/image-arch")
        info.size = len(content)
        tar.addfile(info, io.BytesIO(content))
    raw = buf.getvalue()
    layer = gzip.compress(raw, mtime=0)
    cfg = {"architecture": platform["arch"], "os": "linux",
           "config": {"Env": ["PATH=/bin"], "Volumes": {v: {} for v in platform.get("volumes", [])} or None},
           "rootfs": {"type": "layers", "diff_ids": [digest(raw)]}}
    config = json.dumps(cfg).encode()
    c, l = blob(config), blob(layer)
    c["mediaType"], l["mediaType"] = T["config"], T["layer"]
    m = {"schemaVersion": 2, "mediaType": T["manifest"], "config": c, "layers": [l]}
    return json.dumps(m).encode()


platforms = desc["platforms"]
if desc.get("index"):
    entries = []
    for p in platforms:
        data = image(p)
        d = put_manifest(digest(data), data, T["manifest"])
        entries.append({"mediaType": T["manifest"], "digest": d, "size": len(data),
                        "platform": {"os": "linux", "architecture": p["arch"]}})
    top = json.dumps({"schemaVersion": 2, "mediaType": T["index"], "manifests": entries}).encode()
    print(put_manifest(desc["tag"], top, T["index"]))
else:
    data = image(platforms[0])
    print(put_manifest(desc["tag"], data, T["manifest"]))

"""An S3 server for the backup tests: moto with signature checking, on a free
loopback port, with a small control path the tests use to inject storage
faults and read request counts. Prints one JSON line (port and the access
key the server knows) and serves until its standard input closes."""
import hashlib
import json
import os
import sys
import threading
from urllib.parse import parse_qs, quote, unquote

# Every request but the three that set up the account is signature-checked.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "3"

import boto3  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app  # noqa: E402
from moto.core import DEFAULT_ACCOUNT_ID  # noqa: E402
from moto.s3.models import s3_backends  # noqa: E402
from moto.iam import access_control  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

# The server checks signatures against a URL whose query it has already
# decoded ("prefix=/vm1/"), so it refuses every correctly signed request with
# a "/" in a query value, a reference client's too. Check them against the
# query in its canonical encoding, as the storage it stands in for does.
_create = access_control.IAMRequestBase._create_aws_request


def _create_canonical(self):
    path, sep, query = self._path.partition("?")
    if sep:
        pairs = [p.partition("=") for p in query.split("&")]
        self._path = path + "?" + "&".join(
            quote(unquote(k), safe="-_.~") + "=" + quote(unquote(v), safe="-_.~") for k, _, v in pairs)
    return _create(self)


access_control.IAMRequestBase._create_aws_request = _create_canonical

lock = threading.Lock()
faults = {"no_etag_part": 0, "refuse_complete": False}
counts = {"list": 0}
creds = {}
app = DomainDispatcherApplication(create_backend_app)


def answer(start_response, status, body, ctype="application/json"):
    start_response(status, [("Content-Type", ctype), ("Content-Length", str(len(body)))])
    return [body]


def control(environ, start_response):
    path = environ["PATH_INFO"]
    q = {k: v[0] for k, v in parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True).items()}
    if path == "/_test/bucket":
        s3 = boto3.client("s3", endpoint_url=creds["url"], region_name="garage",
                          aws_access_key_id=creds["access_key"], aws_secret_access_key=creds["secret_key"])
        s3.create_bucket(Bucket=q["name"], CreateBucketConfiguration={"LocationConstraint": "garage"})
    backend = s3_backends[DEFAULT_ACCOUNT_ID]["aws"]
    if path == "/_test/fill":
        # Objects straight into the store: [[key, size], ...].
        items = json.loads(environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0)))
        for key, size in items:
            backend.put_object(q["bucket"], key, b"\0" * size)
        return answer(start_response, "200 OK", b"{}")
    if path == "/_test/object":
        try:
            k = backend.get_object(q["bucket"], q["key"])
        except Exception:
            k = None
        if k is None:
            return answer(start_response, "200 OK", json.dumps({"missing": True}).encode())
        info = {"size": k.size, "etag": k.etag, "sha256": hashlib.sha256(k.value).hexdigest()}
        return answer(start_response, "200 OK", json.dumps(info).encode())
    if path == "/_test/uploads":
        n = len(backend.list_multipart_uploads(q["bucket"]))
        return answer(start_response, "200 OK", json.dumps({"open": n}).encode())
    with lock:
        if path == "/_test/fault":
            faults["no_etag_part"] = int(q.get("no_etag_part", 0))
            faults["refuse_complete"] = q.get("refuse_complete") == "1"
        body = json.dumps(counts).encode()
        if path == "/_test/counts":
            counts["list"] = 0
    return answer(start_response, "200 OK", body)


def wrapped(environ, start_response):
    if environ["PATH_INFO"].startswith("/_test/"):
        return control(environ, start_response)
    method = environ["REQUEST_METHOD"]
    q = parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
    with lock:
        if method == "GET" and q.get("list-type") == ["2"]:
            counts["list"] += 1
        strip = method == "PUT" and q.get("partNumber") == [str(faults["no_etag_part"])]
        refuse = method == "POST" and "uploadId" in q and faults["refuse_complete"]
    if refuse:
        # Read the body so the connection stays usable.
        environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
        xml = (b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>InvalidPart</Code>'
               b"<Message>One or more of the specified parts could not be found.</Message></Error>")
        return answer(start_response, "400 Bad Request", xml, "application/xml")

    def sr(status, headers, exc_info=None):
        if strip:
            headers = [h for h in headers if h[0].lower() != "etag"]
        return start_response(status, headers, exc_info)

    return app(environ, sr)


def main():
    # An address may be given for clients on another network namespace.
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    srv = make_server(host, 0, wrapped, threaded=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    url = f"http://{host}:{srv.server_port}"
    iam = boto3.client("iam", endpoint_url=url, region_name="us-east-1",
                       aws_access_key_id="setup", aws_secret_access_key="setup")
    iam.create_user(UserName="node")
    iam.put_user_policy(UserName="node", PolicyName="all", PolicyDocument=json.dumps(
        {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    key = iam.create_access_key(UserName="node")["AccessKey"]
    creds.update(url=url, access_key=key["AccessKeyId"], secret_key=key["SecretAccessKey"])
    print(json.dumps({"port": srv.server_port, "access_key": creds["access_key"],
                      "secret_key": creds["secret_key"]}), flush=True)
    sys.stdin.read()
    srv.shutdown()


if __name__ == "__main__":
    main()

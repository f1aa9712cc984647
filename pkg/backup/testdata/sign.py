"""The reference signature of one request: reads a JSON object (method, url,
headers, body_hex, region, access_key, secret_key, amz_date) on standard input
and prints the Authorization header a reference signer computes for it at
that time."""
import datetime
import json
import sys

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

req = json.load(sys.stdin)
at = datetime.datetime.strptime(req["amz_date"], "%Y%m%dT%H%M%SZ")
botocore.auth.get_current_datetime = lambda: at
r = AWSRequest(method=req["method"], url=req["url"], data=bytes.fromhex(req["body_hex"]), headers=req["headers"])
S3SigV4Auth(Credentials(req["access_key"], req["secret_key"]), "s3", req["region"]).add_auth(r)
print(r.headers["Authorization"])

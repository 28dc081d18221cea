"""Loopback stand-in of the parameter-store endpoint and of the container and
instance credential endpoints, for the registry's tests.

Usage: /usr/bin/python3 ssm_stub.py SETUP.json

SETUP names the expected keys and region, the pages to answer, an optional
failure, the credential endpoints' answers and a log file that receives one
JSON line per request. Every parameter-store request's SigV4 signature is
recomputed with botocore; a mismatch is answered 400 InvalidSignatureException.
The stub prints its port on the first line and ends when stdin closes.
"""

import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

SETUP = json.load(open(sys.argv[1]))
LOCK = threading.Lock()


def log(entry):
    with LOCK, open(SETUP["log"], "a") as f:
        f.write(json.dumps(entry) + "\n")


def parse_authorization(value):
    scheme, _, rest = value.partition(" ")
    fields = {}
    for part in rest.split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v
    return scheme, fields


def check_signature(handler, body):
    """Returns None when the request is signed as SETUP expects, else why not."""
    auth = handler.headers.get("Authorization", "")
    scheme, fields = parse_authorization(auth)
    if scheme != "AWS4-HMAC-SHA256":
        return "scheme " + scheme
    cred = fields.get("Credential", "").split("/")
    amz_date = handler.headers.get("X-Amz-Date", "")
    if len(cred) != 5:
        return "credential scope"
    key, date, region, service, term = cred
    if key != SETUP["access_key"] or region != SETUP["region"] or service != "ssm" or term != "aws4_request":
        return "credential scope " + "/".join(cred)
    if date != amz_date[:8]:
        return "date"
    signed = fields.get("SignedHeaders", "").split(";")
    required = {"host", "x-amz-date", "x-amz-target", "content-type"}
    if SETUP.get("token"):
        required.add("x-amz-security-token")
    if not required.issubset(signed):
        return "unsigned headers: " + ",".join(sorted(required - set(signed)))
    headers = {}
    for name in signed:
        value = handler.headers.get(name)
        if value is None:
            return "signed header missing: " + name
        headers[name] = value
    url = "http://%s%s" % (handler.headers.get("Host"), handler.path)
    req = AWSRequest(method=handler.command, url=url, headers=headers, data=body)
    req.context["timestamp"] = amz_date
    signer = SigV4Auth(Credentials(SETUP["access_key"], SETUP["secret_key"], SETUP.get("token")), "ssm", region)
    canonical = signer.canonical_request(req)
    expected = signer.signature(signer.string_to_sign(req, canonical), req)
    if expected != fields.get("Signature"):
        return "signature"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, payload, content_type="application/x-amz-json-1.1"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def record(self, body, verdict):
        log({
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "verdict": verdict,
        })

    def do_POST(self):
        body = self.body()
        why = check_signature(self, body)
        self.record(body, why or "ok")
        if why:
            self.reply(400, {"__type": "InvalidSignatureException", "message": why})
            return
        fail = SETUP.get("fail")
        if fail:
            self.reply(fail["status"], {"__type": fail["type"], "message": fail["message"]})
            return
        request = json.loads(body)
        for page in SETUP.get("pages", []):
            if page["path"] == request.get("Path") and page.get("token", "") == request.get("NextToken", ""):
                raw = page.get("raw")
                self.reply(200, raw.encode("latin-1") if raw is not None else page["reply"])
                return
        self.reply(200, {"Parameters": []})

    def do_PUT(self):
        body = self.body()
        self.record(body, "imds-token")
        if self.path == "/latest/api/token" and self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            self.reply(200, b"imds-session-token", "text/plain")
        else:
            self.reply(403, b"", "text/plain")

    def do_GET(self):
        self.record(b"", "get")
        container = SETUP.get("container")
        if container and self.path == container["path"]:
            if self.headers.get("Authorization") != container.get("auth"):
                self.reply(401, {"message": "unauthorized"}, "application/json")
            else:
                self.reply(200, container["creds"], "application/json")
            return
        imds = SETUP.get("imds")
        base = "/latest/meta-data/iam/security-credentials/"
        if imds and self.path.startswith(base):
            if self.headers.get("X-aws-ec2-metadata-token") != "imds-session-token":
                self.reply(401, b"", "text/plain")
            elif self.path == base:
                self.reply(200, imds["role"].encode(), "text/plain")
            elif self.path == base + imds["role"]:
                self.reply(200, imds["creds"], "application/json")
            else:
                self.reply(404, b"", "text/plain")
            return
        self.reply(404, b"", "text/plain")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

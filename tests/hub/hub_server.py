#!/usr/bin/env python3
"""A small model-hub look-alike over HTTPS on 127.0.0.1, for tests.

Serves the files of ROOT/{owner}/{name}/{file} at /{owner}/{name}/resolve/{revision}/{file}
(any revision), with the headers the hub sends: X-Repo-Commit, and an ETag that is the
file's git blob id (or, with --redirect, a 302 to /cdn/{sha256} with X-Linked-Etag and
X-Linked-Size, as the hub does for large files). A missing repository or file is a 404 with
X-Error-Code RepoNotFound or EntryNotFound.

Start:  hub_server.py --root DIR --tls-dir TLSDIR [options]
It listens on 127.0.0.1 at a port the system chooses (or --port), then prints one line
"PORT <n>" on standard output. Point the client at it with HF_ENDPOINT=https://127.0.0.1:<n>
and SSL_CERT_FILE=TLSDIR/ca.crt. Stop it with SIGTERM.

From a C++ test: link the CMake target hub_test_server, include "hub/test_hub_server.h" and
call hub_test::TestHubServer::start(ROOT, TLSDIR, {options...}); it waits (bounded) for the
port and stops the server when it goes out of scope. Example for an engine test:
ROOT/TinyLlama/TinyLlama-1.1B-Chat-v1.0/config.json and .../tokenizer.json, then
HF_ENDPOINT=server.endpoint(), SSL_CERT_FILE=TLSDIR/ca.crt, HF_HUB_CACHE=<temp dir>.

TLSDIR holds ca.crt, server.crt and server.key; when they are missing they are made with the
openssl command (a throw-away CA and a server certificate for the --cert-name names, by
default localhost and 127.0.0.1). Make them once per TLSDIR before starting several servers
on it at the same moment.

Optional behaviours:
  --commit HEX        commit id reported in X-Repo-Commit (default 40 x "a")
  --token TOKEN       the repositories named by --gated (all, when none is named) need
                      "Authorization: Bearer TOKEN": 401 without a token, 403 with another
  --gated OWNER/NAME  a gated repository (repeatable)
  --redirect          answer /resolve/ with a 302 to /cdn/{sha256} on --redirect-host
  --redirect-host H   host name of the redirect target, same port (default 127.0.0.1;
                      "localhost" makes it another host for the client)
  --redirect-scheme S scheme of the redirect target (default https)
  --drop-after N      announce the full Content-Length, send N body bytes, close the connection
  --stall-after N     send N body bytes, then send nothing more (until --stall-seconds pass)
  --log FILE          append one JSON line per request: {"method", "path", "auth"} where
                      auth is "none", "match" (the --token) or "other"; the token is never
                      written
"""

import argparse
import hashlib
import http.server
import json
import os
import pathlib
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def make_certs(tls_dir, names):
    tls = pathlib.Path(tls_dir)
    if all((tls / f).exists() for f in ("ca.crt", "server.crt", "server.key")):
        return
    tls.mkdir(parents=True, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=tls, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
        "-subj", "/CN=Throw-away test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={names[0]}")
    alt = ",".join(("IP:" if n.replace(".", "").isdigit() else "DNS:") + n for n in names)
    (tls / "server.ext").write_text(
        f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext")


def git_blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    opts = None
    port = 0
    log_lock = threading.Lock()

    def log_message(self, format, *args):  # keep the test output quiet
        pass

    def auth_state(self):
        header = self.headers.get("Authorization")
        if header is None:
            return "none"
        return "match" if self.opts.token and header == f"Bearer {self.opts.token}" else "other"

    def log_request_line(self):
        if not self.opts.log:
            return
        entry = {"method": self.command, "path": self.path, "auth": self.auth_state()}
        with self.log_lock, open(self.opts.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, headers=(), body=b"", head_only=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head_only or not body:
            return
        drop, stall = self.opts.drop_after, self.opts.stall_after
        if drop is not None:
            self.wfile.write(body[:drop])
            self.wfile.flush()
            self.close_connection = True
            return
        if stall is not None:
            self.wfile.write(body[:stall])
            self.wfile.flush()
            time.sleep(self.opts.stall_seconds)
            self.close_connection = True
            return
        self.wfile.write(body)

    def error(self, status, code, message, head_only):
        self.answer(status, [("X-Error-Code", code), ("X-Error-Message", message),
                             ("Content-Type", "text/plain")], message.encode(), head_only)

    def handle_any(self, head_only):
        self.log_request_line()
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = path.lstrip("/").split("/")
        if parts and parts[0] == "cdn" and len(parts) == 2:
            return self.serve_cdn(parts[1], head_only)
        if len(parts) >= 5 and parts[2] == "resolve":
            return self.serve_resolve(parts[0] + "/" + parts[1], "/".join(parts[4:]), head_only)
        return self.error(404, "NotFound", "no such route", head_only)

    def serve_resolve(self, repo, filename, head_only):
        root = pathlib.Path(self.opts.root)
        repo_dir = root / repo
        opts = self.opts
        if opts.token and (not opts.gated or repo in opts.gated):
            state = self.auth_state()
            if state == "none":
                return self.error(401, "GatedRepo", f"Access to {repo} is restricted.", head_only)
            if state == "other":
                return self.error(403, "GatedRepo", f"Access to {repo} is not granted.",
                                  head_only)
        if not repo_dir.is_dir():
            return self.error(404, "RepoNotFound", "Repository not found", head_only)
        file = (repo_dir / filename).resolve()
        if repo_dir.resolve() not in file.parents or not file.is_file():
            return self.error(404, "EntryNotFound", "Entry not found", head_only)
        data = file.read_bytes()
        commit = [("X-Repo-Commit", opts.commit)]
        if opts.redirect:
            digest = hashlib.sha256(data).hexdigest()
            self.server.cdn[digest] = data
            location = f"{opts.redirect_scheme}://{opts.redirect_host}:{self.port}/cdn/{digest}"
            return self.answer(302, commit + [("Location", location),
                                              ("X-Linked-Etag", f'"{digest}"'),
                                              ("X-Linked-Size", str(len(data)))],
                               b"", head_only)
        self.answer(200, commit + [("ETag", f'"{git_blob_id(data)}"'),
                                   ("Content-Type", "application/octet-stream")],
                    data, head_only)

    def serve_cdn(self, digest, head_only):
        data = self.server.cdn.get(digest)
        if data is None:
            return self.error(404, "NotFound", "no such object", head_only)
        self.answer(200, [("ETag", f'"cdn-{digest[:16]}"')], data, head_only)

    def do_GET(self):
        self.handle_any(False)

    def do_HEAD(self):
        self.handle_any(True)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up is part of the tests


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--root", required=True)
    p.add_argument("--tls-dir", required=True)
    p.add_argument("--cert-name", action="append")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--commit", default="a" * 40)
    p.add_argument("--token")
    p.add_argument("--gated", action="append", default=[])
    p.add_argument("--redirect", action="store_true")
    p.add_argument("--redirect-host", default="127.0.0.1")
    p.add_argument("--redirect-scheme", default="https")
    p.add_argument("--drop-after", type=int)
    p.add_argument("--stall-after", type=int)
    p.add_argument("--stall-seconds", type=float, default=60.0)
    p.add_argument("--log")
    opts = p.parse_args()

    make_certs(opts.tls_dir, opts.cert_name or ["localhost", "127.0.0.1"])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(opts.tls_dir, "server.crt"),
                            os.path.join(opts.tls_dir, "server.key"))

    Handler.opts = opts
    server = Server(("127.0.0.1", opts.port), Handler)
    server.cdn = {}
    server.socket = context.wrap_socket(server.socket, server_side=True)
    Handler.port = server.server_address[1]
    print(f"PORT {Handler.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A small package repository server for the benchmarks, on 127.0.0.1.

It speaks the package interface the tool's http backend uses, below
/artifactory/api/tpx:
  GET /{repo}/metadata/{package}?tag&platform[&n][&next_token]  releases, newest first
  GET /distribution/release/{repo}/{package}?platform&version   {"metadata": {...}}
  GET /{repo}/{package}?platform&version                        the pre-signed link record
  GET /health                                                   {"status": "ok"}
and serves the package files themselves at /dl/{repo}/{package}/{version}
(with sendfile, so the server is never the slow side of a comparison).

Usage: repo_server.py RELEASES.json
RELEASES.json is a list of {"repo", "package", "version", "file", "sha256"}
(the digest is given by the caller: the bench computes it once). The server
prints its port on the first line of standard output, then serves until killed.
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PREFIX = "/artifactory/api/tpx"


def load(path):
    with open(path, encoding="utf-8") as f:
        releases = json.load(f)
    for order, r in enumerate(releases):
        r["size"] = os.path.getsize(r["file"])
        r["created_at"] = 1700000000 + order
    return releases


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    releases = []
    port = 0

    def log_message(self, *args):  # quiet: the bench prints its own figures
        pass

    def send_json(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def not_found(self, what):
        self.send_json(404, {"message": "not found", "details": what})

    def find(self, repo, package, version):
        for r in self.releases:
            if r["repo"] == repo and r["package"] == package and r["version"] == version:
                return r
        return None

    def metadata(self, r, platform):
        return {
            "repo": r["repo"],
            "package_name": r["package"],
            "platform": platform,
            "version": r["version"],
            "decompressed_size_bytes": r["size"],
            "file_size_bytes": r["size"],
            "created_at": r["created_at"],
            "sha_checksum": r["sha256"],
        }

    def serve_file(self, rest):
        parts = rest.split("/")
        r = self.find(*parts) if len(parts) == 3 else None
        if r is None:
            return self.not_found("no file " + rest)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(r["size"]))
        self.end_headers()
        self.wfile.flush()
        with open(r["file"], "rb") as f:
            self.connection.sendfile(f)

    def do_GET(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        path = url.path
        if path.startswith("/dl/"):
            return self.serve_file(path[len("/dl/"):])
        if not path.startswith(PREFIX):
            return self.not_found("unknown path " + path)
        rest = path[len(PREFIX):]
        platform = query.get("platform", "")
        if rest == "/health":
            return self.send_json(200, {"status": "ok"})
        parts = rest.strip("/").split("/")
        if rest.startswith("/distribution/release/") and len(parts) == 4:
            r = self.find(parts[2], parts[3], query.get("version", ""))
            if r is None:
                return self.not_found("no release")
            return self.send_json(200, {"metadata": self.metadata(r, platform)})
        if len(parts) == 3 and parts[1] == "metadata":
            repo, package = parts[0], parts[2]
            found = [r for r in self.releases if r["repo"] == repo and r["package"] == package]
            if not found:
                return self.not_found("no package " + package)
            found.sort(key=lambda r: r["created_at"], reverse=True)
            n = max(1, int(query.get("n", "10")))
            offset = int(query.get("next_token", "off-0")[4:])
            doc = {"versions": [self.metadata(r, platform) for r in found[offset:offset + n]]}
            if offset + n < len(found):
                doc["next_token"] = "off-%d" % (offset + n)
            return self.send_json(200, doc)
        if len(parts) == 2:
            version = query.get("version", "")
            r = self.find(parts[0], parts[1], version)
            if r is None:
                return self.not_found("no release")
            link = "http://127.0.0.1:%d/dl/%s/%s/%s?X-Sig=c2lnbmF0dXJl&X-Expires=3600" % (
                self.port, r["repo"], r["package"], version)
            return self.send_json(200, {"qorb_link": link, "file_size_bytes": r["size"],
                                        "version": version})
        return self.not_found("unknown path " + rest)


def main():
    Handler.releases = load(sys.argv[1])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    Handler.port = server.server_address[1]
    print(Handler.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An HTTPS server that misbehaves in one named way, for the faults nginx
cannot be made to show.

    fault_server.py --root DIR --scenario NAME --cert PEM --key PEM
                    [--log FILE] [--status PATH=CODE ...] [--sent-log FILE]
                    [--ignore-stdin]

HTTP/1.1 over TLS on 127.0.0.1, serving the files of DIR with ETag,
Last-Modified, Range and If-Range as a static host does. The manifest and
its signature (every path that begins "/upd-manifest") are always served
as they are, but by the gzip scenarios; the scenario applies to every other
file:

  none           behaves normally.
  cut-once       The first GET of each file sends the headers of the whole
                 file and half its bytes, then closes the connection. Later
                 requests are served, a Range honoured when If-Range names
                 the file's entity tag (or is absent).
  changed-once   The first GET of each file sends half of an older version
                 of it (its bytes XOR 0x55, entity tag "old") and closes the
                 connection; from then on the file is the one on disk, with
                 another entity tag, so a Range with If-Range "old" gets the
                 whole file (200).
  oversize       Every file comes with 1000 bytes more than it has, the
                 Content-Length saying so.
  status         Each --status PATH=CODE answers CODE (with a short body)
                 for PATH; other files are served.
  redirect-http  Every file answers 302 with Location
                 http://127.0.0.1:<port><path>: a redirect to plain HTTP.
  literal        Paths are keys, as an object store takes them: one with a
                 "." or ".." segment (after percent-decoding) names no file
                 (404), for the manifest too.
  no-ranges      As cut-once, but later requests get the whole file (200)
                 whatever their Range asks: a server that cannot resume.
  wrong-start    As cut-once, but a later Range gets 206 with the bytes from
                 1000 before the start asked for (its Content-Range saying so).
  wrong-body     As cut-once, but a later Range gets 206 with the Content-Range
                 and length asked for and the bytes from the file's start; a
                 request without Range gets the file.
  slow           Every file is served as by none, its body sent at about
                 1 MB/s, so that a test can act while a big one is on its
                 way; with --sent-log FILE each response appends the number
                 of body bytes it sent to FILE, one a line, as it ends.
  stall          Every file larger than 64 KiB gets the headers of what was
                 asked for (Range honoured) and its first 64 KiB, then
                 nothing more on a connection held open until the client
                 closes it (300 s at most).

  gzip-manifest  Each manifest (upd-manifest*.txt, not its signature) comes
                 gzip-compressed ("Content-Encoding: gzip") to a request
                 whose Accept-Encoding names gzip; other files as by none.
  gzip-corrupt   As gzip-manifest, one byte in the middle of the compressed
                 body changed.
  gzip-cut       As gzip-manifest, the compressed body without its last
                 half (Content-Length saying so).

--log FILE gets one line per request, the fields separated by tabs, written
before the response's body goes out:

    method  path  range  if_range  status

(an absent header is "-"). Prints "PORT <n>" once it accepts connections
and stops on end of file on stdin or SIGTERM (see httpcommon.py).
"""

import argparse
import email.utils
import gzip
import http.server
import os
import select
import ssl
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import httpcommon  # noqa: E402

SCENARIOS = ("none", "cut-once", "changed-once", "oversize", "status", "redirect-http", "literal", "stall",
             "no-ranges", "wrong-start", "wrong-body", "slow", "gzip-manifest", "gzip-corrupt", "gzip-cut")
GZIP_SCENARIOS = ("gzip-manifest", "gzip-corrupt", "gzip-cut")
CUT_FIRST = ("cut-once", "changed-once", "no-ranges", "wrong-start", "wrong-body")
OVERSIZE_EXTRA = 1000
STALL_AFTER = 64 * 1024
STALL_LONGEST_S = 300
SLOW_BYTES_PER_SECOND = 1 << 20
SLOW_BLOCK = 64 * 1024


class State:
    def __init__(self, args):
        self.root = os.path.realpath(args.root)
        self.scenario = args.scenario
        self.statuses = {}
        for item in args.status or []:
            path, _, code = item.rpartition("=")
            self.statuses[path] = int(code)
        self.first_seen = set()
        self.lock = threading.Lock()
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.port = 0
        self.sent_log = args.sent_log

    def record(self, *fields):
        if self.log is None:
            return
        with self.lock:
            self.log.write("\t".join(f if f else "-" for f in fields) + "\n")

    def first_time(self, path):
        with self.lock:
            if path in self.first_seen:
                return False
            self.first_seen.add(path)
            return True


def encoded(scenario, content):
    """`content` gzip-compressed as `scenario` sends it."""
    body = bytearray(gzip.compress(content, mtime=0))
    if scenario == "gzip-corrupt":
        body[len(body) // 2] ^= 0x5A
    if scenario == "gzip-cut":
        body = body[:len(body) // 2]
    return bytes(body)


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self, status):
            state.record(self.command, self.path, self.headers.get("Range"),
                         self.headers.get("If-Range"), str(status))

        def answer(self, status, headers, body):
            self.record(status)
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command == "HEAD":
                return
            if state.scenario != "slow":
                self.wfile.write(body)
                return
            sent = 0
            try:
                while sent < len(body):
                    if sent > 0:
                        time.sleep(SLOW_BLOCK / SLOW_BYTES_PER_SECOND)
                    block = body[sent:sent + SLOW_BLOCK]
                    self.wfile.write(block)
                    sent += len(block)
            finally:
                if state.sent_log:
                    with state.lock, open(state.sent_log, "a") as f:
                        f.write("%d\n" % sent)

        def cut(self, status, headers, length, part):
            """Announces `length` bytes, sends `part` and drops the connection."""
            self.record(status)
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(length))
            self.end_headers()
            self.wfile.write(part)
            self.wfile.flush()
            self.close_connection = True

        def stall(self, status, headers, body):
            """Sends the headers of `body` and its first STALL_AFTER bytes, then holds on."""
            self.cut(status, headers, len(body), body[:STALL_AFTER])
            deadline = time.monotonic() + STALL_LONGEST_S
            while time.monotonic() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 1.0)
                if not readable:
                    continue
                try:
                    if not self.connection.recv(1024):
                        return
                except (OSError, ssl.SSLError):
                    return

        def do_HEAD(self):
            self.do_GET()

        def do_GET(self):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            if state.scenario == "literal" and any(s in (".", "..") for s in path.split("/")):
                return self.answer(404, [], b"no such key\n")
            local = os.path.realpath(os.path.join(state.root, path.lstrip("/")))
            if not local.startswith(state.root + os.sep) or not os.path.isfile(local):
                return self.answer(404, [], b"no such file\n")
            with open(local, "rb") as f:
                content = f.read()
            stat = os.stat(local)
            tag = '"%x-%x"' % (int(stat.st_mtime), len(content))
            modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
            plain = path.startswith("/upd-manifest")
            if state.scenario in GZIP_SCENARIOS and plain and path.endswith(".txt") and \
                    "gzip" in (self.headers.get("Accept-Encoding") or ""):
                return self.answer(200, [("ETag", tag), ("Content-Encoding", "gzip")],
                                   encoded(state.scenario, content))
            scenario = "none" if plain else state.scenario

            if scenario == "status" and path in state.statuses:
                status = state.statuses[path]
                # A 304 has no body.
                return self.answer(status, [], b"" if status == 304 else b"refused\n")
            if scenario == "redirect-http":
                location = "http://127.0.0.1:%d%s" % (state.port, self.path)
                return self.answer(302, [("Location", location)], b"moved\n")
            if scenario == "oversize":
                return self.answer(200, [("ETag", tag)], content + b"X" * OVERSIZE_EXTRA)
            if scenario in CUT_FIRST and state.first_time(path):
                if scenario == "changed-once":
                    older = bytes(b ^ 0x55 for b in content)
                    return self.cut(200, [("ETag", '"old"'), ("Last-Modified", modified)],
                                    len(older), older[:len(older) // 2])
                return self.cut(200, [("ETag", tag), ("Last-Modified", modified)],
                                len(content), content[:len(content) // 2])
            if scenario == "changed-once":
                tag = '"new-%x"' % len(content)

            headers = [("ETag", tag), ("Last-Modified", modified), ("Accept-Ranges", "bytes")]
            wanted = self.headers.get("Range")
            condition = self.headers.get("If-Range")
            if scenario == "no-ranges":
                wanted = None
            if wanted and wanted.startswith("bytes=") and condition in (None, tag, modified):
                start_text, _, end_text = wanted[len("bytes="):].partition("-")
                start = int(start_text)
                end = int(end_text) if end_text else len(content) - 1
                if start >= len(content):
                    return self.answer(416, [("Content-Range", "bytes */%d" % len(content))], b"")
                if scenario == "wrong-start":
                    start = max(0, start - 1000)
                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, len(content))))
                if scenario == "wrong-body":
                    return self.answer(206, headers, content[:end + 1 - start])
                if scenario == "stall" and len(content) > STALL_AFTER:
                    return self.stall(206, headers, content[start:end + 1])
                return self.answer(206, headers, content[start:end + 1])
            if scenario == "stall" and len(content) > STALL_AFTER:
                return self.stall(200, headers, content)
            return self.answer(200, headers, content)

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--scenario", required=True, choices=SCENARIOS)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log")
    parser.add_argument("--status", action="append")
    parser.add_argument("--sent-log")
    parser.add_argument("--ignore-stdin", action="store_true")
    args = parser.parse_args()
    state = State(args)
    server = http.server.ThreadingHTTPServer((httpcommon.LOOPBACK, 0), make_handler(state))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    state.port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    httpcommon.announce(state.port)
    httpcommon.wait_for_stop(args.ignore_stdin)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())

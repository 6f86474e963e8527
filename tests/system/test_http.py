"""The real program against the real nginx on loopback, headless: the scheme of bin/host.ini picks
the HTTP source at start-up, its further lines are mirrors, and plain http:// without a key is
refused. (Over plain HTTP: the program trusts only the system's CAs, and the tests' CA is none of
them; tests/posix/http_source_test.cpp covers HTTPS through the engine.)"""

import os
import socket
import subprocess
import sys
import unittest

import harness
from test_post_install import TEST_KEY_PROGRAM, published

HTTP_DIR = os.path.join(harness.SOURCE_DIR, "tests", "http")
NGINX = "/usr/sbin/nginx"


class Nginx:
    """tests/http/serve_nginx.py over plain HTTP; stopped by closing its stdin."""

    def __init__(self, root, work):
        self.log = os.path.join(work, "access.log")
        with open(os.path.join(work, "nginx.stderr"), "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-B", os.path.join(HTTP_DIR, "serve_nginx.py"), "--root", root, "--log",
                 self.log, "--work", os.path.join(work, "nginx")],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, start_new_session=True)
        line = harness.read_line(self.proc.stdout, 15)
        if not line or not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("nginx did not report its port: %r" % line)
        self.url = "http://127.0.0.1:%d/" % int(line.split()[1])

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=8)
        except subprocess.TimeoutExpired:
            harness.end_process(self.proc)
        self.proc.stdout.close()


def dead_url(test):
    """An http:// URL on 127.0.0.1 where nothing listens, for the whole test: the port stays bound
    to a socket that never listens, so connections are refused and no other server that the
    parallel tests start can take the port meanwhile."""
    s = socket.socket()
    test.addCleanup(s.close)
    s.bind(("127.0.0.1", 0))
    return "http://127.0.0.1:%d/" % s.getsockname()[1]


class HttpStartupTest(harness.SystemTest):

    def setUp(self):
        super().setUp()
        if not os.path.exists(NGINX):
            self.skipTest("nginx is not installed (scripts/install-deps installs it)")

    def serve(self, files):
        root = self.path("remote")
        os.makedirs(root)
        harness.write_tree(root, files)
        nginx = Nginx(root, self.tmp)
        self.addCleanup(nginx.stop)
        return nginx, root

    def run_headless(self, host_ini, program):
        running = self.start_program(host_ini, images=[], ready=False, program=program)
        self.assertEqual(running.wait_exit(60), 0)
        log = running.log()
        self.assertEqual(log[:4], harness.STARTUP_LINES, "\n".join(log))
        self.assertEqual(log[-1], "downloadThread: done", "\n".join(log))
        return running, log

    def test_host_ini_picks_http_and_its_mirrors(self):
        if not os.path.exists(TEST_KEY_PROGRAM):
            self.skipTest("no test-key build at %s" % TEST_KEY_PROGRAM)
        files = {"readme.txt": b"hello\n", "docs/a b.txt": b"spaces\n", "data/big.bin": os.urandom(200000)}
        nginx, root = self.serve(published(files))
        dead = dead_url(self)
        running, log = self.run_headless(dead + "\n" + nginx.url, TEST_KEY_PROGRAM)
        self.assertEqual(harness.mirror_differences(root, running.directory), [], "\n".join(log))
        moved = [line for line in log if "cannot be reached" in line]
        self.assertEqual(moved, ["httpSource: %s cannot be reached (Couldn't connect to server); going on with %s"
                                 % (dead, nginx.url)], "\n".join(log))
        self.assertIn("downloadThread: manifest version 1 verified", log)

    def test_plain_http_without_a_key_is_refused(self):
        nginx, _ = self.serve({"readme.txt": b"hello\n"})
        running, log = self.run_headless(nginx.url, None)
        refused = [line for line in log if line.startswith("downloadThread: manifest refused:")]
        self.assertEqual(len(refused), 1, "\n".join(log))
        self.assertIn("http://", refused[0])
        self.assertEqual(nginx.requests(), [])
        self.assertFalse(os.path.exists(os.path.join(running.directory, "readme.txt")))


if __name__ == "__main__":
    unittest.main()

"""upd.exe under Wine with no display against the real nginx on loopback: a signed release over
plain HTTP mirrored cold, then a run with nothing to do that asks for the manifest alone; a
release over HTTPS through Schannel; and a run through the proxy named by the user's Internet
settings in Wine's registry. Under Wine, libcurl offers no ALPN through Schannel (so HTTPS is
HTTP/1.1 here), and Wine's Schannel takes a certificate of an unknown CA (so a refused one can only
be shown on Linux, tests/posix/http_source_test.cpp)."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import wine_harness as wh
from harness import pseudo_random_bytes

HTTP_DIR = os.path.join(wh.SOURCE_DIR, "tests", "http")
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def tree():
    return {
        "readme.txt": b"upd test tree\r\n",
        "docs/deep/file.bin": pseudo_random_bytes(70000, 3),
        "with space/a file.txt": b"spaces\r\n",
    }


class Served:
    """One of the tests/http scripts on a free port; stopped by closing its stdin."""

    def __init__(self, script, args, work):
        self.log = os.path.join(work, "requests.log")
        with open(os.path.join(work, "stderr.log"), "wb") as err:
            self.proc = subprocess.Popen([sys.executable, "-B", os.path.join(HTTP_DIR, script), "--log", self.log]
                                         + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                         start_new_session=True)
        line = wh.harness.read_line(self.proc.stdout, 15)
        if not line or not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("%s did not report its port: %r" % (script, line))
        self.port = int(line.split()[1])

    def lines(self):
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
            wh.harness.end_process(self.proc)
        self.proc.stdout.close()


def registry_proxy(host_port):
    """The DefaultConnectionSettings value that names a fixed proxy, as Wine's WinHTTP reads it:
    a header (magic 0x46, a counter, flags with "use a proxy"), then the proxy and the bypass
    list, each a length and its bytes."""
    def dword(n):
        return n.to_bytes(4, "little")
    proxy = host_port.encode()
    return dword(0x46) + dword(1) + dword(2 | 1) + dword(len(proxy)) + proxy + dword(0) + dword(0) * 8


def set_registry_proxy(blob):
    command = ["reg", "add", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
               "/d", blob.hex(), "/f"]
    subprocess.run([wh.WINE_RUN, wh.BINARY_DIR] + command, env=wh.wine_env(), stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120, check=True)


def clear_registry_proxy():
    command = ["reg", "delete", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/f"]
    subprocess.run([wh.WINE_RUN, wh.BINARY_DIR] + command, env=wh.wine_env(), stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120)


MAKE_CERTS = os.path.join(wh.SOURCE_DIR, "tests", "ftp", "make_test_certs.py")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def make_certs(directory):
    """The tests' CA and a certificate for 127.0.0.1, and the system's CA bundle with that CA added."""
    subprocess.run([sys.executable, "-B", MAKE_CERTS, "--out", directory], check=True, capture_output=True,
                   timeout=60)
    bundle = os.path.join(directory, "bundle.crt")
    with open(bundle, "w") as out:
        for path in (SYSTEM_BUNDLE, os.path.join(directory, "ca.pem")):
            with open(path) as f:
                out.write(f.read().rstrip("\n") + "\n")
    return bundle


class WineHttpTest(wh.WineTest):

    uses_display = False

    def serve(self, files, tls=()):
        root = self.path("remote")
        os.makedirs(root)
        wh.harness.write_tree(root, files)
        nginx = Served("serve_nginx.py", ["--root", root, "--work", self.path("nginx")] + list(tls),
                       tempfile.mkdtemp(dir=self.tmp))
        self.addCleanup(nginx.stop)
        nginx.root = root
        return nginx

    def run_once(self, nginx, directory=None):
        program = self.start_program("http://127.0.0.1:%d/" % nginx.port, images=[], ready=False,
                                     program=wh.TEST_KEY_PROGRAM, directory=directory)
        self.assertEqual(program.wait_exit(120), 0)
        log = program.log()
        self.assertEqual(log[-1], "downloadThread: done", "\n".join(log))
        return program, log

    def test_a_signed_release_over_http_then_a_no_op(self):
        if not os.path.exists("/usr/sbin/nginx"):
            self.skipTest("nginx is not installed (scripts/install-deps installs it)")
        nginx = self.serve(wh.published(tree()))
        program, log = self.run_once(nginx)
        self.assertIn("downloadThread: manifest version 1 verified", log)
        self.assert_mirrored(nginx, program)
        before = len(nginx.lines())
        _, log = self.run_once(nginx, directory=program.directory)
        requests = nginx.lines()[before:]
        # The manifest alone, answered 304 with no body.
        self.assertEqual(len(requests), 1, "\n".join(requests))
        self.assertEqual(requests[0].split("\t")[:4], ["GET", "/upd-manifest.txt", "304", "0"])
        self.assertIn("downloadThread: manifest unchanged since the last update; version 1 verified again "
                      "from the copy kept here", log)

    def test_https_through_schannel(self):
        if not os.path.exists("/usr/sbin/nginx") or os.geteuid() != 0:
            self.skipTest("needs nginx (scripts/install-deps installs it) and root, for a mount namespace")
        certs = self.path("certs")
        bundle = make_certs(certs)
        nginx = self.serve(wh.published(tree()), ["--cert", os.path.join(certs, "server.pem"), "--key",
                                                  os.path.join(certs, "server.key")])
        directory = wh.layout_program(self.path("app-https"), "https://127.0.0.1:%d/" % nginx.port, [],
                                      wh.TEST_KEY_PROGRAM)
        # Wine's crypt32 takes the host's CA bundle for Windows' root store: in a mount namespace of
        # this run's own, that bundle holds the tests' CA too, as a Wine that checks would need.
        script = 'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE
        command = ["unshare", "-m", "sh", "-c", script, bundle, wh.WINE,
                   wh.windows_path(os.path.join(directory, "upd.exe"))]
        wh.end_wine()
        done = subprocess.run(command, env=wh.wine_env(), cwd=directory, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        wh.end_wine()
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        with open(os.path.join(directory, "debug.log"), encoding="utf-8", errors="replace") as f:
            log = f.read().splitlines()
        self.assertIn("downloadThread: manifest version 1 verified", log)
        self.assertEqual(log[-1], "downloadThread: done", "\n".join(log))
        self.assertEqual(wh.harness.mirror_differences(nginx.root, directory), [], "\n".join(log))

    def test_the_proxy_of_the_internet_settings(self):
        if not os.path.exists("/usr/sbin/nginx") or not os.path.exists("/usr/bin/tinyproxy"):
            self.skipTest("nginx or tinyproxy is not installed (scripts/install-deps installs them)")
        nginx = self.serve(wh.published(tree()))
        proxy = Served("serve_tinyproxy.py", ["--work", self.path("proxy")], tempfile.mkdtemp(dir=self.tmp))
        self.addCleanup(proxy.stop)
        set_registry_proxy(registry_proxy("127.0.0.1:%d" % proxy.port))
        self.addCleanup(clear_registry_proxy)
        wh.end_wine()
        program, log = self.run_once(nginx)
        self.assert_mirrored(nginx, program)
        asked = "GET http://127.0.0.1:%d/upd-manifest.txt" % nginx.port
        self.assertTrue(any(asked in line for line in proxy.lines()), "\n".join(proxy.lines()))


if __name__ == "__main__":
    unittest.main()

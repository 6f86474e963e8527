"""bin/ca.pem: a company's CA trusted besides the system's, against the real nginx with a
certificate from the tests' own CA, which the system does not trust."""

import os
import subprocess
import sys
import unittest

import harness
from test_post_install import published

HTTP_DIR = os.path.join(harness.SOURCE_DIR, "tests", "http")
NGINX = "/usr/sbin/nginx"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class PrivateCaTest(harness.SystemTest):

    def setUp(self):
        super().setUp()
        if not os.path.exists(NGINX):
            self.skipTest("nginx is not installed (scripts/install-deps installs it)")
        self.certs = self.path("certs")
        os.makedirs(self.certs)
        subprocess.run([harness.PYTHON, os.path.join(harness.FTP_DIR, "make_test_certs.py"), "--out", self.certs],
                       check=True, timeout=60)

    def serve_tls(self, files):
        root = self.path("remote")
        harness.write_tree(root, files)
        work = self.path("nginx")
        with open(self.path("nginx.stderr"), "wb") as err:
            proc = subprocess.Popen(
                [sys.executable, "-B", os.path.join(HTTP_DIR, "serve_nginx.py"), "--root", root,
                 "--log", self.path("access.log"), "--work", work,
                 "--cert", os.path.join(self.certs, "server.pem"), "--key", os.path.join(self.certs, "server.key")],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, start_new_session=True)
        self.addCleanup(self.stop, proc)
        line = harness.read_line(proc.stdout, 15)
        if not line or not line.startswith("PORT "):
            raise RuntimeError("nginx did not report its port: %r" % line)
        return root, "https://127.0.0.1:%d/" % int(line.split()[1])

    @staticmethod
    def stop(proc):
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait(timeout=8)
        except subprocess.TimeoutExpired:
            harness.end_process(proc)
        proc.stdout.close()

    def test_a_company_ca_in_bin_ca_pem(self):
        root, url = self.serve_tls(published({"readme.txt": b"hello\n", "docs/guide.txt": b"a guide\n"}))
        test_ca = read(os.path.join(self.certs, "ca.pem"))
        unrelated = read(os.path.join(self.certs, "self-signed.pem"))
        cases = [
            # why, bin/ca.pem (None: none), status, what stderr or the log holds, mirrored
            ("without it the test CA is not trusted", None, 1,
             "TLS: the server's certificate was refused", False),
            ("the test CA", test_ca, 0, "loadConfig: trusting the CAs of bin/ca.pem besides the system's", True),
            ("the test CA after another certificate", unrelated + test_ca, 0, "upd: up to date", True),
            ("another certificate alone", unrelated, 1, "TLS: the server's certificate was refused", False),
            ("no certificate at all", b"not a certificate\n", 2, "bin/ca.pem holds no certificate", False),
        ]
        for number, (why, ca, status, text, mirrored) in enumerate(cases):
            with self.subTest(why):
                directory = harness.layout_program(self.path("app-%d" % number), url, [])
                if ca is not None:
                    with open(os.path.join(directory, "bin", "ca.pem"), "wb") as f:
                        f.write(ca)
                result = subprocess.run([os.path.join(directory, "upd"), "--no-window"], cwd=directory,
                                        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                        start_new_session=True)
                stderr = result.stderr.decode("utf-8", "replace")
                self.assertEqual(result.returncode, status, stderr)
                log = ""
                if os.path.exists(os.path.join(directory, "debug.log")):
                    log = read(os.path.join(directory, "debug.log")).decode("utf-8", "replace")
                self.assertIn(text, stderr + log)
                # The manifest is the program's own business, not a file of the tree it mirrors.
                differences = [rel for rel in harness.mirror_differences(root, directory)
                               if not rel.startswith("upd-manifest.txt")]
                self.assertEqual(differences == [], mirrored, differences)


if __name__ == "__main__":
    unittest.main()

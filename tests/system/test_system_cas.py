"""The system's CAs as the program reads them: where libcurl's CA directory holds its certificates
under OpenSSL's hash names (as update-ca-certificates makes it on Debian), a handshake looks the
issuer up there and the bundle beside it is not parsed at all; a directory without such names
leaves the bundle in use. Each run is the real program in a mount namespace of its own, whose
/etc/ssl/certs is a directory the test lays out, against the real nginx over HTTPS and the real
vsftpd over ftpes://, both with a certificate from the tests' own CA."""

import os
import subprocess
import unittest

import harness
from test_post_install import published
from test_private_ca import NGINX, PrivateCaTest

SYSTEM_DIRECTORY = "/etc/ssl/certs"
BUNDLE = "ca-certificates.crt"
REFUSED = "TLS: the server's certificate was refused"
VSFTPD = "/usr/sbin/vsftpd"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def subject_hash(pem_path):
    out = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", pem_path], check=True,
                         capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


class SystemCasTest(harness.SystemTest):

    serve_tls = PrivateCaTest.serve_tls
    stop = staticmethod(PrivateCaTest.stop)

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("a mount namespace of its own needs root")
        if not os.path.exists(NGINX):
            self.skipTest("nginx is not installed (scripts/install-deps installs it)")
        self.certs = self.path("certs")
        os.makedirs(self.certs)
        subprocess.run([harness.PYTHON, os.path.join(harness.FTP_DIR, "make_test_certs.py"), "--out", self.certs],
                       check=True, timeout=60)
        self.test_ca = os.path.join(self.certs, "ca.pem")
        self.unrelated = os.path.join(self.certs, "self-signed.pem")
        self.layouts = 0

    def certificate_directory(self, bundle, linked):
        """A stand-in for /etc/ssl/certs: BUNDLE holding the certificates of `bundle` (paths), and
        each certificate of `linked` as a file of its own, with a link under its hash name when
        the test's name for it is not prefixed by "unlinked:"."""
        self.layouts += 1
        directory = self.path("certs-%d" % self.layouts)
        os.makedirs(directory)
        with open(os.path.join(directory, BUNDLE), "wb") as f:
            for path in bundle:
                f.write(read(path))
        for number, entry in enumerate(linked):
            unlinked = entry.startswith("unlinked:")
            path = entry[len("unlinked:"):] if unlinked else entry
            name = "cert-%d.pem" % number
            with open(os.path.join(directory, name), "wb") as f:
                f.write(read(path))
            if not unlinked:
                os.symlink(name, os.path.join(directory, subject_hash(path) + ".0"))
        return directory

    def run_program(self, url, directory, added=None):
        """The program's --no-window run with `directory` as the system's CA directory and `added`
        (a path) as bin/ca.pem: (exit status, stderr and the log)."""
        app = harness.layout_program(self.path("app-%d" % self.layouts), url, [])
        if added is not None:
            with open(os.path.join(app, "bin", "ca.pem"), "wb") as f:
                f.write(read(added))
        script = 'mount --bind "$0" %s && exec "$@"' % SYSTEM_DIRECTORY
        result = subprocess.run(["unshare", "-m", "sh", "-c", script, directory, os.path.join(app, "upd"),
                                 "--no-window"], cwd=app, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60, start_new_session=True)
        text = result.stderr.decode("utf-8", "replace")
        log = os.path.join(app, "debug.log")
        if os.path.exists(log):
            text += read(log).decode("utf-8", "replace")
        return result.returncode, text, app

    def cases(self):
        ca, other = self.test_ca, self.unrelated
        return [
            # why, the bundle's certificates, the directory's, bin/ca.pem, trusted
            ("the server's CA linked by its hash, not in the bundle", [other], [other, ca], None, True),
            # The hashed directory holds every CA of the bundle where the system keeps both, so the
            # bundle is not read: a CA in it alone is not looked at.
            ("a hashed directory without the server's CA, the CA in the bundle", [ca], [other], None, False),
            ("a directory without hash names: the bundle counts", [ca], ["unlinked:" + ca], None, True),
            ("the server's CA nowhere", [other], [other, "unlinked:" + ca], None, False),
            ("bin/ca.pem beside a hashed directory without the CA", [other], [other], ca, True),
            ("bin/ca.pem with another CA beside a hashed directory", [other], [other], other, False),
        ]

    def check_cases(self, root, url):
        for why, bundle, linked, added, trusted in self.cases():
            with self.subTest(why):
                status, text, app = self.run_program(url, self.certificate_directory(bundle, linked), added)
                differences = [rel for rel in harness.mirror_differences(root, app)
                               if not rel.startswith("upd-manifest.txt")]
                if trusted:
                    self.assertEqual(status, 0, text)
                    self.assertEqual(differences, [], text)
                else:
                    self.assertEqual(status, 1, text)
                    self.assertIn(REFUSED, text)
                    self.assertNotEqual(differences, [], "files arrived from a server that was refused")

    def test_https(self):
        root, url = self.serve_tls(published({"readme.txt": b"hello\n", "docs/guide.txt": b"a guide\n"}))
        self.check_cases(root, url)

    def test_ftp_over_tls(self):
        if not os.path.exists(VSFTPD):
            self.skipTest("vsftpd is not installed (scripts/install-deps installs it)")
        server = self.start_ftp({"readme.txt": b"hello\n", "docs/guide.txt": b"a guide\n"}, "serve_vsftpd.py",
                                ["--tls", "explicit", "--cert", os.path.join(self.certs, "server.pem"),
                                 "--key", os.path.join(self.certs, "server.key")])
        self.check_cases(server.root, "ftpes://127.0.0.1:%d/" % server.port)


if __name__ == "__main__":
    unittest.main()

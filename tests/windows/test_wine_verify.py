"""upd.exe --verify and --repair under Wine: a release with names in UTF-8 published by the
Windows tool, installed from pyftpdlib on loopback by the build with the test key; its DLLs and
upd.exe are not extra, a deleted and a changed file are found and fetched again, an extra file in a
directory of its own is listed and left."""

import os
import subprocess
import unittest

import wine_harness as wh

RELEASE = {
    "readme.txt": b"release notes\r\n",
    "data/levels.pak": b"\x05" * 70000,
    "lang/fran\u00e7ais/cha\u00eenes.txt": b"bonjour\r\n",
}


class WineVerifyTest(wh.WineTest):

    uses_display = False

    def run_upd(self, directory, *options):
        done = subprocess.run([wh.WINE, wh.windows_path(os.path.join(directory, "upd.exe")), *options],
                              cwd=directory, env=wh.wine_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), \
            done.stderr.decode("utf-8", "replace")

    def test_verify_and_repair(self):
        server = self.start_ftp(wh.published(RELEASE))
        directory = wh.layout_program(self.path("app"), server.url(), images=(), program=wh.TEST_KEY_PROGRAM)
        french = os.path.join(directory, "lang", "fran\u00e7ais", "cha\u00eenes.txt")

        def damage():
            os.remove(french)
            with open(os.path.join(directory, "data", "levels.pak"), "r+b") as f:
                f.write(b"\x06")
            os.makedirs(os.path.join(directory, "saves"))
            with open(os.path.join(directory, "saves", "slot\u00e9.sav"), "wb") as f:
                f.write(b"mine")

        steps = [
            # why, what is done first, options, exit status, the lines stdout must hold
            ("installed", None, ["--no-window"], 0, []),
            ("a clean tree, the DLLs and upd.exe no extra files", None, ["--verify"], 0,
             ["upd: release 1: 3 files, 70024 bytes checked: the tree is the release"]),
            ("changed, missing and extra", damage, ["--verify"], 1,
             ["upd: changed: data/levels.pak: not the content the release signed",
              "upd: missing: lang/fran\u00e7ais/cha\u00eenes.txt",
              "upd: extra: saves/slot\u00e9.sav: not in release 1; left as it is"]),
            ("repaired", None, ["--repair"], 0, ["upd: repaired: 2 files fetched again"]),
            ("the release again, the extra file still there", None, ["--verify"], 0,
             ["upd: extra: saves/slot\u00e9.sav: not in release 1; left as it is"]),
        ]
        for why, before, options, status, lines in steps:
            with self.subTest(why):
                if before is not None:
                    before()
                code, out, err = self.run_upd(directory, *options)
                self.assertEqual(code, status, out + err)
                for line in lines:
                    self.assertIn(line, out.splitlines(), out + err)
                if options == ["--verify"] and status == 0:
                    self.assertEqual([l for l in out.splitlines() if l.startswith(("upd: changed", "upd: missing"))], [])
                    self.assertEqual([l for l in out.splitlines() if "dll" in l.lower() or "upd.exe" in l], [], out)
        with open(french, "rb") as f:
            self.assertEqual(f.read(), b"bonjour\r\n")


if __name__ == "__main__":
    unittest.main()

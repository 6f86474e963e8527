"""upd.exe's command line under Wine: the exit statuses of --no-window and --check against
pyftpdlib on loopback, an unknown option, and --version, as scripts and installers on Windows see
them."""

import os
import subprocess
import unittest

import wine_harness as wh

RELEASE = {"readme.txt": b"release notes\r\n", "data/levels.pak": b"\x05" * 70000}


class WineCommandLineTest(wh.WineTest):

    uses_display = False

    def run_upd(self, directory, *options):
        """upd.exe with `options` in `directory`; its exit status and what it printed."""
        done = subprocess.run([wh.WINE, wh.windows_path(os.path.join(directory, "upd.exe")), *options],
                              cwd=directory, env=wh.wine_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        printed = (done.stdout + done.stderr).decode("utf-8", "replace")
        try:
            with open(os.path.join(directory, "debug.log"), encoding="utf-8", errors="replace") as f:
                printed += "\ndebug.log:\n" + f.read()
        except FileNotFoundError:
            printed += "\nno debug.log"
        return done.returncode, printed

    def release_files(self, directory):
        found = {}
        for dirpath, _, names in os.walk(directory):
            for name in names:
                path = os.path.relpath(os.path.join(dirpath, name), directory).replace(os.sep, "/")
                if path in RELEASE:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        found[path] = f.read()
        return found

    def test_exit_statuses_say_what_happened(self):
        server = self.start_ftp(RELEASE)
        directory = wh.layout_program(self.path("app"), server.url())
        dead = wh.layout_program(self.path("dead"), "ftp://127.0.0.1:9/pub/")
        steps = [
            # why, directory, options, exit status, the release files afterwards
            ("an unknown option", directory, ["--frobnicate"], 2, {}),
            ("a check before the update: one is waiting, nothing written", directory, ["--check"], 100, {}),
            ("the update without a window", directory, ["--no-window"], 0, RELEASE),
            ("a check after it: up to date", directory, ["--check"], 0, RELEASE),
            ("an update whose host cannot be reached", dead, ["--no-window"], 1, {}),
        ]
        for why, where, options, status, files in steps:
            with self.subTest(why):
                code, printed = self.run_upd(where, *options)
                self.assertEqual(code, status, printed)
                self.assertEqual(self.release_files(where), files)
        with open(os.path.join(directory, "debug.log"), encoding="utf-8", errors="replace") as f:
            self.assertIn("checkForUpdate: 0 files to fetch, 0 bytes", f.read())

    def test_version_answers_without_a_program_directory_to_write(self):
        directory = wh.layout_program(self.path("app"))
        code, _ = self.run_upd(directory, "--version")
        self.assertEqual(code, 0)
        self.assertFalse(os.path.exists(os.path.join(directory, "debug.log")))


if __name__ == "__main__":
    unittest.main()

"""The post-install script under Wine: brought in by an update with its signature and run at Exit
by cmd.exe only when it is authentic; the private copy that cmd.exe reads is gone afterwards."""

import os
import unittest

import wine_harness as wh
from harness import EXIT, UPDATE

from wine_harness import SCRIPT, TEST_KEY_PROGRAM


class WinePostInstallTest(wh.WineTest):

    def signed(self, script):
        path = self.path("postinstall.bat")
        with open(path, "wb") as f:
            f.write(script)
        return wh.sign(path)

    def update_then_exit(self, files, program):
        server = self.start_ftp(files)
        running = self.start_program(server.url(), program=program)
        running.click(UPDATE)
        running.wait_run_end(60)
        running.click(EXIT)
        self.assertEqual(running.wait_exit(20), 0)
        return running

    def marker(self, program):
        return os.path.join(program.directory, "postinstall.log")

    def new_copies(self):
        """Copies of the script made since the test began (an earlier run's do not count)."""
        return sorted(set(wh.temp_script_copies()) - self.earlier_copies)

    def setUp(self):
        super().setUp()
        self.earlier_copies = set(wh.temp_script_copies())

    def test_authentic_script_runs_through_cmd_and_its_copy_goes(self):
        program = self.update_then_exit({"postinstall.bat": SCRIPT,
                                         "postinstall.bat.minisig": self.signed(SCRIPT)},
                                        TEST_KEY_PROGRAM)
        wh.wait_for(lambda: os.path.exists(self.marker(program)) or None, 30,
                    what="the script's marker file")
        with open(self.marker(program), "rb") as f:
            self.assertEqual(f.read(), b"installed\r\n")
        self.assertIn("runPostInstall: launched postinstall.bat", program.log())
        self.assertEqual(program.log()[-2:], wh.SHUTDOWN_LINES)
        wh.wait_for(lambda: self.new_copies() == [] or None, 30,
                    what="the private copy of the script to go")

    def test_scripts_that_are_not_authentic_never_run(self):
        tampered = SCRIPT.replace(b"installed", b"INSTALLED")
        cases = [
            # why, script, its signature, the build, the reason in the log
            ("changed after signing", tampered, self.signed(SCRIPT), TEST_KEY_PROGRAM, "bad signature"),
            ("no signature", SCRIPT, None, TEST_KEY_PROGRAM, "no signature"),
            ("a build without a publisher key", SCRIPT, self.signed(SCRIPT), "upd.exe",
             "no publisher key configured"),
        ]
        for why, script, signature, build, reason in cases:
            with self.subTest(why):
                files = {"postinstall.bat": script}
                if signature is not None:
                    files["postinstall.bat.minisig"] = signature
                program = self.update_then_exit(files, build)
                # Give a wrongly launched script the time it would need to leave its marker.
                wh.settle(2.0)
                self.assertFalse(os.path.exists(self.marker(program)), why)
                self.assertIn("runPostInstall: not launched: " + reason, program.log())
                self.assertEqual(self.new_copies(), [])


if __name__ == "__main__":
    unittest.main()

"""The post-install script at exit: the real program, built with the test-only publisher key,
brings in postinstall.bat and its signature through an update and runs it only if it is
authentic."""

import os
import shutil
import time
import unittest

import harness
from harness import EXIT, UPDATE

FIXTURES = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "minisign")
TEST_KEY_PROGRAM = os.path.join(harness.BINARY_DIR, "tests", "upd_testkey")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class PostInstallTest(harness.SystemTest):

    def run_update_then_exit(self, script, signature, program_file=TEST_KEY_PROGRAM):
        files = {"postinstall.bat": script, "readme.txt": b"release notes\n"}
        if signature is not None:
            files["postinstall.bat.minisig"] = signature
        server = self.start_ftp(files)
        program = self.start_program(server.url(), ready=False)
        program.stop()
        shutil.copy2(program_file, os.path.join(program.directory, "upd"))
        program.start()
        program.wait_ready()
        program.click(UPDATE)
        program.wait_caption(lambda c: c == "All files updated", 30)
        started = time.monotonic()
        program.click(EXIT)
        status = program.wait_exit(10)
        took = time.monotonic() - started
        return program, status, took

    def marker(self, program):
        return os.path.join(program.directory, "postinstall.log")

    def test_authentic_script_runs_and_the_program_ends_at_once(self):
        harness.require_file(TEST_KEY_PROGRAM)
        program, status, took = self.run_update_then_exit(
            fixture("postinstall.bat"), fixture("postinstall.bat.minisig"))
        self.assertEqual(status, 0)
        self.assertLess(took, 5, "the program waits for nothing once Exit is pressed")
        harness.wait_for(lambda: os.path.exists(self.marker(program)) or None, 10,
                         what="the script's marker file")
        with open(self.marker(program)) as f:
            self.assertEqual(f.read(), "installed\n")
        log = program.log()
        self.assertIn("runPostInstall: launched postinstall.bat", log)
        self.assert_ends_with(log, ["curl closed", "SDL closed"])

    def test_scripts_that_are_not_authentic_never_run(self):
        harness.require_file(TEST_KEY_PROGRAM)
        script = fixture("postinstall.bat")
        tampered = script.replace(b"installed", b"INSTALLED")
        cases = [
            # why, script, signature, program, expected reason in the log
            ("a script changed after signing", tampered, fixture("postinstall.bat.minisig"),
             TEST_KEY_PROGRAM, "bad signature"),
            ("signed by a key the program does not know", script,
             fixture("postinstall.bat.other-key.minisig"), TEST_KEY_PROGRAM, "unknown key"),
            ("no signature at all", script, None, TEST_KEY_PROGRAM, "no signature"),
            ("a build without a publisher key trusts nothing", script,
             fixture("postinstall.bat.minisig"), os.path.join(harness.BINARY_DIR, "upd"),
             "no publisher key configured"),
        ]
        for why, script_bytes, signature, program_file, reason in cases:
            with self.subTest(why):
                program, status, _ = self.run_update_then_exit(script_bytes, signature, program_file)
                self.assertEqual(status, 0)
                # Give a wrongly launched script the time it would need to leave its marker.
                time.sleep(0.5)
                self.assertFalse(os.path.exists(self.marker(program)), why)
                self.assertIn("runPostInstall: not launched: " + reason, program.log())
                shutil.rmtree(os.path.join(self.tmp, "remote"))


if __name__ == "__main__":
    unittest.main()

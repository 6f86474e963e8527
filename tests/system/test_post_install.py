"""The post-install script at exit: the real program, built with the test-only publisher key,
brings in postinstall.bat through an update under a signed manifest and runs it only if the
manifest of that update holds it with its hash."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import EXIT, UPDATE

FIXTURES = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "minisign")
TEST_KEY_PROGRAM = os.path.join(harness.BINARY_DIR, "tests", "upd_testkey")
MANIFEST_TOOL = os.path.join(harness.BINARY_DIR, "upd-manifest")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def published(files, key="test", tool_args=()):
    """The files with upd-manifest.txt and its signature added, as a publisher makes them: the real
    upd-manifest tool (with tool_args), then minisign with tests/fixtures/minisign/<key>.key."""
    with tempfile.TemporaryDirectory() as release:
        harness.write_tree(release, files)
        subprocess.run([MANIFEST_TOOL, "--version", "1"] + list(tool_args) + [release], check=True,
                       capture_output=True, timeout=60)
        manifest = os.path.join(release, "upd-manifest.txt")
        subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURES, key + ".key"), "-m", manifest],
                       check=True, capture_output=True, timeout=60)
        out = dict(files)
        for name in ("upd-manifest.txt", "upd-manifest.txt.minisig"):
            with open(os.path.join(release, name), "rb") as f:
                out[name] = f.read()
        return out


class PostInstallTest(harness.SystemTest):

    def setUp(self):
        super().setUp()
        if not os.path.exists(TEST_KEY_PROGRAM):
            self.skipTest("no test-key build at %s" % TEST_KEY_PROGRAM)

    def run_update_then_exit(self, files, program_file=TEST_KEY_PROGRAM, before_exit=None):
        server = self.start_ftp(files)
        program = self.start_program(server.url(), program=program_file)
        program.click(UPDATE)
        caption = program.wait_caption(lambda c: c in harness.RUN_END_CAPTIONS, 30)
        if before_exit is not None:
            before_exit(program)
        started = time.monotonic()
        program.click(EXIT)
        status = program.wait_exit(10)
        took = time.monotonic() - started
        return program, status, took, caption

    def marker(self, program):
        return os.path.join(program.directory, "postinstall.log")

    def release(self, script=None):
        return {"postinstall.bat": script or fixture("postinstall.bat"), "readme.txt": b"release notes\n"}

    def test_authentic_script_runs_and_the_program_ends_at_once(self):
        program, status, took, caption = self.run_update_then_exit(published(self.release()))
        self.assertEqual(caption, "All files updated")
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
        script = fixture("postinstall.bat")
        tampered_on_server = published(self.release())
        tampered_on_server["postinstall.bat"] = script.replace(b"installed", b"INSTALLED")
        detached_only = self.release()
        detached_only["postinstall.bat.minisig"] = fixture("postinstall.bat.minisig")

        def tamper_locally(program):
            path = os.path.join(program.directory, "postinstall.bat")
            with open(path, "ab") as f:
                f.write(b"echo added here > added.txt\n")

        cases = [
            # why, remote tree, program, what to do before Exit, closing caption, a log line
            ("a script changed on the server after signing", tampered_on_server, TEST_KEY_PROGRAM,
             None, "Update incomplete - see debug.log",
             "downloadFile: postinstall.bat: not what the manifest signed; local file left as it was"),
            ("a manifest signed by a key the program does not know",
             published(self.release(), key="other"), TEST_KEY_PROGRAM, None,
             "Update incomplete - see debug.log",
             "downloadThread: manifest refused: unknown key: signature key id in upd-manifest.txt.minisig is "
             "2390D59D9FC471B5, but the key id of the trusted key is CF5898821085DA5A"),
            # The detached signature of old is no way in: without a manifest nothing is written.
            ("only a detached signature of the script", detached_only, TEST_KEY_PROGRAM, None,
             "Update incomplete - see debug.log",
             "downloadThread: manifest refused: upd-manifest.txt could not be fetched"),
            ("a script changed in the program directory after the update",
             published(self.release()), TEST_KEY_PROGRAM, tamper_locally, "All files updated",
             "runPostInstall: not launched: postinstall.bat is not what the manifest signed"),
            ("a build without a publisher key trusts nothing", published(self.release()),
             os.path.join(harness.BINARY_DIR, "upd"), None, "All files updated",
             "runPostInstall: not launched: no publisher key configured"),
        ]
        for why, files, program_file, before_exit, closing, line in cases:
            with self.subTest(why):
                program, status, _, caption = self.run_update_then_exit(files, program_file,
                                                                        before_exit)
                self.assertEqual(status, 0)
                self.assertEqual(caption, closing)
                # Give a wrongly launched script the time it would need to leave its marker.
                time.sleep(0.5)
                self.assertFalse(os.path.exists(self.marker(program)), why)
                self.assertFalse(os.path.exists(os.path.join(program.directory, "added.txt")), why)
                log = program.log()
                self.assertIn(line, log)
                self.assertNotIn("runPostInstall: launched postinstall.bat", log)
                shutil.rmtree(os.path.join(self.tmp, "remote"))


if __name__ == "__main__":
    unittest.main()

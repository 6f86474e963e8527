"""The post-install script under Wine: brought in by an update under a signed manifest and run at
Exit by cmd.exe only when the manifest of that update holds it with its hash; the private copy
that cmd.exe reads is gone afterwards."""

import os
import unittest

import wine_harness as wh
from harness import EXIT, RUN_END_CAPTIONS, UPDATE

from wine_harness import SCRIPT, TEST_KEY_PROGRAM


class WinePostInstallTest(wh.WineTest):

    def update_then_exit(self, files, program, before_exit=None):
        """Runs an update, then Exit; the program and the caption that ended the update."""
        server = self.start_ftp(files)
        running = self.start_program(server.url(), program=program)
        running.click(UPDATE)
        caption = running.wait_caption(lambda c: c in RUN_END_CAPTIONS, 60)
        if before_exit is not None:
            before_exit(running)
        running.click(EXIT)
        self.assertEqual(running.wait_exit(20), 0)
        return running, caption

    def marker(self, program):
        return os.path.join(program.directory, "postinstall.log")

    def new_copies(self):
        """Copies of the script made since the test began (an earlier run's do not count)."""
        return sorted(set(wh.temp_script_copies()) - self.earlier_copies)

    def setUp(self):
        super().setUp()
        self.earlier_copies = set(wh.temp_script_copies())

    def test_authentic_script_runs_through_cmd_and_its_copy_goes(self):
        program, caption = self.update_then_exit(wh.published({"postinstall.bat": SCRIPT}),
                                                 TEST_KEY_PROGRAM)
        self.assertEqual(caption, "All files updated", "\n".join(program.log()))
        wh.wait_for(lambda: os.path.exists(self.marker(program)) or None, 30,
                    what="the script's marker file")
        with open(self.marker(program), "rb") as f:
            self.assertEqual(f.read(), b"installed\r\n")
        self.assertIn("runPostInstall: launched postinstall.bat", program.log())
        self.assertEqual(program.log()[-2:], wh.SHUTDOWN_LINES)
        wh.wait_for(lambda: self.new_copies() == [] or None, 30,
                    what="the private copy of the script to go")

    def test_the_script_runs_in_a_program_directory_outside_ascii(self):
        # cmd.exe is handed the directory and the private copy's path through the wide calls.
        server = self.start_ftp(wh.published({"postinstall.bat": SCRIPT}))
        directory = wh.layout_program(self.path("\u043f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430 \u00e9"),
                                      server.url(), program=TEST_KEY_PROGRAM)
        program = self.start_program(directory=directory)
        program.click(UPDATE)
        self.assertEqual(program.wait_caption(lambda c: c in RUN_END_CAPTIONS, 60), "All files updated",
                         "\n".join(program.log()))
        program.click(EXIT)
        self.assertEqual(program.wait_exit(20), 0)
        wh.wait_for(lambda: os.path.exists(self.marker(program)) or None, 30,
                    what="the script's marker file in the program directory")
        with open(self.marker(program), "rb") as f:
            self.assertEqual(f.read(), b"installed\r\n")
        wh.wait_for(lambda: self.new_copies() == [] or None, 30,
                    what="the private copy of the script to go")

    def test_scripts_that_are_not_authentic_never_run(self):
        tampered_on_server = wh.published({"postinstall.bat": SCRIPT})
        tampered_on_server["postinstall.bat"] = SCRIPT.replace(b"installed", b"INSTALLED")
        script_path = self.path("postinstall.bat")
        with open(script_path, "wb") as f:
            f.write(SCRIPT)
        detached_only = {"postinstall.bat": SCRIPT, "postinstall.bat.minisig": wh.sign(script_path)}

        def tamper_locally(program):
            with open(os.path.join(program.directory, "postinstall.bat"), "ab") as f:
                f.write(b"echo added here> added.txt\r\n")

        cases = [
            # why, remote tree, the build, what to do before Exit, closing caption, a log line
            ("a script changed on the server after signing", tampered_on_server, TEST_KEY_PROGRAM,
             None, "Update incomplete - see debug.log",
             "downloadFile: postinstall.bat: not what the manifest signed; local file left as it was"),
            # The detached signature of old is no way in: without a manifest nothing is written.
            ("only a detached signature of the script", detached_only, TEST_KEY_PROGRAM, None,
             "Update incomplete - see debug.log",
             "downloadThread: manifest refused: upd-manifest.txt could not be fetched"),
            ("a script changed in the program directory after the update",
             wh.published({"postinstall.bat": SCRIPT}), TEST_KEY_PROGRAM, tamper_locally,
             "All files updated",
             "runPostInstall: not launched: postinstall.bat is not what the manifest signed"),
            ("a build without a publisher key trusts nothing", wh.published({"postinstall.bat": SCRIPT}),
             "upd.exe", None, "All files updated",
             "runPostInstall: not launched: no publisher key configured"),
        ]
        for why, files, build, before_exit, closing, line in cases:
            with self.subTest(why):
                program, caption = self.update_then_exit(files, build, before_exit)
                self.assertEqual(caption, closing, "\n".join(program.log()))
                # Give a wrongly launched script the time it would need to leave its marker.
                wh.settle(2.0)
                self.assertFalse(os.path.exists(self.marker(program)), why)
                self.assertFalse(os.path.exists(os.path.join(program.directory, "added.txt")), why)
                log = program.log()
                self.assertIn(line, log)
                self.assertNotIn("runPostInstall: launched postinstall.bat", log)
                self.assertEqual(self.new_copies(), [])


if __name__ == "__main__":
    unittest.main()

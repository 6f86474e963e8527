"""An update that carries a new upd.exe and a new SDL.dll, which are in use while it runs: it ends
"All files updated", and the next start runs the new program and clears away the old files."""

import os
import unittest

import wine_harness as wh
from harness import EXIT, UPDATE


def read(path):
    with open(path, "rb") as f:
        return f.read()


class WineSelfUpdateTest(wh.WineTest):

    def test_running_program_and_its_dll_are_replaced(self):
        # The new program is the test-key build, which runs the script its signed manifest holds
        # and that the old one (built without a key) refuses: that tells which one ran. Both new
        # files get bytes appended, which Windows ignores, so that they differ in size too.
        new_program = read(os.path.join(wh.BINARY_DIR, wh.TEST_KEY_PROGRAM)) + b"\0" * 4096
        new_sdl = read(os.path.join(wh.BINARY_DIR, "SDL.dll")) + b"\0" * 4096
        server = self.start_ftp(wh.published({"upd.exe": new_program, "SDL.dll": new_sdl,
                                              "postinstall.bat": wh.SCRIPT}))
        program = self.start_program(server.url())
        program.click(UPDATE)
        program.wait_run_end(60)
        self.assert_mirrored(server, program)
        # Both were in use: set aside, not written over.
        for name in ("upd.exe", "SDL.dll"):
            self.assertTrue(os.path.exists(os.path.join(program.directory, name + ".upd-old")), name)
        program.click(EXIT)
        self.assertEqual(program.wait_exit(20), 0)
        self.assertIn("runPostInstall: not launched: no publisher key configured", program.log())
        marker = os.path.join(program.directory, "postinstall.log")
        self.assertFalse(os.path.exists(marker))
        program.stop()
        wh.end_wine()

        again = self.start_program(directory=program.directory)
        set_aside = "startUp: removed a file the last update set aside while it was in use: "
        self.assertEqual(again.log(), [set_aside + "SDL.dll.upd-old", set_aside + "upd.exe.upd-old"] +
                         wh.STARTUP_LINES)
        leftovers = [n for n in os.listdir(program.directory) if n.endswith(".upd-old")]
        self.assertEqual(leftovers, [], "files set aside by the update are gone at the next start")
        again.click(UPDATE)
        again.wait_run_end(60)
        self.assertEqual(again.log().count("Downloading upd.exe"), 0, "nothing left to fetch")
        again.click(EXIT)
        self.assertEqual(again.wait_exit(20), 0)
        wh.wait_for(lambda: os.path.exists(marker) or None, 30, what="the new program's script run")
        self.assertIn("runPostInstall: launched postinstall.bat", again.log())


if __name__ == "__main__":
    unittest.main()

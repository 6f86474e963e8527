"""Archives under Wine: unpacked by Windows' own tar (System32\\tar.exe), never by a tar.exe that
the update server publishes; without a system tar the run logs why and shows no message box."""

import os
import unittest

import wine_harness as wh
from harness import UPDATE, EXIT


def fake_tar():
    with open(os.path.join(wh.BINARY_DIR, "fake_tar.exe"), "rb") as f:
        return f.read()


class WineTarTest(wh.WineTest):

    def marks(self, directory):
        """Where the fake tar.exe left its mark below directory."""
        return [os.path.join(d, n) for d, _, names in os.walk(directory) for n in names
                if n == "fake-tar-ran.txt"]

    def test_a_published_tar_exe_is_not_the_one_that_runs(self):
        # Published where Windows' own lookup would find it first: beside the program (the
        # directory it starts from) and in the archive's directory (the current one for tar).
        server = self.start_ftp({"tar.exe": fake_tar(), "pkg/tar.exe": fake_tar(),
                                 "pkg/content.tgz": wh.tgz(wh.MEMBERS)})
        program = self.start_program(server.url())
        program.click(UPDATE)
        program.wait_run_end(60)
        self.assert_mirrored(server, program)
        for name, content in wh.MEMBERS.items():
            with open(os.path.join(program.directory, "pkg", name), "rb") as f:
                self.assertEqual(f.read(), content, name)
        self.assertEqual(self.marks(program.directory), [])
        self.assertFalse(os.path.exists(os.path.join(program.directory, "pkg", "temp.tgz")))
        program.click(EXIT)
        self.assertEqual(program.wait_exit(20), 0)

    def test_without_a_system_tar_the_run_logs_why_and_shows_no_box(self):
        wh.install_tar(False)
        server = self.start_ftp({"tar.exe": fake_tar(), "content.tgz": wh.tgz(wh.MEMBERS),
                                 "readme.txt": b"still mirrored\r\n"})
        program = self.start_program(server.url())
        before = program.visible_windows()
        program.click(UPDATE)
        # A message box would hold the update's thread until someone dismissed it.
        caption = program.wait_caption(lambda c: c.startswith("Update incomplete") or
                                       c == "All files updated", 60)
        self.assertEqual(caption, "Update incomplete - see debug.log")
        errors = [line for line in program.log() if line.startswith("extractArchive: content.tgz: ")]
        self.assertEqual(len(errors), 1, "\n".join(program.log()))
        self.assertTrue(errors[0].startswith("extractArchive: content.tgz: cannot start tar: "), errors[0])
        self.assertTrue(errors[0].endswith("; archive removed"), errors[0])
        self.assertEqual(program.visible_windows(), before, "a window came up besides the program's")
        self.assertEqual(self.marks(program.directory), [])
        self.assertFalse(os.path.exists(os.path.join(program.directory, "content.tgz")))
        with open(os.path.join(program.directory, "readme.txt"), "rb") as f:
            self.assertEqual(f.read(), b"still mirrored\r\n")
        program.click(EXIT)
        self.assertEqual(program.wait_exit(20), 0)


if __name__ == "__main__":
    unittest.main()

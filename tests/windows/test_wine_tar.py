"""Archives under Wine: unpacked by Windows' own tar (System32\\tar.exe), never by a tar.exe that
the update server publishes; without a system tar the run logs why and shows no message box."""

import os
import unittest

import wine_harness as wh
import harness  # noqa: E402 (found through wine_harness)
from harness import UPDATE, EXIT


def fake_tar():
    with open(os.path.join(wh.BINARY_DIR, "fake_tar.exe"), "rb") as f:
        return f.read()


class WineTarTest(wh.WineTest):

    def marks(self, directory):
        """Where the fake tar.exe left its mark below directory."""
        return [os.path.join(d, n) for d, _, names in os.walk(directory) for n in names
                if n == "fake-tar-ran.txt"]

    def update_twice(self, archive, expected_caption):
        """Serves a tar.exe beside the program and beside where the archive will be, lets one
        Update bring them in, then publishes the archive and runs a second Update, which must end
        with expected_caption; returns the server and the program."""
        server = self.start_ftp({"tar.exe": fake_tar(), os.path.join(os.path.dirname(archive), "tar.exe"):
                                 fake_tar(), "readme.txt": b"still mirrored\r\n"})
        program = self.start_program(server.url())
        program.click(UPDATE)
        program.wait_run_end(60)
        harness.write_tree(server.root, {archive: wh.tgz(wh.MEMBERS)})
        self.windows_before = program.visible_windows()
        program.click(UPDATE)
        # A message box would hold the update's thread until someone dismissed it.
        program.wait_log("downloadThread: done", 60, count=2)
        # The window takes the last caption from its queue a moment after the log line.
        program.wait_caption(lambda c: c == expected_caption, 10)
        return server, program

    def test_a_published_tar_exe_is_not_the_one_that_runs(self):
        # Published where Windows' own lookup would find it first: beside the program (the
        # directory it starts from) and in the archive's directory (the current one for tar).
        server, program = self.update_twice("pkg/content.tgz", "All files updated")
        self.assertEqual([line for line in program.log() if line.startswith("downloadThread: errors")], [])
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
        server, program = self.update_twice("content.tgz", "Update incomplete - see debug.log")
        errors = [line for line in program.log() if line.startswith("extractArchive: content.tgz: ")]
        self.assertEqual(len(errors), 1, "\n".join(program.log()))
        self.assertTrue(errors[0].startswith("extractArchive: content.tgz: cannot start tar: "), errors[0])
        self.assertTrue(errors[0].endswith("; archive removed"), errors[0])
        self.assertEqual(program.visible_windows(), self.windows_before, "a window came up besides the program's")
        self.assertEqual(self.marks(program.directory), [])
        self.assertFalse(os.path.exists(os.path.join(program.directory, "content.tgz")))
        with open(os.path.join(program.directory, "readme.txt"), "rb") as f:
            self.assertEqual(f.read(), b"still mirrored\r\n")
        program.click(EXIT)
        self.assertEqual(program.wait_exit(20), 0)


if __name__ == "__main__":
    unittest.main()

"""upd.exe under Wine with no display and no background image: one update at once against
pyftpdlib and vsftpd on loopback, then the program exits with status 0."""

import os
import unittest

import wine_harness as wh
from harness import pseudo_random_bytes


def tree():
    return {
        "readme.txt": b"upd test tree\r\n",
        "docs/guide.txt": b"a guide\r\n" * 100,
        "docs/deep/er/still/file.bin": pseudo_random_bytes(70000, 3),
        "with space/a file.txt": b"spaces\r\n",
        "big/levels.pak": pseudo_random_bytes(4 * 1024 * 1024 + 17, 4),
        "pkg/content.tgz": wh.tgz(wh.MEMBERS),
        "empty.txt": b"",
    }


def vsftpd_available():
    return os.geteuid() == 0 and os.path.exists("/usr/sbin/vsftpd")


class WineHeadlessTest(wh.WineTest):

    uses_display = False

    def test_one_update_then_exit(self):
        images = [name for name in ("bar.sys", "sep.sys", "vuzep.sys")]
        cases = [
            # why, server script
            ("pyftpdlib", "serve_pyftpdlib.py"),
            ("vsftpd", "serve_vsftpd.py"),
        ]
        for why, script in cases:
            with self.subTest(why):
                if script == "serve_vsftpd.py" and not vsftpd_available():
                    self.skipTest("vsftpd needs root and /usr/sbin/vsftpd")
                server = self.start_ftp(tree(), script=script)
                program = self.start_program(server.url(), images=images, ready=False)
                self.assertEqual(program.wait_exit(120), 0)
                log = program.log()
                self.assertEqual(log[:5], wh.STARTUP_LINES + ["backgrund was not found - starting update"])
                self.assertEqual(log[-1], "downloadThread: done", "\n".join(log))
                for line in wh.SHUTDOWN_LINES:
                    self.assertNotIn(line, log)
                self.assert_mirrored(server, program)
                for name, content in wh.MEMBERS.items():
                    with open(os.path.join(program.directory, "pkg", name), "rb") as f:
                        self.assertEqual(f.read(), content, name)
                # debug.log is a Windows text file: every line ends in CR LF.
                with open(os.path.join(program.directory, "debug.log"), "rb") as f:
                    raw = f.read()
                self.assertEqual(raw.count(b"\n"), raw.count(b"\r\n"))
                self.assertTrue(raw.endswith(b"downloadThread: done\r\n"))
                server.stop()


if __name__ == "__main__":
    unittest.main()

"""The real program, headless, on a machine off the network with a USB stick: bin/host.ini names
the stick (as a file:// URL, and as a plain path) before a URL where nothing answers, the stick
written by the real upd-manifest --bundle. The update is whole from the stick, and the run ends
without an error."""

import os
import subprocess
import unittest

import harness
from test_http import dead_url
from test_post_install import MANIFEST_TOOL, TEST_KEY_PROGRAM, published


class LocalCopyTest(harness.SystemTest):

    def setUp(self):
        super().setUp()
        if not os.path.exists(TEST_KEY_PROGRAM):
            self.skipTest("no test-key build at %s" % TEST_KEY_PROGRAM)

    def test_a_machine_off_the_network_updates_from_its_stick(self):
        files = {"readme.txt": b"hello\n", "docs/a b.txt": b"spaces\n",
                 "data/big.bin": harness.pseudo_random_bytes(300000, 5)}
        release = self.path("release")
        harness.write_tree(release, published(files, tool_args=("--objects",)))
        stick = self.path("My Stick", "game")
        subprocess.run([MANIFEST_TOOL, "--bundle", stick, release], check=True, capture_output=True, timeout=60)
        self.assertFalse(os.path.exists(os.path.join(stick, "readme.txt")), "a bundle holds no plain path")
        for why, line in [("a file URL", "file://" + stick.replace(" ", "%20") + "/"),
                          ("a plain path with a space, no final separator", stick)]:
            with self.subTest(why):
                running = self.start_program(line + "\n" + dead_url(self), images=[], ready=False,
                                             program=TEST_KEY_PROGRAM)
                self.assertEqual(running.wait_exit(60), 0)
                log = running.log()
                text = "\n".join(log)
                self.assertEqual(log[-1], "downloadThread: done", text)
                self.assertIn("downloadThread: no manifest from the network", text)
                for path, data in files.items():
                    with open(os.path.join(running.directory, path), "rb") as f:
                        self.assertEqual(f.read(), data, path)
                    self.assertIn("downloadFile: %s came from the local copy %s/: %d bytes"
                                  % (os.path.basename(path), stick, len(data)), log)


if __name__ == "__main__":
    unittest.main()

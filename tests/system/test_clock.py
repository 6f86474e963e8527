"""The real program, built with the test-only publisher key, on a clock that runs behind the
publisher's (libfaketime): the longest expiry the publisher's tool writes is still taken."""

import datetime
import os
import shutil
import subprocess
import unittest

import harness
import test_post_install

FAKETIME = shutil.which("faketime")


def headless_environment(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SDL_VIDEODRIVER": "dummy",
           # Only the calendar runs behind; the timeouts of the transfers keep real time.
           "FAKETIME_DONT_FAKE_MONOTONIC": "1",
           # A sanitizer build must not refuse to start behind the preloaded library.
           "ASAN_OPTIONS": "verify_asan_link_order=0"}
    env.update(extra)
    return env


class ClockTest(harness.SystemTest):

    def setUp(self):
        super().setUp()
        if FAKETIME is None:
            self.skipTest("faketime is not installed (scripts/install-deps installs it)")
        if not os.path.exists(test_post_install.TEST_KEY_PROGRAM):
            self.skipTest("no test-key build at %s" % test_post_install.TEST_KEY_PROGRAM)

    def run_behind(self, days, files):
        server = self.start_ftp(files)
        directory = harness.layout_program(self.path("app"), server.url(), images=[],
                                           program=test_post_install.TEST_KEY_PROGRAM)
        done = subprocess.run([FAKETIME, "-f", "-%dd" % days, os.path.join(directory, "upd")],
                              cwd=directory, env=headless_environment(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, start_new_session=True)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        with open(os.path.join(directory, "debug.log"), encoding="utf-8") as f:
            return server, directory, f.read().splitlines()

    def test_a_client_a_day_behind_takes_the_longest_expiry(self):
        last_day = datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=366)
        files = test_post_install.published({"readme.txt": b"a release for a year\n"},
                                            tool_args=["--expires", last_day.isoformat()])
        server, directory, log = self.run_behind(1, files)
        self.assertIn("downloadThread: manifest version 1 verified", log, "\n".join(log))
        self.assertEqual(log[-1], "downloadThread: done", "\n".join(log))
        self.assertEqual(harness.mirror_differences(server.root, directory), [], "\n".join(log))


if __name__ == "__main__":
    unittest.main()

"""An archive put in place but not unpacked: the real program is frozen and killed (with the tar
it started) the moment its new archive has landed, in the build without a key (which goes by the
listings and sizes) and in the build with the test key (which goes by the signed hashes). The next
start must not take the archive for done: it unpacks the archive's members itself, before the run
after it looks at the tree."""

import os
import signal
import subprocess
import time
import unittest

import harness
import test_post_install

MEMBERS = {"maps/overview.txt": b"the overview of the new maps\n", "maps/level1.map": b"\x07" * 5000}
# Below the top, so that the record must name the archive by its path from the program directory.
ARCHIVE = "data/maps.tgz"
UNPACKED_LINE = "startUp: unpacked data/maps.tgz again: an earlier run put it in place but did not finish unpacking it"


def headless_environment(path_first=None):
    path = os.environ.get("PATH", "/usr/bin:/bin")
    return {"PATH": path if path_first is None else path_first + os.pathsep + path,
            "SDL_VIDEODRIVER": "dummy"}


def gone(pid):
    """Whether pid has ended: no such process, or one only its parent has yet to reap."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class UnpackTest(harness.SystemTest):

    def fake_tar(self):
        """A tar that says it started (its pid in a file) and then only waits: the archive has
        landed, and nothing of it is unpacked."""
        directory = self.path("fake-bin")
        os.makedirs(directory, exist_ok=True)
        marker = self.path("tar.pid")
        if os.path.exists(marker):
            os.remove(marker)
        script = os.path.join(directory, "tar")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho $$ > %s.part && mv %s.part %s\nexec sleep 60\n" % (marker, marker, marker))
        os.chmod(script, 0o755)
        return directory, marker

    def killed_at_the_archive(self, directory):
        fake, marker = self.fake_tar()
        first = subprocess.Popen([os.path.join(directory, "upd")], cwd=directory,
                                 env=headless_environment(fake), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(harness.end_process, first)
        harness.wait_for(lambda: os.path.exists(marker) or None, 30, what="tar to start")
        with open(marker) as f:
            tar = int(f.read())
        self.addCleanup(kill, tar)
        # Frozen first, so that neither can do another step while the other is being killed.
        for pid in (first.pid, tar):
            os.kill(pid, signal.SIGSTOP)
        for pid in (first.pid, tar):
            os.kill(pid, signal.SIGKILL)
        first.wait(timeout=10)
        harness.wait_for(lambda: gone(tar) or None, 10, what="the fake tar to be gone")

    def test_the_next_start_unpacks_an_archive_a_kill_left_in_place(self):
        release = {"readme.txt": b"release notes\n", ARCHIVE: harness.tgz(MEMBERS)}
        builds = [("without a key", None, release)]
        if os.path.exists(test_post_install.TEST_KEY_PROGRAM):
            builds.append(("with the test key", test_post_install.TEST_KEY_PROGRAM,
                           test_post_install.published(release)))
        for name, program, files in builds:
            with self.subTest(name):
                server = self.start_ftp(files)
                directory = harness.layout_program(self.path("app-" + name.replace(" ", "-")),
                                                   server.url(), images=[], program=program)
                self.killed_at_the_archive(directory)
                self.assertTrue(os.path.exists(os.path.join(directory, ARCHIVE)),
                                "the kill came before the archive landed")
                self.assertFalse(os.path.exists(os.path.join(directory, "data", "maps", "overview.txt")))

                done = subprocess.run([os.path.join(directory, "upd")], cwd=directory,
                                      env=headless_environment(), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60, start_new_session=True)
                self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
                with open(os.path.join(directory, "debug.log"), encoding="utf-8") as f:
                    log = f.read().splitlines()
                self.assertEqual(log.count(UNPACKED_LINE), 1, "\n".join(log))
                self.assertEqual(log[-1], "downloadThread: done", "\n".join(log))
                self.assertNotIn("downloadThread: errors", "\n".join(log))
                for member, content in MEMBERS.items():
                    with open(os.path.join(directory, "data", member), "rb") as f:
                        self.assertEqual(f.read(), content, member)
                server.stop()


if __name__ == "__main__":
    unittest.main()

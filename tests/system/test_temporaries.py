"""Temporary files of the real program: what a killed run left goes at the next start, and only
that; files that merely look like its temporaries stay, the live ones of a second updater in a
subdirectory among them."""

import os
import re
import signal
import subprocess
import unittest

import harness
from harness import EXIT, UPDATE

# The form of the program's temporaries on POSIX: ".upd-" and six letters or digits.
TEMPORARY = re.compile(r"^\.upd-[A-Za-z0-9]{6}$")
# Named like temporaries, but an application's own files.
LOOK_ALIKES = {".upd-config": b"an application's settings\n",
               "data/.upd-backup": b"an application's backup\n"}


def temporaries(root):
    """Relative paths of the files below root that have the form of the program's temporaries."""
    found = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            if TEMPORARY.match(name):
                found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


def headless_environment():
    """A start with no display, running one update and ending (the program has no bg.sys)."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SDL_VIDEODRIVER": "dummy"}


class TemporariesTest(harness.SystemTest):

    def test_what_a_killed_run_left_goes_at_the_next_start_and_nothing_else(self):
        files = {"readme.txt": b"upd test tree\n",
                 "data/big.bin": harness.pseudo_random_bytes(3 << 20, 11)}
        # About 1 MB/s: the run is still writing big.bin when it is killed.
        server = self.start_ftp(files, script="fault_server.py", args=["--scenario", "slow"])
        first = self.start_program(base_url=server.url())
        harness.write_tree(first.directory, LOOK_ALIKES)
        first.click(UPDATE)
        first.wait_caption(lambda c: c == "Downloading big.bin", 20)
        harness.wait_for(lambda: any(t.startswith("data/") and t not in LOOK_ALIKES
                                     for t in temporaries(first.directory)),
                         10, what="the temporary of big.bin")
        os.killpg(first.proc.pid, signal.SIGKILL)
        first.proc.wait(timeout=10)
        left = [t for t in temporaries(first.directory) if t not in LOOK_ALIKES]
        self.assertIn("data/", "".join(left), "the kill left no temporary of big.bin")

        again = harness.Program(first.directory, self.display)
        self.addCleanup(again.stop)
        again.start()
        again.wait_ready()
        log = again.log()
        removed = sorted(line[len("startUp: removed a leftover temporary file "):] for line in log
                         if line.startswith("startUp: removed a leftover temporary file "))
        self.assertEqual(removed, left, "\n".join(log))
        self.assertEqual(temporaries(first.directory), sorted(LOOK_ALIKES))
        self.assertEqual([line for line in log if not line.startswith("startUp: ")],
                         harness.STARTUP_LINES)

        again.click(UPDATE)
        again.wait_run_end(30)
        self.assertEqual(harness.mirror_differences(server.root, again.directory), [])
        for path, content in LOOK_ALIKES.items():
            with open(os.path.join(again.directory, path), "rb") as f:
                self.assertEqual(f.read(), content, path)
        again.click(EXIT)
        self.assertEqual(again.wait_exit(10), 0)

    def test_a_second_updater_below_keeps_its_temporaries_and_ends_clean(self):
        # The second updater lives in tools/ of the first one's directory and fetches its own
        # tree, slowly, from a server of its own.
        inner_root = self.path("inner-remote")
        inner_files = {"big.bin": harness.pseudo_random_bytes(12 << 20, 12)}
        harness.write_tree(inner_root, inner_files)
        inner_server = harness.FtpServer(inner_root, self.path("inner-commands.log"),
                                         "fault_server.py", ["--scenario", "slow"])
        self.addCleanup(inner_server.stop)
        inner_server.start()
        # The first updater's tree has a tools/ directory too, so its pass walks through there.
        outer_server = self.start_ftp({"readme.txt": b"the application\n",
                                       "tools/notes.txt": b"notes on the tools\n"})

        outer = harness.layout_program(self.path("app"), outer_server.url(),
                                       [name for name in harness.IMAGES if name != "bg.sys"])
        inner_dir = harness.layout_program(os.path.join(outer, "tools"), inner_server.url())
        inner = harness.Program(inner_dir, self.display)
        self.addCleanup(inner.stop)
        inner.start()
        inner.wait_ready()
        inner.click(UPDATE)
        inner.wait_caption(lambda c: c == "Downloading big.bin", 20)
        live = harness.wait_for(lambda: temporaries(inner_dir), 10, what="the second updater's temporary")

        done = subprocess.run([os.path.join(outer, "upd")], cwd=outer, env=headless_environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              start_new_session=True)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        with open(os.path.join(outer, "debug.log"), encoding="utf-8") as f:
            outer_log = f.read().splitlines()
        self.assertEqual(outer_log[-1], "downloadThread: done", "\n".join(outer_log))
        self.assertNotIn("downloadThread: errors", "\n".join(outer_log))
        self.assertEqual(harness.mirror_differences(outer_server.root, outer), [])
        # The second run was writing big.bin all the while the first one walked through tools/.
        self.assertEqual(inner.caption(), "Downloading big.bin")
        self.assertTrue(set(live) <= set(temporaries(inner_dir)),
                        "the first updater removed the second one's temporary %r" % live)
        self.assertEqual([line for line in outer_log if "leftover" in line], [])

        inner.wait_run_end(60)
        self.assertEqual(harness.mirror_differences(inner_root, inner_dir), [])
        self.assertEqual(temporaries(inner_dir), [])
        inner.click(EXIT)
        self.assertEqual(inner.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()

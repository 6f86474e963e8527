"""Start-up of the real program: the directory it takes as its own, a start with no display at
all, and one updater at a time per program directory."""

import os
import signal
import subprocess
import time
import unittest

import harness
from harness import EXIT, STARTUP_LINES, UPDATE

BIG = "data/big.bin"


def small_tree():
    return {
        "readme.txt": b"upd test tree\n",
        "docs/guide.txt": b"a guide\n" * 100,
    }


def bare_environment(**extra):
    """The environment of a start with no display at all, plus `extra`."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(extra)
    return env


class StartupTest(harness.SystemTest):

    def run_bare(self, directory, env, timeout=30):
        """Runs the program in `directory` to its end; returns (status, stderr, seconds)."""
        started = time.monotonic()
        result = subprocess.run([os.path.join(directory, "upd")], cwd=directory, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                                start_new_session=True)
        return (result.returncode, result.stderr.decode("utf-8", "replace"),
                time.monotonic() - started)

    def log_of(self, directory):
        try:
            with open(os.path.join(directory, "debug.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return None

    def test_started_through_a_link_lives_in_the_executables_directory(self):
        server = self.start_ftp(small_tree())
        link_dir = self.path("home-bin")
        os.makedirs(link_dir)
        link = os.path.join(link_dir, "upd")
        os.symlink(self.path("app", "upd"), link)
        # Started by the link's path from the link's directory: window, log and mirror are all
        # the executable's own directory's.
        program = self.start_program(base_url=server.url(), argv0=link, cwd=link_dir)
        self.assertEqual(program.log(), STARTUP_LINES)
        program.click(UPDATE)
        program.wait_run_end(20)
        self.assertEqual(harness.mirror_differences(server.root, program.directory), [])
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)
        self.assertEqual(os.listdir(link_dir), ["upd"])

    def test_without_any_display_it_ends_like_a_failed_video_start(self):
        server = self.start_ftp(small_tree())
        cases = [
            # why, environment, images, status, text on stderr, whether the tree is mirrored
            ("no DISPLAY, no Wayland, no SDL_VIDEODRIVER", bare_environment(), harness.IMAGES,
             255, "Alert: Could not initialize SDL", False),
            ("SDL_VIDEODRIVER=dummy on purpose, no background: one update, then the end",
             bare_environment(SDL_VIDEODRIVER="dummy"),
             [name for name in harness.IMAGES if name != "bg.sys"], 0, "", True),
        ]
        for why, env, images, status, text, mirrors in cases:
            with self.subTest(why):
                self.programs = getattr(self, "programs", 0) + 1
                directory = harness.layout_program(self.path("bare-%d" % self.programs),
                                                   server.url(), images)
                code, stderr, took = self.run_bare(directory, env)
                self.assertEqual(code, status, stderr)
                self.assertIn(text, stderr)
                self.assertLess(took, 20)
                differences = harness.mirror_differences(server.root, directory)
                self.assertEqual(differences == [], mirrors, differences)
                if not mirrors:
                    self.assertEqual(self.log_of(directory), [], "no line past the failed start")

    def test_a_second_updater_in_the_same_directory_ends_at_once(self):
        files = small_tree()
        files[BIG] = harness.pseudo_random_bytes(3 << 20, 7)
        # About 1 MB/s: the first run is still downloading when the second start comes.
        server = self.start_ftp(files, script="fault_server.py", args=["--scenario", "slow"])
        first = self.start_program(base_url=server.url())
        first.click(UPDATE)
        first.wait_caption(lambda c: c == "Downloading big.bin", 20)
        log_before = first.log()

        env = bare_environment(SDL_VIDEODRIVER="dummy")
        code, stderr, took = self.run_bare(first.directory, env, timeout=10)
        self.assertEqual(code, 255, stderr)
        self.assertIn("Alert: Another updater is already running in %s/" % first.directory, stderr)
        self.assertLess(took, 5, "the second start waits for nothing")
        self.assertEqual(first.log()[:len(log_before)], log_before,
                         "the second start touched the first run's log")

        first.wait_run_end(30)
        self.assertEqual(harness.mirror_differences(server.root, first.directory), [])
        log = first.wait_log("downloadThread: done", 5)
        self.assertEqual(log[:len(STARTUP_LINES)], STARTUP_LINES)
        self.assertEqual(log.count("SDL initialized"), 1, "\n".join(log))

        # A crash leaves no stale lock: the next start runs normally.
        os.killpg(first.proc.pid, signal.SIGKILL)
        first.proc.wait(timeout=10)
        os.remove(os.path.join(first.directory, "readme.txt"))
        again = harness.Program(first.directory, self.display)
        self.addCleanup(again.stop)
        again.start()
        again.wait_ready()
        again.click(UPDATE)
        again.wait_run_end(30)
        self.assertEqual(harness.mirror_differences(server.root, again.directory), [])
        again.click(EXIT)
        self.assertEqual(again.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()

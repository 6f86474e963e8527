"""The command line of the real program: the windowless update's and the check's exit statuses
against a real FTP server, the post-install script after a windowless update, the start with no
background (which stays a status 0), and the log of the run before kept as debug.log.1."""

import fcntl
import os
import select
import shutil
import socket
import subprocess
import time
import unittest

import harness
from test_post_install import TEST_KEY_PROGRAM, fixture, published

IMAGES_WITHOUT_BACKGROUND = [name for name in harness.IMAGES if name != "bg.sys"]


def tree():
    return {"readme.txt": b"upd test tree\n", "docs/guide.txt": b"a guide\n" * 100}


def bare_environment(**extra):
    """No display at all: a windowless mode must need none."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(extra)
    return env


def dead_url():
    """An FTP URL on loopback where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "ftp://127.0.0.1:%d/" % port


def entries(directory):
    """Every path below directory but the log and the lock, which any start writes."""
    out = []
    for dirpath, dirs, names in os.walk(directory):
        for name in dirs + names:
            rel = os.path.relpath(os.path.join(dirpath, name), directory)
            if rel not in ("debug.log", "debug.log.1", "upd.lock"):
                out.append(rel)
    return sorted(out)


class CommandLineTest(harness.SystemTest):

    def layout(self, base_url, program=None, images=harness.IMAGES):
        self.programs = getattr(self, "programs", 0) + 1
        return harness.layout_program(self.path("app-%d" % self.programs), base_url, images, program)

    def run_upd(self, directory, *options, user=None, timeout=60):
        """Runs the program in `directory` to its end; (status, stdout, stderr)."""
        result = subprocess.run([os.path.join(directory, "upd")] + list(options), cwd=directory,
                                env=bare_environment(), stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=timeout, start_new_session=True, user=user)
        return (result.returncode, result.stdout.decode("utf-8", "replace"),
                result.stderr.decode("utf-8", "replace"))

    def log(self, directory, name="debug.log"):
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            return f.read().splitlines()

    def test_options_that_only_print(self):
        directory = self.layout(None)
        cases = [
            # option, status, what stdout holds, what stderr holds
            ("--help", 0, "--no-window", ""),
            ("--version", 0, "libsodium ", ""),
            ("--nowindow", 2, "", "upd: unknown option --nowindow; see upd --help\n"),
        ]
        for option, status, out, err in cases:
            with self.subTest(option):
                code, stdout, stderr = self.run_upd(directory, option)
                self.assertEqual(code, status, stderr)
                self.assertIn(out, stdout)
                if err:
                    self.assertEqual(stderr, err)
                else:
                    self.assertEqual(stderr, "")
                self.assertEqual(sorted(os.listdir(directory)), ["bin", "upd"],
                                 "an option that only prints touched the directory")
        _, version, _ = self.run_upd(directory, "--version")
        for library in ("upd ", "publisher key: none", "libcurl ", "SDL ", "libsodium ", "zstd "):
            self.assertIn("\n" + library, "\n" + version)
        if os.path.exists(TEST_KEY_PROGRAM):
            _, keyed, _ = self.run_upd(self.layout(None, program=TEST_KEY_PROGRAM), "--version")
            # The id minisign prints for tests/fixtures/minisign/test.pub.
            self.assertIn("\npublisher key: CF5898821085DA5A\n", keyed)

    def test_exit_statuses_and_verdicts(self):
        server = self.start_ftp(tree())
        changed = self.layout(server.url())
        fresh = self.layout(server.url())
        locked = self.layout(server.url())
        bad_ini = self.layout("htps://127.0.0.1/")
        dead = self.layout(dead_url())
        self.assertEqual(self.run_upd(changed, "--no-window")[0], 0)
        with open(os.path.join(changed, "readme.txt"), "wb") as f:
            f.write(b"changed here\n")
        lock = open(os.path.join(locked, "upd.lock"), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

        cases = [
            # why, directory, option, status, text on stdout (check) or stderr (update)
            ("a check of a directory with nothing yet", fresh, "--check", 100,
             "upd: an update is waiting: 2 files, %d bytes\n" % (14 + 800)),
            ("a check of one changed file", changed, "--check", 100,
             "upd: an update is waiting: 1 files, 14 bytes\n"),
            ("a check against a dead host", dead, "--check", 1, "upd: the check failed; see"),
            ("a check with a bad host.ini", bad_ini, "--check", 1, "bin/host.ini line 1"),
            ("a check while another updater runs here", locked, "--check", 1,
             "Another updater is already running in"),
            ("an update brings the tree in", fresh, "--no-window", 0, "upd: up to date\n"),
            ("an update of one changed file", changed, "--no-window", 0, "upd: up to date\n"),
            ("a check after the update", fresh, "--check", 0, "upd: up to date\n"),
            ("an update against a dead host", dead, "--no-window", 1, "upd: update incomplete: "),
            ("an update with a bad host.ini", bad_ini, "--no-window", 2, "bin/host.ini line 1"),
            ("an update while another updater runs here", locked, "--no-window", 2,
             "Another updater is already running in"),
        ]
        for why, directory, option, status, text in cases:
            with self.subTest(why):
                before = entries(directory)
                started = time.monotonic()
                code, stdout, stderr = self.run_upd(directory, option)
                self.assertEqual(code, status, stderr)
                self.assertLess(time.monotonic() - started, 30)
                self.assertIn(text, stdout if option == "--check" and status != 1 else stderr)
                if option == "--check":
                    self.assertEqual(entries(directory), before, "the check wrote into the tree")
                if status == 0:
                    self.assertEqual(harness.mirror_differences(server.root, directory), [])

    def loaded_libraries(self, directory, *options):
        """Runs the program as run_upd does, with the dynamic loader saying which files it
        loaded: (status, the loader's lines)."""
        trace = self.path("loader-%d" % self.programs)
        os.makedirs(trace, exist_ok=True)
        result = subprocess.run([os.path.join(directory, "upd")] + list(options), cwd=directory,
                                env=bare_environment(LD_DEBUG="files", LD_DEBUG_OUTPUT=os.path.join(trace, "ld")),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60, start_new_session=True)
        lines = []
        for name in os.listdir(trace):
            with open(os.path.join(trace, name), encoding="utf-8", errors="replace") as f:
                lines += [line for line in f.read().splitlines() if "file=" in line]
        return result.returncode, lines

    def test_the_windowless_modes_load_nothing_of_sdl(self):
        """Without a display and without SDL_VIDEODRIVER the windowless modes run, and SDL (whose
        Debian build loads SDL 2, X11, Wayland and sound with it) is never loaded: nothing of its
        video can start. --version names SDL's version, so it loads SDL: the loader's lines do
        show SDL when it comes."""
        server = self.start_ftp(tree())
        directory = self.layout(server.url())
        cases = [
            # option, exit status, whether SDL is loaded
            ("--check", 100, False),
            ("--no-window", 0, False),
            ("--check", 0, False),
            ("--version", 0, True),
        ]
        for option, status, sdl in cases:
            with self.subTest(option, status=status):
                code, lines = self.loaded_libraries(directory, option)
                self.assertEqual(code, status)
                self.assertTrue(any("libcurl" in line for line in lines), "the loader said nothing:\n%s" % lines)
                self.assertEqual(any("libSDL" in line for line in lines), sdl,
                                 "\n".join(line for line in lines if "SDL" in line))
        self.assertEqual(harness.mirror_differences(server.root, directory), [])

    def test_progress_on_a_terminal_is_one_line_rewritten(self):
        server = self.start_ftp(tree())
        directory = self.layout(server.url())
        cases = [
            # why, stderr a terminal, whether lines are rewritten with a carriage return
            ("a terminal", True, True),
            ("a pipe", False, False),
        ]
        for why, terminal, rewritten in cases:
            with self.subTest(why):
                for name in ("readme.txt", "docs"):
                    path = os.path.join(directory, name)
                    if os.path.isdir(path):
                        shutil.rmtree(path)
                    elif os.path.exists(path):
                        os.remove(path)
                if terminal:
                    master, slave = os.openpty()
                    proc = subprocess.Popen([os.path.join(directory, "upd"), "--no-window"], cwd=directory,
                                            env=bare_environment(), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True)
                    os.close(slave)
                    self.addCleanup(harness.end_process, proc)
                    text = b""
                    deadline = harness.Deadline(30)
                    while not deadline.passed():
                        ready, _, _ = select.select([master], [], [], deadline.left())
                        if not ready:
                            break
                        try:
                            chunk = os.read(master, 4096)
                        except OSError:  # the program ended and closed its side
                            break
                        if not chunk:
                            break
                        text += chunk
                    os.close(master)
                    self.assertEqual(proc.wait(timeout=10), 0)
                    stderr = text.decode("utf-8", "replace")
                else:
                    code, _, stderr = self.run_upd(directory, "--no-window")
                    self.assertEqual(code, 0)
                self.assertEqual("\r" in stderr.replace("\r\n", "\n"), rewritten, repr(stderr))
                self.assertTrue(stderr.replace("\r\n", "\n").endswith("upd: up to date\n"), repr(stderr))
                self.assertIn("All files updated", stderr)

    def test_a_directory_that_cannot_be_written(self):
        server = self.start_ftp(tree())
        # The directories are root's and the program runs as nobody, who may read them but not write.
        os.chmod(self.tmp, 0o755)
        live = self.layout(server.url())
        dead = self.layout(dead_url())
        cases = [
            # why, directory, option, status, text on stdout or stderr
            ("an update cannot start", live, "--no-window", 2,
             "cannot update %s/: upd.lock cannot be written" % live),
            ("a check writes nothing and so still answers", live, "--check", 100,
             "upd: an update is waiting: 2 files"),
            # No pointer to a log that does not exist.
            ("a failed check says there is no log", dead, "--check", 1,
             "upd: the check failed; debug.log could not be created in %s/: Permission denied" % dead),
        ]
        for why, directory, option, status, text in cases:
            with self.subTest(why):
                laid_out = entries(directory)
                code, stdout, stderr = self.run_upd(directory, option, user="nobody")
                self.assertEqual(code, status, stderr)
                self.assertIn(text, stdout + stderr)
                self.assertEqual(entries(directory), laid_out)
                self.assertFalse(os.path.exists(os.path.join(directory, "debug.log")))

    def test_a_windowless_update_launches_the_post_install_script(self):
        if not os.path.exists(TEST_KEY_PROGRAM):
            self.skipTest("no test-key build at %s" % TEST_KEY_PROGRAM)
        release = published({"postinstall.bat": fixture("postinstall.bat"), "readme.txt": b"notes\n"})
        server = self.start_ftp(release)
        directory = self.layout(server.url(), program=TEST_KEY_PROGRAM)
        laid_out = entries(directory)

        # A signed check stores nothing of the trust a verified manifest brings either.
        code, stdout, stderr = self.run_upd(directory, "--check")
        self.assertEqual(code, 100, stderr)
        self.assertEqual(entries(directory), laid_out)
        self.assertIn("downloadThread: manifest version 1 verified", self.log(directory))

        code, _, stderr = self.run_upd(directory, "--no-window")
        self.assertEqual(code, 0, stderr)
        marker = os.path.join(directory, "postinstall.log")
        harness.wait_for(lambda: os.path.exists(marker) or None, 10, what="the script's marker file")
        with open(marker) as f:
            self.assertEqual(f.read(), "installed\n")
        log = self.log(directory)
        self.assertIn("runPostInstall: launched postinstall.bat", log)
        self.assertEqual(log[-1], "curl closed")
        # The check's log is the run before.
        self.assertEqual(self.log(directory, "debug.log.1")[0], "startUp: no window (--check)")
        os.remove(marker)
        self.assertEqual(self.run_upd(directory, "--check")[0], 0)
        self.assertFalse(os.path.exists(marker), "a check launched the script")

    def test_without_a_background_the_end_is_status_0_even_after_errors(self):
        directory = self.layout(dead_url(), images=IMAGES_WITHOUT_BACKGROUND)
        result = subprocess.run([os.path.join(directory, "upd")], cwd=directory,
                                env=bare_environment(SDL_VIDEODRIVER="dummy"), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60, start_new_session=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        log = self.log(directory)
        self.assertEqual(log[:5], harness.STARTUP_LINES + ["backgrund was not found - starting update"])
        self.assertIn("downloadThread: done", log)
        self.assertTrue(any(line.startswith("downloadThread: errors: ") for line in log), log)


if __name__ == "__main__":
    unittest.main()

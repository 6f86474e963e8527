"""The crash table: the real program updating from release 1 to release 2 (two large files, a
.tgz archive and small files) is frozen and killed, with everything it started, at seeded moments
of the update. Right after the kill the tree is one of the two releases, byte for byte and archive
members included, unless the journal says the kill fell inside the switch (its renames, or the
unpacking of an archive they put in place); after the next start (a check, which fetches no file)
it is always one release; and a clean run then ends at release 2. In the build without a key
(listings and sizes) and in the build with the test key (signed hashes)."""

import os
import random
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
import test_post_install

BIG = 12 << 20
SMALL_FILES = 12
# The program's own files and those of its runs, never part of a release.
OWN = {"upd", "debug.log", "debug.log.1", "upd.lock", "upd.journal", "upd.journal.new", "upd-index.txt",
       "upd-version.txt", "upd-manifest.txt", "upd-manifest.txt.minisig", "upd-keys.txt"}
TEMPORARY = re.compile(r"^\.upd-[A-Za-z0-9]{6}$")
TRIALS = 10
TRIALS_SECONDS = 150
SEED = 38


def members(n):
    return {"maps/overview.txt": ("the maps of release %d\n" % n).encode(),
            "maps/level1.map": bytes([n]) * (5000 + n)}


def release(n):
    """Every file's size differs between the releases, so that the build that goes by sizes
    fetches each of them."""
    files = {"readme.txt": ("release %d\n" % n).encode() * n,
             "data/big1.bin": harness.pseudo_random_bytes(BIG + n, n),
             "data/big2.bin": harness.pseudo_random_bytes(BIG + 2 * n, 100 + n),
             "maps.tgz": harness.tgz(members(n))}
    for i in range(SMALL_FILES):
        files["small/file%02d.txt" % i] = ("file %d of release %d\n" % (i, n)).encode() * (i + n)
    return files


def view_of(files):
    """A release as its tree holds it once applied: its files and its archive's members."""
    out = dict(files)
    out.update(members(1 if files["readme.txt"] == b"release 1\n" else 2))
    return out


def tree_of(directory):
    """The files below directory that belong to a release (the program's own aside), and the
    temporaries found beside them."""
    files, temporaries = {}, []
    for dirpath, dirs, names in os.walk(directory):
        rel_dir = os.path.relpath(dirpath, directory)
        if rel_dir == ".":
            # The window's images, and the release before kept for a restore: the program's own.
            dirs[:] = [d for d in dirs if d not in ("bin", "upd-previous")]
        for name in names:
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if TEMPORARY.match(name):
                temporaries.append(rel)
            elif rel not in OWN:
                with open(os.path.join(dirpath, name), "rb") as f:
                    files[rel] = f.read()
    return files, temporaries


def which_release(files, views):
    for n, view in views.items():
        if files == view:
            return n
    return None


def inside_the_switch(directory):
    """Whether the journal says the switch began and did not end, or an archive it put in place
    is not yet unpacked: the one state in which the tree may be a mix."""
    try:
        with open(os.path.join(directory, "upd.journal"), encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")[:-1]
    except FileNotFoundError:
        return False
    inside, unpacking = False, set()
    for line in lines:
        if line == "w in":
            inside = True
        elif line == "w end":
            inside = False
        elif line.startswith("u "):
            unpacking.add(line[2:])
        elif line.startswith("- "):
            unpacking.discard(line[2:])
    return inside or bool(unpacking)


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def signal_quietly(pid, number):
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


def freeze_and_kill(pid):
    """SIGSTOP the program, then each generation of what it started (frozen, none starts another),
    then SIGKILL them all, by pid."""
    frozen, generation = [pid], [pid]
    signal_quietly(pid, signal.SIGSTOP)
    for _ in range(8):
        generation = [child for parent in generation for child in children_of(parent)]
        if not generation:
            break
        for child in generation:
            signal_quietly(child, signal.SIGSTOP)
        frozen += generation
    for p in frozen:
        signal_quietly(p, signal.SIGKILL)
    return frozen[1:]


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def environment():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SDL_VIDEODRIVER": "dummy"}


class SwitchCrashTest(harness.SystemTest):

    def serve(self, name, files):
        root = self.path(name)
        os.makedirs(root)
        harness.write_tree(root, files)
        server = harness.FtpServer(root, self.path(name + ".log"))
        self.addCleanup(server.stop)
        server.start()
        return server

    def point_at(self, directory, server):
        with open(os.path.join(directory, "bin", "host.ini"), "w") as f:
            f.write(server.url() + "\n")

    def upd(self, directory, *options):
        done = subprocess.run([os.path.join(directory, "upd")] + list(options), cwd=directory,
                              env=environment(), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120, start_new_session=True)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def log(self, directory):
        with open(os.path.join(directory, "debug.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def one_build(self, name, program, publish):
        releases = {n: release(n) for n in (1, 2)}
        views = {n: view_of(files) for n, files in releases.items()}
        servers = {n: self.serve("remote-%s-%d" % (name, n), publish(files)) for n, files in releases.items()}
        pristine = harness.layout_program(self.path("pristine-" + name), servers[1].url(), images=[],
                                          program=program)
        code, stderr = self.upd(pristine, "--no-window")
        self.assertEqual(code, 0, stderr + self.log(pristine))
        self.assertEqual(which_release(tree_of(pristine)[0], views), 1, "release 1 was not laid out")
        self.point_at(pristine, servers[2])

        # How long one whole update takes here: the kill points spread over it.
        timing = self.path("timing-" + name)
        shutil.copytree(pristine, timing, symlinks=True)
        began = time.monotonic()
        code, stderr = self.upd(timing, "--no-window")
        took = time.monotonic() - began
        self.assertEqual(code, 0, stderr + self.log(timing))
        self.assertEqual(which_release(tree_of(timing)[0], views), 2)

        rng = random.Random(SEED)
        deadline = harness.Deadline(TRIALS_SECONDS)
        outcomes = []
        for trial in range(TRIALS):
            if deadline.passed():
                break
            delay = rng.uniform(0.0, took * 1.1)
            with self.subTest(build=name, trial=trial, delay="%.3f s" % delay):
                directory = self.path("trial-%s-%d" % (name, trial))
                shutil.copytree(pristine, directory, symlinks=True)
                proc = subprocess.Popen([os.path.join(directory, "upd"), "--no-window"], cwd=directory,
                                        env=environment(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
                self.addCleanup(harness.end_process, proc)
                time.sleep(delay)
                started = freeze_and_kill(proc.pid)
                proc.wait(timeout=10)
                for pid in started:
                    harness.wait_for(lambda: gone(pid) or None, 10, what="a child of the program to be gone")

                files, _ = tree_of(directory)
                inside = inside_the_switch(directory)
                killed_at = which_release(files, views)
                if not inside:
                    self.assertIsNotNone(killed_at, "killed outside the switch, the tree is neither release")

                code, stderr = self.upd(directory, "--check")
                self.assertIn(code, (0, 100), stderr + self.log(directory))
                files, temporaries = tree_of(directory)
                settled = which_release(files, views)
                self.assertIsNotNone(settled, "after the next start the tree is neither release:\n" +
                                     self.log(directory))
                self.assertEqual(temporaries, [], "the next start left temporaries")
                if killed_at is not None and not inside:
                    self.assertEqual(settled, killed_at, "the start moved a tree that was one release")

                code, stderr = self.upd(directory, "--no-window")
                self.assertEqual(code, 0, stderr + self.log(directory))
                self.assertEqual(which_release(tree_of(directory)[0], views), 2, self.log(directory))
                outcomes.append((round(delay, 3), killed_at, inside, settled))
                shutil.rmtree(directory, ignore_errors=True)
        print("\n%s: %d trials over %.2f s of update: %s" % (name, len(outcomes), took, outcomes))
        self.assertGreater(len(outcomes), 0)
        for server in servers.values():
            server.stop()

    def test_a_kill_at_any_moment_leaves_one_release_after_the_next_start(self):
        self.one_build("without a key", None, lambda files: files)
        if os.path.exists(test_post_install.TEST_KEY_PROGRAM):
            self.one_build("with the test key", test_post_install.TEST_KEY_PROGRAM, test_post_install.published)


if __name__ == "__main__":
    unittest.main()

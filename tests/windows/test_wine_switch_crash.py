"""The crash table under Wine: upd.exe updating from release 1 to release 2 is ended with every
process of the prefix (as a power cut or a killed session ends it) at a few points of the update:
while its files are being fetched and staged, as the pass ends and the switch begins, once the
switch has logged its renames, and at seeded moments after the first file was staged. Right after
each, the tree is one release unless the journal says the end fell inside the switch; after the
next start (--check) it is always one release, archive members included; a clean run then ends at
release 2."""

import os
import random
import re
import shutil
import subprocess
import time
import unittest

import wine_harness as wh
import harness  # noqa: E402 (found through wine_harness)

TEMPORARY = re.compile(r"^upd[0-9a-f]{1,4}\.tmp$", re.IGNORECASE)
OWN = {"upd.exe", "debug.log", "debug.log.1", "upd.lock", "upd.journal", "upd.journal.new"}
SEED = 38
SEEDED_POINTS = 3


def members(n):
    return {"maps/overview.txt": ("the maps of release %d\r\n" % n).encode() * n,
            "maps/level1.map": bytes([n]) * (9000 + n)}


def release(n):
    files = {"readme.txt": ("release %d\r\n" % n).encode() * n,
             "data/big.bin": harness.pseudo_random_bytes((4 << 20) + n, n),
             "maps.tgz": harness.tgz(members(n))}
    for i in range(6):
        files["small/file%d.txt" % i] = ("file %d of release %d\r\n" % (i, n)).encode() * (i + n)
    return files


def view(n):
    out = dict(release(n))
    out.update(members(n))
    return out


def tree_of(directory):
    files, temporaries = {}, []
    for dirpath, dirs, names in os.walk(directory):
        rel_dir = os.path.relpath(dirpath, directory)
        if rel_dir == ".":
            dirs[:] = [d for d in dirs if d not in ("bin", "upd-previous")]
        for name in names:
            rel = os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, "/")
            if TEMPORARY.match(name) or name.endswith(".upd-old"):
                temporaries.append(rel)
            elif rel not in OWN and not name.lower().endswith(".dll"):
                with open(os.path.join(dirpath, name), "rb") as f:
                    files[rel] = f.read()
    return files, temporaries


def which(files, views):
    for n, v in views.items():
        if files == v:
            return n
    return None


def journal_lines(directory):
    try:
        with open(os.path.join(directory, "upd.journal"), encoding="utf-8", errors="replace") as f:
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []


def inside_the_switch(directory):
    inside, unpacking = False, set()
    for line in journal_lines(directory):
        if line == "w in":
            inside = True
        elif line == "w end":
            inside = False
        elif line.startswith("u "):
            unpacking.add(line[2:])
        elif line.startswith("- "):
            unpacking.discard(line[2:])
    return inside or bool(unpacking)


def log_text(directory):
    try:
        with open(os.path.join(directory, "debug.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class WineSwitchCrashTest(wh.WineTest):

    uses_display = False

    def upd(self, directory, *options):
        done = subprocess.run([wh.WINE, wh.windows_path(os.path.join(directory, "upd.exe")), *options],
                              cwd=directory, env=wh.wine_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        return done.returncode

    def test_an_end_at_any_point_leaves_one_release_after_the_next_start(self):
        views = {n: view(n) for n in (1, 2)}
        servers = {1: self.start_ftp(release(1)), 2: self.start_ftp(release(2))}
        pristine = wh.layout_program(self.path("pristine"), servers[1].url(), images=[])
        self.assertEqual(self.upd(pristine, "--no-window"), 0, log_text(pristine))
        self.assertEqual(which(tree_of(pristine)[0], views), 1, log_text(pristine))
        with open(os.path.join(pristine, "bin", "host.ini"), "w") as f:
            f.write(servers[2].url() + "\n")

        staged = lambda d: any(l.startswith("s ") for l in journal_lines(d))  # noqa: E731
        rng = random.Random(SEED)
        points = [("while files are staged", staged, 0.0),
                  ("as the pass ends", lambda d: "downloadThread: filelist parsed" in log_text(d), 0.0),
                  ("once the renames are logged", lambda d: "switchRelease: " in log_text(d), 0.0)]
        points += [("%.3f s after the first file was staged" % delay, staged, delay)
                   for delay in (rng.uniform(0.0, 0.5) for _ in range(SEEDED_POINTS))]
        for trial, (name, ready, delay) in enumerate(points):
            with self.subTest(name):
                directory = self.path("trial-%d" % trial)
                shutil.copytree(pristine, directory)
                proc = subprocess.Popen([wh.WINE, wh.windows_path(os.path.join(directory, "upd.exe")),
                                         "--no-window"], cwd=directory, env=wh.wine_env(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                while not ready(directory) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.005)
                time.sleep(delay)
                wh.end_wine()
                proc.wait(timeout=30)

                files, _ = tree_of(directory)
                if not inside_the_switch(directory):
                    self.assertIsNotNone(which(files, views), "ended outside the switch, the tree is neither release")
                self.assertIn(self.upd(directory, "--check"), (0, 100), log_text(directory))
                files, temporaries = tree_of(directory)
                self.assertIsNotNone(which(files, views), "after the next start the tree is neither release:\n" +
                                     log_text(directory))
                self.assertEqual(temporaries, [], log_text(directory))
                self.assertEqual(self.upd(directory, "--no-window"), 0, log_text(directory))
                self.assertEqual(which(tree_of(directory)[0], views), 2, log_text(directory))


if __name__ == "__main__":
    unittest.main()

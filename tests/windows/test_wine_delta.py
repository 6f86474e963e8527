"""upd.exe under Wine with no display against the real nginx on loopback: two releases made by the
Windows build's upd-manifest.exe, the first with --compress (its files come as their compressed
copies), the second with --compress and --previous the first. The changed file comes as its patch,
decoded against the file the program holds and renamed over it, and the new file as its
compressed copy; nothing else of the release is fetched."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

import wine_harness as wh
from test_wine_http import Served

WORDS = [b"update ", b"file ", b"patch ", b"window ", b"frame ", b"release ", b"signed ", b"bytes\r\n"]


def text_like(size, seed):
    """Bytes that compress as a program's data does."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(WORDS)
    return bytes(out[:size])


def release(version, files, previous=None):
    """A release directory of files, its manifest written by upd-manifest.exe under Wine (with its
    compressed copies, and its patches from `previous`) and signed with the test key."""
    directory = tempfile.mkdtemp(prefix="upd-release-%d-" % version)
    wh.harness.write_tree(directory, files)
    tool = os.path.join(wh.BINARY_DIR, "upd-manifest.exe")
    command = [wh.WINE_RUN, wh.BINARY_DIR, tool, "--version", str(version), "--compress"]
    if previous:
        command += ["--previous", wh.windows_path(previous)]
    done = subprocess.run(command + [wh.windows_path(directory)], env=wh.wine_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError("upd-manifest.exe failed (%d): %s" % (done.returncode, done.stderr.decode("utf-8", "replace")))
    subprocess.run(["minisign", "-S", "-s", os.path.join(wh.FIXTURES, "test.key"), "-m",
                    os.path.join(directory, "upd-manifest.txt")], stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=60, check=True)
    wh.end_wine()
    return directory


def serve_copy(source, root):
    """Makes root hold exactly what source holds."""
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    shutil.copytree(source, root, dirs_exist_ok=True)


class WineDeltaTest(wh.WineTest):

    uses_display = False

    def run_once(self, nginx, directory=None):
        program = self.start_program("http://127.0.0.1:%d/" % nginx.port, images=[], ready=False,
                                     program=wh.TEST_KEY_PROGRAM, directory=directory)
        self.assertEqual(program.wait_exit(120), 0)
        log = program.log()
        self.assertEqual(log[-1], "downloadThread: done", "\n".join(log))
        if any(line.startswith("downloadThread: manifest refused") for line in log):
            # Say whether the server went away under the run, and what it said.
            error_log = os.path.join(self.path("nginx"), "error.log")
            said = open(error_log, errors="replace").read() if os.path.exists(error_log) else "(no error.log)"
            self.fail("nginx %s; its error.log:\n%s\ndebug.log:\n%s"
                      % ("has exited (%s)" % nginx.proc.poll() if nginx.proc.poll() is not None else "still runs",
                         said, "\n".join(log)))
        return program, log

    def test_a_changed_file_comes_as_its_patch(self):
        if not os.path.exists("/usr/sbin/nginx"):
            self.skipTest("nginx is not installed (scripts/install-deps installs it)")
        old = text_like(300000, 1)
        new = old[:150000] + text_like(3000, 2) + old[153000:]
        notes = text_like(20000, 3)
        first = release(1, {"bin/app.bin": old, "readme.txt": b"upd\r\n"})
        self.addCleanup(shutil.rmtree, first, ignore_errors=True)
        second = release(2, {"bin/app.bin": new, "readme.txt": b"upd\r\n", "notes.txt": notes}, first)
        self.addCleanup(shutil.rmtree, second, ignore_errors=True)

        root = self.path("remote")
        os.makedirs(root)
        serve_copy(first, root)
        nginx = Served("serve_nginx.py", ["--root", root, "--work", self.path("nginx")],
                       tempfile.mkdtemp(dir=self.tmp))
        self.addCleanup(nginx.stop)
        program, log = self.run_once(nginx)
        self.assertTrue(any(line.startswith("downloadFile: app.bin came compressed: ") for line in log), "\n".join(log))

        serve_copy(second, root)
        before = len(nginx.lines())
        _, log = self.run_once(nginx, directory=program.directory)
        with open(os.path.join(program.directory, "bin", "app.bin"), "rb") as f:
            self.assertTrue(f.read() == new, "\n".join(log))
        with open(os.path.join(program.directory, "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), notes)
        self.assertEqual(sum("came as a patch" in line for line in log), 1, "\n".join(log))
        self.assertEqual(sum("notes.txt came compressed" in line for line in log), 1, "\n".join(log))
        self.assertFalse(any(" failed (" in line for line in log), "\n".join(log))
        asked = sorted(line.split("\t")[1] for line in nginx.lines()[before:])
        patches = [path for path in asked if path.startswith("/upd-delta/bin/app.bin.") and path.endswith(".patch")]
        self.assertEqual(len(patches), 1, asked)
        self.assertEqual(sorted(set(asked) - set(patches)),
                         ["/upd-delta/notes.txt.zst", "/upd-manifest.txt", "/upd-manifest.txt.minisig"])
        self.assertNotIn("/bin/app.bin", asked)


if __name__ == "__main__":
    unittest.main()

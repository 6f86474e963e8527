"""upd.exe under Wine with no display against pyftpdlib on loopback: two signed releases of
format 3, which marks executables. Windows keeps no execute bit, so the flags change nothing and
cost no line; the files the second release dropped are removed (a directory left empty with them),
while a dropped file the user edited and the user's own file stay."""

import datetime
import hashlib
import os
import shutil
import unittest

import wine_harness as wh
from harness import write_tree


def manifest_of(version, files, executables):
    """A format 3 manifest of files ({path: bytes}), the paths in executables marked "x"."""
    expires = (datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=30)).isoformat()
    lines = ["upd-manifest 3", "version %d" % version, "expires " + expires]
    for path in sorted(files):
        flag = " x" if path in executables else ""
        digest = hashlib.blake2b(files[path], digest_size=32).hexdigest()
        lines.append("%d%s %s  %s" % (len(files[path]), flag, digest, path))
    return ("\n".join(lines) + "\n").encode()


def publish(root, version, files, executables):
    """Makes root hold exactly the release: its files, the manifest and its signature."""
    for name in os.listdir(root):
        path = os.path.join(root, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    write_tree(root, files)
    manifest = os.path.join(root, "upd-manifest.txt")
    with open(manifest, "wb") as f:
        f.write(manifest_of(version, files, executables))
    wh.sign(manifest)


class WineReleaseTreeTest(wh.WineTest):

    uses_display = False

    def run_once(self, server, directory=None):
        program = self.start_program(server.url(), images=[], ready=False, program=wh.TEST_KEY_PROGRAM,
                                     directory=directory)
        self.assertEqual(program.wait_exit(120), 0)
        log = program.log()
        self.assertIn("downloadThread: done", log, "\n".join(log))
        self.assertNotIn("Update incomplete - see debug.log", log)
        self.assertFalse(any(line.startswith("downloadThread: errors") for line in log), "\n".join(log))
        # No execute bit to set or to find wrong, whatever the flags say.
        self.assertFalse(any(line.startswith("parseFileList: made ") or "cannot set the mode" in line
                             for line in log), "\n".join(log))
        return program, log

    def test_flags_change_nothing_and_dropped_files_go(self):
        first = {"tools/launch.sh": b"#!/bin/sh\r\n", "bin/app.exe": b"MZ app", "keep.txt": b"keep\r\n",
                 "lang/fr/file24.dat": b"fr", "cfg/notes.txt": b"release notes"}
        second = {"tools/launch.sh": b"#!/bin/sh\r\n", "bin/app.exe": b"MZ app", "keep.txt": b"keep\r\n"}
        server = self.start_ftp({})
        publish(server.root, 1, first, {"tools/launch.sh", "bin/app.exe"})
        program, log = self.run_once(server)
        self.assertEqual(wh.harness.mirror_differences(server.root, program.directory), [], "\n".join(log))

        directory = program.directory
        with open(os.path.join(directory, "cfg", "notes.txt"), "wb") as f:
            f.write(b"my own notes!")
        with open(os.path.join(directory, "lang", "mine.txt"), "wb") as f:
            f.write(b"mine")
        # The second release turns one executable plain and drops three files.
        publish(server.root, 2, second, {"bin/app.exe"})
        _, log = self.run_once(server, directory=directory)
        text = "\n".join(log)
        for path, content in second.items():
            with open(os.path.join(directory, *path.split("/")), "rb") as f:
                self.assertEqual(f.read(), content, path)
        self.assertFalse(os.path.exists(os.path.join(directory, "lang", "fr")), text)
        with open(os.path.join(directory, "lang", "mine.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mine")
        with open(os.path.join(directory, "cfg", "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), b"my own notes!")
        self.assertIn("removeDroppedFiles: removed lang/fr/file24.dat: no longer in the release", log)
        self.assertIn("removeDroppedFiles: removed the empty directory lang/fr/", log)
        self.assertIn("removeDroppedFiles: kept cfg/notes.txt: no longer in the release, but changed here since "
                      "an update wrote it", log)
        self.assertIn("downloadThread: files removed: 1", log)
        self.assertFalse(any("Downloading" in line for line in log), text)


if __name__ == "__main__":
    unittest.main()

"""The release before, kept and put back: after an update from release 1 to release 2 the real
program puts release 1 back with `upd --restore-previous`, byte for byte and archive members
included, asking no server anything; a second restore without an update in between is refused
with a line; a start that would update by itself (no window image) leaves the restored release
alone until `upd --no-window`; and the log says how much the kept files take. In the build
without a key and in the build with the test key (which also drops a file, kept and put back)."""

import os
import shutil
import subprocess
import unittest

import harness
import test_post_install
from test_switch_crash import tree_of, which_release, environment

SHARED = b"the same in both releases\n" * 100


def members(n):
    return {"maps/overview.txt": ("the maps of release %d\n" % n).encode() * n,
            "maps/level1.map": bytes([n]) * (7000 + n)}


def release(n, drops):
    files = {"readme.txt": ("release %d\n" % n).encode() * n,
             "data/big.bin": harness.pseudo_random_bytes((3 << 20) + n, n),
             "data/same.txt": SHARED,
             # Two files with one content: kept once.
             "twins/a.txt": ("twin of release %d\n" % n).encode() * n,
             "twins/b.txt": ("twin of release %d\n" % n).encode() * n,
             "maps.tgz": harness.tgz(members(n))}
    if n == 1 and drops:
        files["old/only-in-1.txt"] = b"release 1 alone has this\n"
    if n == 2:
        files["new/only-in-2.txt"] = b"release 2 brought this\n"
    return files


def view(n, drops):
    out = dict(release(n, drops))
    out.update(members(n))
    return out


def megabytes(size):
    tenths = (size * 10 + (1 << 19)) >> 20
    return "%d.%d MB" % (tenths // 10, tenths % 10)


class RestoreTest(harness.SystemTest):

    def serve(self, name, files):
        root = self.path(name)
        os.makedirs(root)
        harness.write_tree(root, files)
        server = harness.FtpServer(root, self.path(name + ".log"))
        self.addCleanup(server.stop)
        server.start()
        return server

    def upd(self, directory, *options):
        done = subprocess.run([os.path.join(directory, "upd")] + list(options), cwd=directory,
                              env=environment(), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120, start_new_session=True)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def log(self, directory):
        with open(os.path.join(directory, "debug.log"), encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def one_build(self, name, program, publish, drops):
        views = {n: view(n, drops) for n in (1, 2)}
        servers = {n: self.serve("remote-%s-%d" % (name, n), publish(release(n, drops))) for n in (1, 2)}
        directory = harness.layout_program(self.path("app-" + name.replace(" ", "-")), servers[1].url(),
                                           images=[], program=program)
        code, stderr = self.upd(directory, "--no-window")
        self.assertEqual(code, 0, stderr)
        self.assertEqual(which_release(tree_of(directory)[0], views), 1)
        with open(os.path.join(directory, "bin", "host.ini"), "w") as f:
            f.write(servers[2].url() + "\n")
        code, stderr = self.upd(directory, "--no-window")
        self.assertEqual(code, 0, stderr)
        self.assertEqual(which_release(tree_of(directory)[0], views), 2)

        # What the update replaced or removed, each content once: what it keeps.
        before, after = release(1, drops), release(2, drops)
        changed = [path for path, content in before.items() if after.get(path) != content and (drops or path in after)]
        kept = {before[path] for path in changed}
        line = [l for l in self.log(directory) if l.startswith("switchRelease: upd-previous/ keeps the release before")]
        self.assertEqual(len(line), 1, "\n".join(self.log(directory)))
        self.assertTrue(line[0].endswith(": %d changed files, %s" % (len(changed), megabytes(sum(len(c) for c in kept)))),
                        line[0])
        # One object a content, the twins' one shared: what the log counts is what the disk holds.
        objects = os.path.join(directory, "upd-previous", "objects")
        self.assertEqual(sorted(os.path.getsize(os.path.join(objects, name)) for name in os.listdir(objects)),
                         sorted(len(content) for content in kept))

        asked = {n: len(server.commands()) for n, server in servers.items()}
        code, stderr = self.upd(directory, "--restore-previous")
        self.assertEqual(code, 0, stderr + "\n".join(self.log(directory)))
        files, temporaries = tree_of(directory)
        self.assertEqual(which_release(files, views), 1, "not release 1 byte for byte:\n" +
                         "\n".join(sorted(set(files) ^ set(views[1]))))
        self.assertEqual(temporaries, [])
        self.assertEqual({n: len(server.commands()) for n, server in servers.items()}, asked,
                         "a restore asked a server")
        self.assertIn("restorePrevious: the previous release is back: ", "\n".join(self.log(directory)))

        # Twice without an update between: refused, the tree as it is.
        code, stderr = self.upd(directory, "--restore-previous")
        self.assertEqual(code, 1, stderr)
        self.assertIn("restorePrevious: refused: the previous release was put back already; an update keeps the "
                      "files it replaces for the next", self.log(directory))
        self.assertEqual(which_release(tree_of(directory)[0], views), 1)

        # A start that updates by itself (no window image) leaves the restored release alone.
        code, stderr = self.upd(directory)
        self.assertEqual(code, 0, stderr)
        self.assertIn("startUp: the previous release was put back; no update runs until Update or upd --no-window",
                      self.log(directory))
        self.assertEqual(which_release(tree_of(directory)[0], views), 1)
        self.assertEqual({n: len(server.commands()) for n, server in servers.items()}, asked)

        # An update asked for ends the pin and brings release 2; a restore is then allowed again.
        code, stderr = self.upd(directory, "--no-window")
        self.assertEqual(code, 0, stderr)
        self.assertEqual(which_release(tree_of(directory)[0], views), 2)
        code, stderr = self.upd(directory, "--restore-previous")
        self.assertEqual(code, 0, stderr)
        self.assertEqual(which_release(tree_of(directory)[0], views), 1)
        for server in servers.values():
            server.stop()

    def test_the_release_before_is_put_back_without_a_request(self):
        self.one_build("without a key", None, lambda files: files, False)
        if os.path.exists(test_post_install.TEST_KEY_PROGRAM):
            self.one_build("with the test key", test_post_install.TEST_KEY_PROGRAM, test_post_install.published,
                           True)


if __name__ == "__main__":
    unittest.main()

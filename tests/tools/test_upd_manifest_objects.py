"""upd-manifest --objects and --prune-objects, read back from the tree the built tool leaves.

Every file and variant the manifest names must lie in upd-objects/ under the name of its own
BLAKE2b-256 with exactly those bytes; a release after it adds only what changed; a prune keeps
what the last K releases (and the entry points at the top) need and nothing else. With --objects
the plain entry point stays beside the objects' one, in the format a program that reads no
objects takes; each entry point's time is later than every one before it.
"""
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from test_upd_manifest_variants import TOOL, b2, noise, parse, read, read_tree, text, write_tree


def object_path(top, digest):
    return os.path.join(top, "upd-objects", digest[:2], digest)


def named_digests(listed):
    """Every digest a parsed manifest names: files, compressed copies, patches."""
    names = set()
    for entry in listed.values():
        names.add(entry["hash"])
        if entry["zstd"]:
            names.add(entry["zstd"][1])
        names.update(patch[1] for patch in entry["patches"])
    return names


def stored_objects(top):
    """{digest: bytes} of every file below upd-objects/ but the kept manifests."""
    found = {}
    for path, data in read_tree(os.path.join(top, "upd-objects")).items():
        if not path.startswith("manifests" + os.sep):
            found[os.path.basename(path)] = data
    return found


PLAIN = "upd-manifest.txt"
OBJECTS = "upd-manifest-objects.txt"


def first_line(top, name):
    """The first line of the entry point `name` in `top`, or None when there is none."""
    path = os.path.join(top, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.readline().rstrip("\n")


class Objects(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="upd-objects-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.top = os.path.join(self.scratch, "release")

    def run_tool(self, *arguments, expect=0):
        done = subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, expect, done.stdout + done.stderr)
        return done

    def release(self, version, files, *options):
        """Lays out `files` as the whole release in self.top (the objects stay) and runs the tool."""
        for name in os.listdir(self.top) if os.path.isdir(self.top) else []:
            path = os.path.join(self.top, name)
            if name not in ("upd-objects", "upd-delta", PLAIN, OBJECTS):
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        write_tree(self.top, files)
        self.run_tool("--version", str(version), *options, self.top)
        # The objects' entry point when there is one: the one a program that reads objects takes.
        name = OBJECTS if os.path.exists(os.path.join(self.top, OBJECTS)) else PLAIN
        with open(os.path.join(self.top, name)) as f:
            return parse(f.read())

    def test_every_file_and_variant_lies_under_its_own_hash(self):
        old_text = text(1, 30000)
        v1 = {"app/app.js": old_text, "lib/noise.bin": noise(2, 4000), "empty": b"", "doc/readme.txt": text(3, 500)}
        old = os.path.join(self.scratch, "old")
        write_tree(old, v1)
        first, listed1 = self.release(1, v1, "--objects", "--compress")
        self.assertEqual(first, "upd-manifest 4")
        v2 = dict(v1)
        v2["app/app.js"] = old_text[:50000] + b"changed();\n" + old_text[50000:]
        self.release(2, v2, "--objects", "--previous", old)
        first, listed = self.release(2, v2, "--objects", "--previous", old)
        self.assertEqual(first, "upd-manifest 4")
        self.assertTrue(listed["app/app.js"]["patches"], "the row needs a patch")
        self.assertTrue(listed["doc/readme.txt"]["zstd"], "the row needs a compressed copy")
        stored = stored_objects(self.top)
        for path, entry in listed.items():
            with self.subTest(path=path):
                self.assertEqual(stored[entry["hash"]], v2[path])
                if entry["zstd"]:
                    size, digest = entry["zstd"]
                    self.assertEqual(stored[digest], read(os.path.join(self.top, "upd-delta", path + ".zst")))
                    self.assertEqual((len(stored[digest]), b2(stored[digest])), (size, digest))
                for size, digest, base in entry["patches"]:
                    self.assertEqual((len(stored[digest]), b2(stored[digest])), (size, digest))
                    self.assertEqual(base, b2(v1[path]))
        # Every object's name is its content's digest, in the directory of its first two digits.
        for digest, data in stored.items():
            self.assertEqual(b2(data), digest)
            self.assertTrue(os.path.isfile(object_path(self.top, digest)))
        # Release 1's objects stay beside release 2's; both manifests are kept as they were written.
        self.assertLessEqual(named_digests(listed1) | named_digests(listed), set(stored))
        with open(os.path.join(self.top, OBJECTS), "rb") as f:
            self.assertEqual(read(os.path.join(self.top, "upd-objects", "manifests", "2.txt")), f.read())
        self.assertTrue(os.path.isfile(os.path.join(self.top, "upd-objects", "manifests", "1.txt")))
        # The plain paths stay: a program that reads only the plain tree finds it whole, named by
        # the plain entry point with the same files and variants.
        for path, data in v2.items():
            self.assertEqual(read(os.path.join(self.top, path)), data)
        with open(os.path.join(self.top, PLAIN)) as f:
            plain_first, plain_listed = parse(f.read())
        self.assertEqual(plain_first, "upd-manifest 2")
        self.assertEqual(plain_listed, listed)

    def test_the_entry_points_follow_the_objects(self):
        files = {"a.txt": b"a\n"}
        cases = [
            # (options of the first run, of the second run, first lines of the plain entry point
            # and of the objects' one after the second; None: not there)
            ((), (), "upd-manifest 1", None),
            (("--objects",), (), "upd-manifest 1", "upd-manifest 4"),  # re-signing keeps them
            (("--objects",), ("--no-objects",), "upd-manifest 1", None),
            ((), ("--objects",), "upd-manifest 1", "upd-manifest 4"),
            # The plain entry point goes, and re-signing does not bring it back.
            (("--objects-only",), (), None, "upd-manifest 4"),
            (("--objects",), ("--objects-only",), None, "upd-manifest 4"),
            (("--objects-only",), ("--objects",), "upd-manifest 1", "upd-manifest 4"),
            (("--objects-only",), ("--no-objects",), "upd-manifest 1", None),
        ]
        for first_options, second_options, plain, objects in cases:
            with self.subTest(first=first_options, second=second_options):
                shutil.rmtree(self.top, ignore_errors=True)
                self.release(1, files, *first_options)
                # Each entry point's signature, as the publisher made it: one that stays with an
                # entry point that goes would sign nothing there.
                for name in (PLAIN, OBJECTS):
                    if os.path.exists(os.path.join(self.top, name)):
                        with open(os.path.join(self.top, name + ".minisig"), "w") as f:
                            f.write("signature\n")
                self.release(1, files, *second_options)
                self.assertEqual((first_line(self.top, PLAIN), first_line(self.top, OBJECTS)), (plain, objects))
                for name, line in ((PLAIN, plain), (OBJECTS, objects)):
                    if line is None:
                        self.assertFalse(os.path.exists(os.path.join(self.top, name + ".minisig")), name)
        for both in (("--objects", "--no-objects"), ("--objects-only", "--no-objects")):
            with self.subTest(refused=both):
                self.run_tool("--version", "1", *both, self.top, expect=2)

    def test_each_entry_point_is_later_than_the_one_before(self):
        # nginx's validator is the time (in seconds) and the size: two manifests of one size
        # written within one second would pass for the same at any cache. Each row publishes two
        # releases of the same manifest size at once; the second's time must be later.
        cases = [
            # (where the second release is made, with --previous naming the first)
            ("the same directory", False),
            ("a directory of its own", False),
            ("a directory of its own, the first as --previous", True),
        ]
        for where, previous in cases:
            with self.subTest(where=where):
                shutil.rmtree(self.scratch)
                os.makedirs(self.scratch)
                first = os.path.join(self.scratch, "one")
                second = first if where == "the same directory" else os.path.join(self.scratch, "two")
                write_tree(first, {"a.txt": b"1\n"})
                # Right after a second begins, so that both would fall within it.
                deadline = time.monotonic() + 3
                while time.time() % 1 > 0.1 and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.run_tool("--version", "1", "--objects", first)
                sizes = {name: os.path.getsize(os.path.join(first, name)) for name in (PLAIN, OBJECTS)}
                times = {name: os.stat(os.path.join(first, name)).st_mtime for name in (PLAIN, OBJECTS)}
                write_tree(second, {"a.txt": b"2\n"})
                self.run_tool("--version", "2", "--objects", *(("--previous", first) if previous else ()), second)
                for name in (PLAIN, OBJECTS):
                    self.assertEqual(os.path.getsize(os.path.join(second, name)), sizes[name], name)
                    self.assertGreater(int(os.stat(os.path.join(second, name)).st_mtime), int(times[name]), name)

    def test_an_object_that_lay_there_is_kept_and_a_stranger_refused(self):
        files = {"a.txt": b"a\n", "b.txt": b"b\n"}
        self.release(1, files, "--objects")
        kept = object_path(self.top, b2(b"a\n"))
        stamp = os.stat(kept).st_mtime_ns
        done = self.run_tool("--version", "2", "--objects", self.top)
        self.assertIn("0 written (0 bytes), 2 there already", done.stdout)
        self.assertEqual(os.stat(kept).st_mtime_ns, stamp)
        # A name there the tool did not write would be mistaken for a release file nowhere, but it
        # is no object either: the publisher hears of it.
        with open(os.path.join(self.top, "upd-objects", "stray.txt"), "wb") as f:
            f.write(b"x")
        done = self.run_tool("--version", "3", "--objects", self.top, expect=1)
        self.assertIn("upd-objects/stray.txt: cannot be published", done.stderr)

    def test_a_prune_keeps_what_the_last_releases_need(self):
        releases = [
            {"keep.txt": b"same in every release\n", "v.txt": b"one\n", "only1.txt": b"only in 1\n"},
            {"keep.txt": b"same in every release\n", "v.txt": b"two\n"},
            {"keep.txt": b"same in every release\n", "v.txt": b"three\n", "back.txt": b"one\n"},
        ]
        listed = [named_digests(self.release(i + 1, files, "--objects")[1]) for i, files in enumerate(releases)]
        cases = [
            # (K, versions whose objects must stay)
            (3, [1, 2, 3]),
            (2, [2, 3]),
            (1, [3]),
        ]
        for keep, versions in cases:
            with self.subTest(keep=keep):
                done = self.run_tool("--prune-objects", str(keep), self.top)
                stored = stored_objects(self.top)
                wanted = set().union(*(listed[v - 1] for v in versions))
                self.assertEqual(set(stored), wanted, done.stdout)
                kept_manifests = sorted(os.listdir(os.path.join(self.top, "upd-objects", "manifests")))
                self.assertEqual(kept_manifests, ["%d.txt" % v for v in versions])
        # "one\n" was v.txt in release 1 and is back.txt in 3: one object, still there.
        self.assertTrue(os.path.isfile(object_path(self.top, b2(b"one\n"))))
        self.assertFalse(os.path.exists(object_path(self.top, b2(b"only in 1\n"))))

    def test_a_prune_removes_nothing_when_a_kept_manifest_does_not_read(self):
        self.release(1, {"a.txt": b"a\n"}, "--objects")
        self.release(2, {"b.txt": b"b\n"}, "--objects")
        with open(os.path.join(self.top, "upd-objects", "manifests", "2.txt"), "ab") as f:
            f.write(b"not a line\n")
        before = stored_objects(self.top)
        done = self.run_tool("--prune-objects", "1", self.top, expect=1)
        self.assertIn("2.txt", done.stderr)
        self.assertEqual(stored_objects(self.top), before)
        for wrong in ("0", "x", "-1"):
            with self.subTest(keep=wrong):
                self.run_tool("--prune-objects", wrong, self.top, expect=2)

    def test_a_prune_keeps_what_the_manifest_at_the_top_names(self):
        # The manifest at the top has no kept copy (lost, or the tree copied without it): the one
        # kept release and the top one keep theirs, release 1's go.
        self.release(1, {"a.txt": b"a\n"}, "--objects")
        self.release(2, {"b.txt": b"b\n"}, "--objects")
        self.release(3, {"c.txt": b"c\n"}, "--objects")
        os.remove(os.path.join(self.top, "upd-objects", "manifests", "3.txt"))
        self.run_tool("--prune-objects", "1", self.top)
        self.assertEqual(set(stored_objects(self.top)), {b2(b"b\n"), b2(b"c\n")})


if __name__ == "__main__":
    unittest.main()

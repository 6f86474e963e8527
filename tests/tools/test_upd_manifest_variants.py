"""upd-manifest's compressed copies and patches, checked with the real zstd command line.

Each case builds small releases in a temporary folder, runs the built tool on them and reads back
what it wrote: the manifest's variant lines, and the files in upd-delta/, which `zstd -d` (with
`--patch-from=OLD` for a patch) must turn into the file the manifest names.
"""
import hashlib
import os
import random
import shutil
import subprocess
import tempfile
import unittest

BINARY_DIR = os.environ.get("UPD_BINARY_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))
TOOL = os.path.join(BINARY_DIR, "upd-manifest")
PATCH_SIZE_LIMIT = 64 << 20


def b2(data):
    return hashlib.blake2b(data, digest_size=32).hexdigest()


def text(seed, words):
    """Deterministic text that compresses like source code."""
    rng = random.Random(seed)
    vocabulary = ["function", "return", "const", "let", "value", "index", "node", "type", "if", "else",
                  "=>", "{", "}", "(", ")", ";", "\n", "  "] + ["name%d" % i for i in range(200)]
    return " ".join(rng.choice(vocabulary) for _ in range(words)).encode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def noise(seed, size):
    return random.Random(seed).randbytes(size)


def write_tree(top, files):
    for path, data in files.items():
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def read_tree(top):
    found = {}
    for dirpath, _, names in os.walk(top):
        for name in names:
            full = os.path.join(dirpath, name)
            found[os.path.relpath(full, top)] = read(full)
    return found


def parse(manifest_text):
    """{path: {"size", "hash", "zstd": (size, hash) or None, "patches": [(size, hash, base)]}}."""
    files, current = {}, None
    lines = manifest_text.split("\n")
    for line in lines[1:]:
        if line[:1].isdigit():
            size, rest = line.split(" ", 1)
            digest, path = rest[:64], rest[66:]
            current = files[path] = {"size": int(size), "hash": digest, "zstd": None, "patches": []}
        elif line.startswith("zstd "):
            _, size, digest = line.split(" ")
            current["zstd"] = (int(size), digest)
        elif line.startswith("patch "):
            _, size, digest, base = line.split(" ")
            current["patches"].append((int(size), digest, base))
    return lines[0], files


class Tool(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="upd-variants-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def tree(self, name, files):
        top = os.path.join(self.scratch, name)
        write_tree(top, files)
        return top

    def run_tool(self, release, *options, expect=0):
        done = subprocess.run([TOOL, "--version", "3", *options, release], capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(done.returncode, expect, done.stderr)
        return done

    def manifest(self, release):
        with open(os.path.join(release, "upd-manifest.txt")) as f:
            return parse(f.read())

    def decode(self, variant, old=None):
        command = ["zstd", "-q", "-d", "-c", variant]
        if old is not None:
            command[3:3] = ["--patch-from=" + old]
        return subprocess.run(command, capture_output=True, check=True, timeout=120).stdout

    def check_variants(self, release, files, olds):
        """Every variant line names a file of that size and hash that decodes to its file."""
        with open(os.path.join(release, "upd-manifest.txt")) as f:
            _, listed = parse(f.read())
        for path, entry in listed.items():
            content = read(os.path.join(release, path))
            if entry["zstd"]:
                copy = os.path.join(release, "upd-delta", path + ".zst")
                self.assertEqual((len(read(copy)), b2(read(copy))), entry["zstd"], path)
                self.assertEqual(self.decode(copy), content, path)
                self.assertLess(entry["zstd"][0], entry["size"], path)
            for size, digest, base in entry["patches"]:
                patch = os.path.join(release, "upd-delta", "%s.%s.patch" % (path, base[:16]))
                data = read(patch)
                self.assertEqual((len(data), b2(data)), (size, digest), path)
                old = olds[base]
                self.assertEqual(self.decode(patch, old), content, path)
                self.assertLess(size, entry["zstd"][0] if entry["zstd"] else entry["size"], path)

    def test_patches_and_copies_decode_with_the_zstd_command_line(self):
        base_text = text(1, 40000)
        old_files = {
            "app.js": base_text,
            "lib/unchanged.txt": text(2, 3000),
            "lib/noise.bin": noise(3, 5000),
            "gone.txt": text(4, 100),
            "empty": b"",
        }
        new_files = {
            # A few lines changed in the middle of a large text: a patch of a few hundred bytes.
            "app.js": base_text[:90000] + b"const added = 42;\n" + base_text[90100:],
            "lib/unchanged.txt": old_files["lib/unchanged.txt"],
            # Incompressible and changed: neither variant is smaller than the file.
            "lib/noise.bin": noise(5, 5000),
            "new/readme.txt": text(6, 2000),
            "empty": b"",
        }
        old = self.tree("old", old_files)
        new = self.tree("new", new_files)
        self.run_tool(new, "--previous", old)
        first, listed = self.manifest(new)
        self.assertEqual(first, "upd-manifest 2")
        olds = {b2(data): os.path.join(old, path) for path, data in old_files.items()}
        self.check_variants(new, new_files, olds)
        self.assertEqual(len(listed["app.js"]["patches"]), 1)
        self.assertEqual(listed["app.js"]["patches"][0][2], b2(old_files["app.js"]))
        self.assertLess(listed["app.js"]["patches"][0][0], 1000)
        # Unchanged: nothing to patch from; new: nothing to patch from; both still compressed.
        self.assertEqual(listed["lib/unchanged.txt"]["patches"], [])
        self.assertIsNotNone(listed["lib/unchanged.txt"]["zstd"])
        self.assertEqual(listed["new/readme.txt"]["patches"], [])
        self.assertIsNotNone(listed["new/readme.txt"]["zstd"])
        self.assertEqual(listed["lib/noise.bin"], {"size": 5000, "hash": b2(new_files["lib/noise.bin"]),
                                                   "zstd": None, "patches": []})
        self.assertEqual(listed["empty"]["zstd"], None)
        # The stock check of a release still works on a format 2 manifest.
        check = subprocess.run("grep '^[0-9]' upd-manifest.txt | cut -d' ' -f2- | b2sum -l 256 --check",
                               shell=True, cwd=new, capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # Nothing but the variants the manifest names lies in upd-delta.
        self.assertEqual(sorted(read_tree(os.path.join(new, "upd-delta"))),
                         sorted(["app.js.zst", "app.js.%s.patch" % b2(old_files["app.js"])[:16],
                                 "lib/unchanged.txt.zst", "new/readme.txt.zst"]))

    def test_each_older_release_gives_a_patch_from_its_own_content(self):
        v1 = text(10, 20000)
        v2 = v1[:50000] + b"// two\n" + v1[50000:]
        v3 = v2[:20000] + b"// three\n" + v2[20000:]
        one = self.tree("v1", {"main.js": v1, "same.js": text(11, 9000)})
        two = self.tree("v2", {"main.js": v2, "same.js": text(11, 9000)})
        three = self.tree("v3", {"main.js": v3, "same.js": text(12, 9000)})
        self.run_tool(three, "--previous", two, "--previous", one)
        _, listed = self.manifest(three)
        # Newest first, as given; the same old content in two releases needs one patch.
        self.assertEqual([p[2] for p in listed["main.js"]["patches"]], [b2(v2), b2(v1)])
        self.assertEqual([p[2] for p in listed["same.js"]["patches"]], [b2(text(11, 9000))])
        self.check_variants(three, None, {b2(v1): os.path.join(one, "main.js"), b2(v2): os.path.join(two, "main.js"),
                                          b2(text(11, 9000)): os.path.join(two, "same.js")})

    def test_a_second_run_writes_the_same_and_stale_variants_go(self):
        v1 = text(20, 20000)
        old = self.tree("old", {"a/keep.js": v1, "a/drop.js": text(21, 5000), "b/only.txt": text(22, 3000)})
        new = self.tree("new", {"a/keep.js": v1 + b"more\n", "a/drop.js": text(21, 5000) + b"x",
                                "b/only.txt": text(23, 3000)})
        self.run_tool(new, "--previous", old)
        manifest = read(os.path.join(new, "upd-manifest.txt"))
        variants = read_tree(os.path.join(new, "upd-delta"))
        self.run_tool(new, "--previous", old)
        self.assertEqual(read(os.path.join(new, "upd-manifest.txt")), manifest)
        self.assertEqual(read_tree(os.path.join(new, "upd-delta")), variants)

        # A temporary an interrupted run left, and a release that lost a file and changed another.
        write_tree(os.path.join(new, "upd-delta"), {"a/keep.js.0000000000000000.patch.tmp": b"half"})
        os.remove(os.path.join(new, "b", "only.txt"))
        os.rmdir(os.path.join(new, "b"))
        with open(os.path.join(new, "a", "keep.js"), "ab") as f:
            f.write(b"and more\n")
        done = self.run_tool(new, "--previous", old)
        _, listed = self.manifest(new)
        kept = {"a/keep.js.zst", "a/drop.js.zst", "a/keep.js.%s.patch" % b2(v1)[:16],
                "a/drop.js.%s.patch" % b2(text(21, 5000))[:16]}
        self.assertEqual(set(read_tree(os.path.join(new, "upd-delta"))), kept)
        self.assertNotEqual(read_tree(os.path.join(new, "upd-delta"))["a/keep.js.%s.patch" % b2(v1)[:16]],
                            variants["a/keep.js.%s.patch" % b2(v1)[:16]])
        self.assertFalse(os.path.exists(os.path.join(new, "upd-delta", "b")), "an emptied directory stays")
        stale = (set(variants) | {"a/keep.js.0000000000000000.patch.tmp"}) - kept
        self.assertIn("b/only.txt.zst", stale)
        self.assertIn("%d stale files removed" % len(stale), done.stdout)
        self.check_variants(new, None, {b2(v1): os.path.join(old, "a/keep.js"),
                                        b2(text(21, 5000)): os.path.join(old, "a/drop.js")})

        # Told to drop them, the manifest is format 1 and nothing is left of them.
        self.run_tool(new, "--drop-variants")
        first, listed = self.manifest(new)
        self.assertEqual(first, "upd-manifest 1")
        self.assertTrue(all(e["zstd"] is None and not e["patches"] for e in listed.values()))
        self.assertFalse(os.path.exists(os.path.join(new, "upd-delta")))

    def test_what_else_lies_in_upd_delta_is_refused(self):
        cases = [
            # A file of the publisher's own would be lost among the variants.
            ("a file of its own there", {"upd-delta/notes.txt": b"mine"}, "upd-delta/notes.txt: cannot be published"),
            ("a patch-like name with upper-case digits", {"upd-delta/a.0123456789ABCDEF.patch": b"x"},
             "upd-delta/a.0123456789ABCDEF.patch: cannot be published"),
            ("a file named like the directory", {"upd-delta": b"file"}, "upd-delta: cannot be published"),
            ("the directory in other case", {"UPD-Delta/a.zst": b"x"}, "UPD-Delta/: cannot be published"),
        ]
        for name, extra, said in cases:
            with self.subTest(name):
                release = self.tree(name, {"readme.txt": text(30, 500), **extra})
                done = self.run_tool(release, "--compress", expect=1)
                self.assertIn(said, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(release, "upd-manifest.txt")))
                self.assertEqual({k: v for k, v in read_tree(release).items()},
                                 {os.path.normpath(k): v for k, v in {"readme.txt": text(30, 500), **extra}.items()})

    def test_a_variant_a_directory_needs_is_left_out(self):
        # "a"'s compressed copy would be the file upd-delta/a.zst, where "a.zst/b"'s copy needs a
        # directory.
        release = self.tree("clash", {"a": text(40, 3000), "a.zst/b": text(41, 3000)})
        done = self.run_tool(release, "--compress")
        _, listed = self.manifest(release)
        self.assertIsNone(listed["a"]["zstd"])
        self.assertIsNotNone(listed["a.zst/b"]["zstd"])
        self.assertIn("left out, a directory of another variant needs its path: upd-delta/a.zst", done.stderr)
        self.check_variants(release, None, {})

    def test_no_patch_past_the_size_limit(self):
        # Sparse and zeros: quick to write and to compress, but past the limit for a patch.
        big_old = self.tree("big-old", {"small-now": b""})
        with open(os.path.join(big_old, "small-now"), "wb") as f:
            f.truncate(PATCH_SIZE_LIMIT + 1)
        with open(os.path.join(big_old, "big-now"), "wb") as f:
            f.write(text(50, 2000))
        new = self.tree("big-new", {"small-now": text(51, 2000)})
        with open(os.path.join(new, "big-now"), "wb") as f:
            f.write(text(50, 2000))
            f.truncate(PATCH_SIZE_LIMIT + 1)
        self.run_tool(new, "--previous", big_old)
        _, listed = self.manifest(new)
        for path in ("small-now", "big-now"):
            self.assertEqual(listed[path]["patches"], [], path)
            self.assertIsNotNone(listed[path]["zstd"], path)
        self.check_variants(new, None, {})


if __name__ == "__main__":
    unittest.main()

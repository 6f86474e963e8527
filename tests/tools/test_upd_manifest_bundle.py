"""upd-manifest --bundle, read back from the directory the built tool writes for a stick or a share.

A bundle holds the entry point exactly as signed and every file the manifest names under the name
of its own BLAKE2b-256, and nothing else: no plain path, no variant, no kept manifest. A release
that is not signed, or whose files are not what its manifest says, gives no bundle's entry point.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from test_upd_manifest_variants import TOOL, b2, noise, parse, read, read_tree, text, write_tree

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TEST_KEY = os.path.join(SOURCE_DIR, "tests", "fixtures", "minisign", "test.key")

FIRST = {"readme.txt": b"hello\n", "data/big.bin": noise(1, 200000), "docs/a b.txt": text(2, 3000),
         "docs/copy.txt": b"hello\n"}
SECOND = dict(FIRST, **{"data/big.bin": noise(3, 200000), "new/added.bin": noise(4, 5000)})


class Bundle(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="upd-bundle-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.release = os.path.join(self.scratch, "release")
        self.bundle = os.path.join(self.scratch, "stick", "game")

    def tool(self, *arguments, expect=0):
        done = subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, expect, done.stdout + done.stderr)
        return done

    def publish(self, version, files, options=(), sign=True):
        if os.path.isdir(self.release):
            for name in os.listdir(self.release):
                if name != "upd-objects":
                    path = os.path.join(self.release, name)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        write_tree(self.release, files)
        self.tool("--version", str(version), *options, self.release)
        if sign:
            subprocess.run(["minisign", "-S", "-s", TEST_KEY, "-m", os.path.join(self.release, "upd-manifest.txt")],
                           check=True, capture_output=True, timeout=60)

    def expected(self, files):
        """What the bundle must hold for the release now in self.release: its entry point, its objects."""
        wanted = {name: read(os.path.join(self.release, name))
                  for name in ("upd-manifest.txt", "upd-manifest.txt.minisig")}
        for data in files.values():
            digest = b2(data)
            wanted[os.path.join("upd-objects", digest[:2], digest)] = data
        return wanted

    def test_a_bundle_holds_the_entry_point_and_the_objects_alone(self):
        cases = [
            # The objects come from the release's own upd-objects/, its variants left out.
            ("a release by objects", ["--objects", "--compress"]),
            # A release at plain paths gives the same bundle: each object made from its path.
            ("a release at plain paths", ["--compress"]),
            ("a release without variants", []),
        ]
        for why, options in cases:
            with self.subTest(why):
                shutil.rmtree(self.scratch)
                os.makedirs(self.scratch)
                self.publish(7, FIRST, options)
                done = self.tool("--bundle", self.bundle, self.release)
                self.assertEqual(read_tree(self.bundle), self.expected(FIRST))
                # readme.txt and docs/copy.txt share one object.
                self.assertIn("version 7, 4 files: 3 objects written", done.stdout)
                self.assertEqual(parse(read(os.path.join(self.bundle, "upd-manifest.txt")).decode())[1].keys(),
                                 FIRST.keys())

    def test_a_refreshed_bundle_adds_only_what_changed(self):
        self.publish(1, FIRST, ["--objects"])
        self.tool("--bundle", self.bundle, self.release)
        first = read_tree(self.bundle)
        self.publish(2, SECOND, ["--objects"])
        done = self.tool("--bundle", self.bundle, self.release)
        self.assertIn("5 files: 2 objects written", done.stdout)
        held = read_tree(self.bundle)
        # The first release's objects stay for a program still behind; the entry point is the second's.
        wanted = dict(first, **self.expected(SECOND))
        self.assertEqual(held, wanted)

    def test_what_gives_no_bundle(self):
        cases = [
            ("an unsigned release", False, None, "sign the manifest first"),
            # The file at its path is not what the manifest signs: no object may take its name.
            ("a file changed after its manifest", True, "docs/a b.txt", "docs/a b.txt: "),
        ]
        for why, sign, changed, said in cases:
            with self.subTest(why):
                shutil.rmtree(self.scratch)
                os.makedirs(self.scratch)
                self.publish(3, FIRST, [], sign=sign)
                if changed:
                    with open(os.path.join(self.release, changed), "ab") as f:
                        f.write(b"!")
                done = self.tool("--bundle", self.bundle, self.release, expect=1)
                self.assertIn(said, done.stderr)
                held = read_tree(self.bundle) if os.path.isdir(self.bundle) else {}
                self.assertNotIn("upd-manifest.txt", held)
                self.assertNotIn("upd-manifest.txt.minisig", held)
                for path, data in held.items():
                    self.assertEqual(os.path.basename(path), b2(data), path)

    def test_the_command_line(self):
        self.publish(1, FIRST)
        for why, arguments, said in [
            ("the release itself", ["--bundle", self.release, self.release], "--bundle names the release itself"),
            ("with a prune", ["--bundle", self.bundle, "--prune-objects", "2", self.release],
             "--bundle and --prune-objects cannot be given together"),
            ("no directory", ["--bundle"], "--bundle needs a value"),
        ]:
            with self.subTest(why):
                done = self.tool(*arguments, expect=2)
                self.assertIn(said, done.stderr)


if __name__ == "__main__":
    unittest.main()

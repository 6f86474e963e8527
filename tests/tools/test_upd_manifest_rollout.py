"""upd-manifest --rollout: the signed share and the release before it offers, read back.

The release before is named by the hashes of its manifest and signature as they lay in the
directory, both copied as objects; widening or signing again keeps what the manifest had; a
release still under a rollout is not the one offered; a prune keeps what the top manifest names.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from test_upd_manifest_variants import TOOL, b2, write_tree


def header(top, name=None):
    """The manifest's lines before its files, as {key: rest}: the objects' entry point's when
    there is one."""
    if name is None:
        objects = os.path.join(top, "upd-manifest-objects.txt")
        name = "upd-manifest-objects.txt" if os.path.exists(objects) else "upd-manifest.txt"
    lines = {}
    with open(os.path.join(top, name)) as f:
        for line in f.read().split("\n")[1:]:
            if line[:1].isdigit() or not line:
                break
            key, _, rest = line.partition(" ")
            lines[key] = rest
    return lines


class Rollout(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="upd-rollout-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.top = os.path.join(self.scratch, "release")

    def run_tool(self, *arguments, expect=0):
        done = subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, expect, done.stdout + done.stderr)
        return done

    def publish(self, version, *options):
        """Release `version` (one file that changes; 0: the release there signed again), its
        stand-in signature beside it."""
        if version:
            write_tree(self.top, {"app.txt": b"release %d\n" % version})
            done = self.run_tool("--version", str(version), *options, self.top)
        else:
            done = self.run_tool(*options, self.top)
        texts = {}
        for name in ("upd-manifest.txt", "upd-manifest-objects.txt"):
            manifest = os.path.join(self.top, name)
            if not os.path.exists(manifest):
                continue
            with open(manifest, "rb") as f:
                texts[name] = f.read()
            with open(manifest + ".minisig", "wb") as f:
                f.write(b"signature of " + texts[name][:40])
        return done, texts.get("upd-manifest-objects.txt", texts.get("upd-manifest.txt"))

    def object_bytes(self, digest):
        with open(os.path.join(self.top, "upd-objects", digest[:2], digest), "rb") as f:
            return f.read()

    def test_offers_the_release_before_and_keeps_it_as_the_share_widens(self):
        _, first = self.publish(1, "--objects")
        with open(os.path.join(self.top, "upd-manifest-objects.txt.minisig"), "rb") as f:
            first_signature = f.read()
        self.publish(2, "--rollout", "10")
        lines = header(self.top)
        self.assertEqual(lines["rollout"], "10")
        # The plain entry point carries the share, not the release found by objects.
        self.assertEqual(header(self.top, "upd-manifest.txt").get("rollout"), "10")
        self.assertNotIn("previous", header(self.top, "upd-manifest.txt"))
        version, manifest_hash, signature_hash = lines["previous"].split(" ")
        self.assertEqual(version, "1")
        # What the installations outside will check: exactly the bytes that were published.
        self.assertEqual(self.object_bytes(manifest_hash), first)
        self.assertEqual(b2(first), manifest_hash)
        self.assertEqual(self.object_bytes(signature_hash), first_signature)
        previous = lines["previous"]
        # Widening is signing the same release again with another share; with none, it is kept.
        self.publish(0, "--rollout", "50")
        self.assertEqual(header(self.top)["rollout"], "50")
        self.assertEqual(header(self.top)["previous"], previous)
        done, _ = self.publish(0)
        self.assertIn("the rollout to 50 %", done.stdout)
        self.assertEqual(header(self.top)["rollout"], "50")
        self.assertEqual(header(self.top)["previous"], previous)
        # Release 3 while 2 is still rolling out: 1 is the one everybody outside may have.
        self.publish(3, "--rollout", "5")
        self.assertEqual(header(self.top)["previous"], previous)
        # A prune keeps what the top manifest names, even with one release kept.
        self.run_tool("--prune-objects", "1", self.top)
        self.assertEqual(self.object_bytes(manifest_hash), first)
        # To all: neither line.
        self.publish(0, "--rollout", "100")
        self.assertNotIn("rollout", header(self.top))
        self.assertNotIn("previous", header(self.top))

    def test_no_release_before_without_objects(self):
        self.publish(1)
        done, _ = self.publish(2, "--rollout", "10")
        self.assertEqual(header(self.top)["rollout"], "10")
        self.assertNotIn("previous", header(self.top))
        self.assertIn("no release before offered outside the rollout", done.stdout)
        self.assertIn("--objects", done.stdout)

    def test_refuses_a_share_that_is_no_percentage(self):
        write_tree(self.top, {"app.txt": b"x\n"})
        for value in ("101", "05", "-1", "", "ten", "1000"):
            with self.subTest(value=value):
                done = self.run_tool("--version", "1", "--rollout", value, self.top, expect=2)
                self.assertIn("--rollout needs a share", done.stderr)
        self.run_tool("--version", "1", "--rollout", expect=2)
        self.assertFalse(os.path.exists(os.path.join(self.top, "upd-manifest.txt")))


if __name__ == "__main__":
    unittest.main()

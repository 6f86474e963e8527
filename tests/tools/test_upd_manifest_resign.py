"""upd-manifest run again on a release it made: what it keeps, what it drops, and that the same
inputs give the same bytes.

The release is made once with patches, compressed copies and a key hand-over; each case then
changes the directory or not and runs the tool again with other options, and compares what it
wrote with the first run's manifest and upd-delta/ (bytes, and the files' inode and mtime, which
show a variant kept as it lay rather than made again).
"""
import datetime
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from test_upd_manifest_variants import TOOL, b2, parse, read, text, write_tree

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
OTHER_PUB = os.path.join(SOURCE_DIR, "tests", "fixtures", "minisign", "other.pub")
TEST_PUB = os.path.join(SOURCE_DIR, "tests", "fixtures", "minisign", "test.pub")


def key_line(pub):
    with open(pub) as f:
        return "key " + f.read().splitlines()[1]


def day(offset):
    return (datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=offset)).isoformat()


def delta_state(release):
    """{path below upd-delta: (bytes, inode, mtime)}."""
    top = os.path.join(release, "upd-delta")
    found = {}
    for dirpath, _, names in os.walk(top):
        for name in names:
            full = os.path.join(dirpath, name)
            st = os.stat(full)
            found[os.path.relpath(full, top)] = (read(full), st.st_ino, st.st_mtime_ns)
    return found


OLD = {"a.js": text(1, 20000), "lib/b.txt": text(2, 6000), "same.txt": text(3, 3000)}
NEW = {"a.js": OLD["a.js"][:30000] + b"// new\n" + OLD["a.js"][30000:],
       "lib/b.txt": OLD["lib/b.txt"] + b"more\n", "same.txt": OLD["same.txt"], "d.txt": text(4, 3000)}


def replace_line(manifest, start, line):
    """The manifest with its line beginning `start` replaced by `line` (None: removed)."""
    lines = manifest.split("\n")
    out = [line if l.startswith(start) else l for l in lines]
    return "\n".join(l for l in out if l is not None)


def without_variants_of(manifest, path):
    """The manifest without the variant lines of `path`."""
    out, skipping = [], False
    for line in manifest.split("\n"):
        if line[:1].isdigit():
            skipping = line.endswith("  " + path)
        elif skipping and (line.startswith("zstd ") or line.startswith("patch ")):
            continue
        out.append(line)
    return "\n".join(out)


class Resign(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="upd-resign-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def tool(self, release, *options):
        return subprocess.run([TOOL, *options, release], capture_output=True, text=True, timeout=300)

    def first_release(self, name):
        old = os.path.join(self.scratch, name + "-old")
        new = os.path.join(self.scratch, name)
        write_tree(old, OLD)
        write_tree(new, NEW)
        done = self.tool(new, "--version", "2", "--previous", old, "--new-key", OTHER_PUB)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"made with zstd \d+\.\d+\.\d+ at level 19")
        return old, new

    def test_a_second_run_keeps_what_still_applies(self):
        def damage(release):
            # The same size, other bytes: what the manifest named no longer lies there.
            copy = os.path.join(release, "upd-delta", "same.txt.zst")
            with open(copy, "r+b") as f:
                f.write(b"\0" * 8)

        def change(release):
            with open(os.path.join(release, "lib", "b.txt"), "ab") as f:
                f.write(b"changed since\n")

        def nothing(release):
            pass

        cases = [
            # (name, change to the directory, options, the expected manifest from the first,
            #  the variants made again (else kept as they lay), what stderr must say)
            ("no options", nothing, [], lambda m: m, set(), ""),
            ("the same options again", nothing, ["--version", "2", "--previous", "OLD", "--new-key", OTHER_PUB],
             lambda m: m, set(), ""),
            ("--expires alone", nothing, ["--expires", day(200)],
             lambda m: replace_line(m, "expires ", "expires " + day(200)), set(), ""),
            ("a new version alone", nothing, ["--version", "3"], lambda m: replace_line(m, "version ", "version 3"),
             set(), ""),
            ("--drop-key", nothing, ["--drop-key"], lambda m: replace_line(m, "key ", None), set(), ""),
            ("another --new-key", nothing, ["--new-key", TEST_PUB],
             lambda m: replace_line(m, "key ", key_line(TEST_PUB)), set(), ""),
            # A file changed since: its variants no longer give it, the others stay.
            ("a file changed", change, [],
             lambda m: without_variants_of(m, "lib/b.txt"), None, ""),
            ("a kept copy damaged", damage, [], lambda m: without_variants_of(m, "same.txt"), set(),
             "not kept, no longer what the manifest named: upd-delta/same.txt.zst"),
            ("a kept copy damaged, --compress", damage, ["--compress"], lambda m: m, {"same.txt.zst"},
             "not kept, no longer what the manifest named: upd-delta/same.txt.zst"),
        ]
        for name, prepare, options, expected, remade, said in cases:
            with self.subTest(name):
                old, release = self.first_release(re.sub(r"\W", "_", name))
                first = read(os.path.join(release, "upd-manifest.txt")).decode()
                before = delta_state(release)
                prepare(release)
                options = [old if o == "OLD" else o for o in options]
                done = self.tool(release, *options)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(said, done.stderr)
                # Said once, with the way to patch them, when variants of changed files are dropped.
                dropped = re.findall(r"not kept: (\d+) variants of files changed or gone since", done.stdout)
                self.assertEqual(dropped, ["2"] if name == "a file changed" else [])
                second = read(os.path.join(release, "upd-manifest.txt")).decode()
                if name == "a file changed":
                    # Its new line and no variant; everything else as it was.
                    b = read(os.path.join(release, "lib", "b.txt"))
                    first = re.sub(r"\d+ [0-9a-f]{64}  lib/b.txt", "%d %s  lib/b.txt" % (len(b), b2(b)), first)
                self.assertEqual(second, expected(first))
                after = delta_state(release)
                _, listed = parse(second)
                named = {p + ".zst" for p, e in listed.items() if e["zstd"]}
                named |= {"%s.%s.patch" % (p, patch[2][:16]) for p, e in listed.items() for patch in e["patches"]}
                self.assertEqual(set(after), named, "upd-delta/ holds what the manifest names")
                for path in named:
                    self.assertEqual(b2(after[path][0]), {**{p + ".zst": e["zstd"][1] for p, e in listed.items()
                                                             if e["zstd"]},
                                                          **{"%s.%s.patch" % (p, x[2][:16]): x[1]
                                                             for p, e in listed.items() for x in e["patches"]}}[path])
                    if remade is not None and path not in remade:
                        self.assertEqual(after[path], before[path], path + " was made again")
                    elif remade is not None:
                        self.assertNotEqual(after[path][1:], before[path][1:], path + " was not made again")

    def test_drop_variants_leaves_format_1_and_keeps_the_key(self):
        _, release = self.first_release("drop")
        done = self.tool(release, "--drop-variants")
        self.assertEqual(done.returncode, 0, done.stderr)
        first, listed = parse(read(os.path.join(release, "upd-manifest.txt")).decode())
        self.assertEqual(first, "upd-manifest 1")
        self.assertTrue(all(e["zstd"] is None and not e["patches"] for e in listed.values()))
        self.assertFalse(os.path.exists(os.path.join(release, "upd-delta")))
        self.assertIn(key_line(OTHER_PUB) + "\n", read(os.path.join(release, "upd-manifest.txt")).decode())

    def test_a_manifest_there_that_cannot_be_read_is_refused(self):
        _, release = self.first_release("unreadable")
        path = os.path.join(release, "upd-manifest.txt")
        with open(path, "w") as f:
            f.write("upd-manifest 2\nversion two\n")
        before = delta_state(release)
        cases = [
            ([], 1),
            (["--version", "2", "--drop-key"], 1),
            (["--version", "2", "--drop-variants"], 1),
            (["--drop-key", "--drop-variants"], 1),  # the version too came from it
            (["--version", "2", "--drop-key", "--drop-variants"], 0),
        ]
        for options, status in cases:
            with self.subTest(" ".join(options)):
                done = self.tool(release, *options)
                self.assertEqual(done.returncode, status, done.stderr)
                if status == 0:
                    self.assertEqual(parse(read(path).decode())[0], "upd-manifest 1")
                    continue
                self.assertIn("give --version N --drop-key --drop-variants", done.stderr)
                self.assertEqual(read(path), b"upd-manifest 2\nversion two\n")
                self.assertEqual(delta_state(release), before)

    def test_the_same_inputs_give_the_same_bytes(self):
        _, one = self.first_release("one")
        _, two = self.first_release("two")
        self.assertEqual(read(os.path.join(one, "upd-manifest.txt")), read(os.path.join(two, "upd-manifest.txt")))
        self.assertEqual({p: s[0] for p, s in delta_state(one).items()},
                         {p: s[0] for p, s in delta_state(two).items()})

    def test_wrong_command_lines_write_nothing(self):
        cases = [
            # Nothing to take the version from.
            ("no version and no manifest", False, [], "--version is required"),
            ("a new key and none", True, ["--new-key", TEST_PUB, "--drop-key"], "cannot be given together"),
        ]
        for name, made, options, said in cases:
            with self.subTest(name):
                if made:
                    _, release = self.first_release(name.replace(" ", "-"))
                else:
                    release = os.path.join(self.scratch, name.replace(" ", "-"))
                    write_tree(release, {"a.txt": b"a"})
                manifest = os.path.join(release, "upd-manifest.txt")
                before = read(manifest) if made else None
                done = self.tool(release, *options)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(read(manifest) if os.path.exists(manifest) else None, before)

if __name__ == "__main__":
    unittest.main()

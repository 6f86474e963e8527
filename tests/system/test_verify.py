"""upd --verify and upd --repair on a real installation: a release published with the real tool and
minisign, served by the real nginx on loopback, installed by the real program built with the test
key. Verify hashes every file whatever the local index says; repair fetches exactly what verify
found changed or missing (counted in nginx's access log) and nothing else; extra files are listed
and left alone; and the window runs the same check on its V key."""

import hashlib
import os
import shutil
import subprocess
import unittest

import harness
from test_http import NGINX, Nginx
from test_progress import Artwork
from test_post_install import TEST_KEY_PROGRAM, published


def release_files():
    return {
        "readme.txt": b"release one\n",
        "data/big.bin": harness.pseudo_random_bytes(3 * 1024 * 1024 + 17, 38),
        "data/small.txt": b"the small file of release one\n",
        "docs/guide.txt": b"a guide\n" * 200,
        "lang/fr/strings.txt": b"bonjour\n",
        "maps.tgz": harness.tgz({"maps/level1.map": b"level one\n", "maps/level2.map": b"level two\n"}),
    }


def bare_environment():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}


def run_upd(directory, *options, timeout=120):
    result = subprocess.run([os.path.join(directory, "upd")] + list(options), cwd=directory,
                            env=bare_environment(), stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=timeout, start_new_session=True)
    return (result.returncode, result.stdout.decode("utf-8", "replace"),
            result.stderr.decode("utf-8", "replace"))


def findings(stdout):
    """The lines of verify that name a file, in the order given."""
    kinds = ("upd: changed: ", "upd: missing: ", "upd: extra: ")
    return [line for line in stdout.splitlines() if line.startswith(kinds)]


def file_requests(nginx):
    """The paths nginx was asked for that are files of the release, not its manifest."""
    out = []
    for line in nginx.requests():
        fields = line.split("\t")
        if len(fields) > 1 and not fields[1].startswith("/upd-manifest.txt"):
            out.append(fields[1].lstrip("/"))
    return out


def hide_change_from_index(directory, rel):
    """Rewrites the local index's line of rel to the file's stamp as it is now, keeping the hash of
    what the update wrote: a change that no stamp shows, as a disk's decay, or a tool that puts
    the times and the index back, leaves it."""
    st = os.stat(os.path.join(directory, rel))
    index = os.path.join(directory, "upd-index.txt")
    with open(index, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out, found = [], False
    for line in lines:
        if line.endswith("  " + rel):
            fields = line.split(" ")
            line = " ".join([str(st.st_size), str(st.st_mtime_ns), str(st.st_ctime_ns), str(st.st_dev),
                             str(st.st_ino), fields[5]]) + "  " + rel
            found = True
        out.append(line)
    if not found:
        raise AssertionError("%s is not in the local index:\n%s" % (rel, "\n".join(lines)))
    with open(index, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def change_in_place_times_back(directory):
    """Same size, other bytes, its times set back and the index's stamp with them."""
    path = os.path.join(directory, "data/small.txt")
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.write(b"THE")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    hide_change_from_index(directory, "data/small.txt")


def delete_file(directory):
    os.remove(os.path.join(directory, "lang/fr/strings.txt"))


def add_extra(directory):
    harness.write_tree(directory, {"saves/slot1.sav": b"the user's own\n"})


def shorten(directory):
    with open(os.path.join(directory, "docs/guide.txt"), "r+b") as f:
        f.truncate(10)


def link_in_place(directory):
    """A link to a file of the same bytes where the release has the file."""
    path = os.path.join(directory, "readme.txt")
    elsewhere = os.path.join(os.path.dirname(directory), "readme-elsewhere.txt")
    shutil.copy2(path, elsewhere)
    os.remove(path)
    os.symlink(elsewhere, path)


def change_archive_member(directory):
    """A member the archive unpacked, not in the manifest itself: neither extra nor checked."""
    with open(os.path.join(directory, "maps/level1.map"), "ab") as f:
        f.write(b"edited\n")


class VerifyTest(harness.SystemTest):

    def setUp(self):
        super().setUp()
        harness.require_file(TEST_KEY_PROGRAM)
        if not os.path.exists(NGINX):
            self.skipTest("nginx is not installed (scripts/install-deps installs it)")
        self.files = published(release_files())
        self.remote = self.path("remote")
        os.makedirs(self.remote)
        harness.write_tree(self.remote, self.files)
        self.nginx = Nginx(self.remote, self.tmp)
        self.addCleanup(self.nginx.stop)

    def install(self, name, program=TEST_KEY_PROGRAM, images=()):
        directory = harness.layout_program(self.path(name), self.nginx.url, images=images, program=program)
        code, out, err = run_upd(directory, "--no-window")
        self.assertEqual(code, 0, err)
        self.assertEqual(harness.mirror_differences(self.remote, directory), [])
        return directory

    def log(self, directory):
        with open(os.path.join(directory, "debug.log"), encoding="utf-8") as f:
            return f.read().splitlines()

    def test_verify_then_repair_table(self):
        cases = [
            # name, what is done to the installed tree, verify's findings, what repair fetches
            ("a clean tree is the release", [], [], []),
            ("a change no stamp shows is found by its hash", [change_in_place_times_back],
             ["upd: changed: data/small.txt: not the content the release signed"], ["data/small.txt"]),
            ("a deleted file is missing", [delete_file],
             ["upd: missing: lang/fr/strings.txt"], ["lang/fr/strings.txt"]),
            ("an extra file is listed and left, and is no fault of the release", [add_extra],
             ["upd: extra: saves/slot1.sav: not in release 1; left as it is"], []),
            ("another size is told without reading the file", [shorten],
             ["upd: changed: docs/guide.txt: 10 bytes, the release's 1600"], ["docs/guide.txt"]),
            ("what an archive unpacked is no extra file", [change_archive_member], [], []),
            ("a link is no file of the release, whatever it leads to", [link_in_place],
             ["upd: changed: readme.txt: a link stands where the release has a file"], ["readme.txt"]),
            ("all at once: repair fetches the changed and missing files only",
             [change_in_place_times_back, delete_file, add_extra, shorten],
             ["upd: changed: data/small.txt: not the content the release signed",
              "upd: changed: docs/guide.txt: 10 bytes, the release's 1600",
              "upd: missing: lang/fr/strings.txt",
              "upd: extra: saves/slot1.sav: not in release 1; left as it is"],
             ["data/small.txt", "docs/guide.txt", "lang/fr/strings.txt"]),
        ]
        for number, (name, faults, expected, fetched) in enumerate(cases):
            with self.subTest(name):
                directory = self.install("app-%d" % number)
                for fault in faults:
                    fault(directory)
                if faults == [change_in_place_times_back]:
                    # The index is fooled: what an update would compare says nothing changed.
                    code, out, err = run_upd(directory, "--check")
                    self.assertEqual((code, out), (0, "upd: up to date\n"), err)
                code, out, err = run_upd(directory, "--verify")
                self.assertEqual(findings(out), expected, out + err)
                self.assertEqual(code, 1 if fetched else 0, out + err)
                self.assertIn("the tree is the release" if not fetched else "the tree is not the release",
                              out.splitlines()[-1])
                log = self.log(directory)
                for line in expected:
                    self.assertIn("verifyTree: " + line[len("upd: "):], log)

                asked_before = len(file_requests(self.nginx))
                requests_before = len(self.nginx.requests())
                code, out, err = run_upd(directory, "--repair")
                self.assertEqual(code, 0, out + err + "\n".join(self.log(directory)))
                if not fetched:
                    # Nothing wrong: not even the manifest is asked for.
                    self.assertEqual(self.nginx.requests()[requests_before:], [])
                    self.assertEqual(out.splitlines()[-1], "upd: nothing to repair")
                else:
                    self.assertEqual(out.splitlines()[-1], "upd: repaired: %d files fetched again" % len(fetched))
                self.assertEqual(sorted(file_requests(self.nginx)[asked_before:]), fetched,
                                 "\n".join(self.log(directory)))
                code, out, err = run_upd(directory, "--verify")
                self.assertEqual(code, 0, out + err)
                self.assertEqual([line for line in findings(out) if not line.startswith("upd: extra: ")], [])
                self.assertEqual(harness.mirror_differences(self.remote, directory), [])
                if add_extra in faults:
                    self.assertTrue(os.path.exists(os.path.join(directory, "saves/slot1.sav")))

    def test_no_verdict_without_something_signed_to_check_against(self):
        fresh = harness.layout_program(self.path("fresh"), self.nginx.url, images=[], program=TEST_KEY_PROGRAM)
        tampered = self.install("tampered")
        # The kept manifest edited to vouch for an edited file: only its signature stops that.
        edited = b"the small file of release one, edited\n"
        with open(os.path.join(tampered, "data/small.txt"), "rb") as f:
            signed_hash = hashlib.blake2b(f.read(), digest_size=32).hexdigest().encode()
        with open(os.path.join(tampered, "data/small.txt"), "wb") as f:
            f.write(edited)
        manifest = os.path.join(tampered, "upd-manifest.txt")
        with open(manifest, "rb") as f:
            text = f.read()
        old_line = [line for line in text.splitlines() if line.endswith(b"  data/small.txt")][0]
        new_line = b"%d %s  data/small.txt" % (len(edited), hashlib.blake2b(edited, digest_size=32).hexdigest().encode())
        self.assertIn(signed_hash, old_line)
        with open(manifest, "wb") as f:
            f.write(text.replace(old_line, new_line))
        # A build without a key in a directory that holds what a signed update kept: it still says no.
        unsigned = self.path("unsigned")
        shutil.copytree(self.install("signed"), unsigned)
        shutil.copy2(os.path.join(harness.BINARY_DIR, "upd"), os.path.join(unsigned, "upd"))
        cases = [
            # directory, option, the one line on stderr
            (fresh, "--verify", "upd: cannot verify: no manifest of the last update here"),
            (tampered, "--verify", "upd: cannot verify: bad signature: upd-manifest.txt is not what key"),
            (unsigned, "--verify", "upd: cannot verify: this build has no publisher key: verify needs a signed release"),
            (unsigned, "--repair", "upd: cannot repair: this build has no publisher key: verify needs a signed release"),
        ]
        for directory, option, line in cases:
            with self.subTest(directory=os.path.basename(directory), option=option):
                asked_before = len(self.nginx.requests())
                code, out, err = run_upd(directory, option)
                self.assertEqual(code, 2, out + err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith(line), err)
                self.assertEqual(out, "")
                self.assertEqual(self.nginx.requests()[asked_before:], [])

    def test_repair_fetches_nothing_of_another_release(self):
        directory = self.install("app")
        delete_file(directory)
        newer = dict(release_files())
        newer["readme.txt"] = b"release two\n"
        self.republish_as(newer, 2)
        asked_before = len(file_requests(self.nginx))
        code, out, err = run_upd(directory, "--repair")
        self.assertEqual(code, 1, out + err)
        self.assertIn("repairTree: cannot repair: the server holds release 2, and this installation is at release 1: "
                      "a repair fetches only files of the release installed; update instead (upd --no-window)",
                      self.log(directory))
        self.assertEqual(file_requests(self.nginx)[asked_before:], [])
        self.assertFalse(os.path.exists(os.path.join(directory, "lang/fr/strings.txt")))

    def press_key(self, program, key):
        code, _ = program._x("windowfocus", "--sync", program.window)
        self.assertEqual(code, 0, program.last_x_error)
        code, _ = program._x("key", "--window", program.window, key)
        self.assertEqual(code, 0, program.last_x_error)

    def test_the_window_verifies_on_its_v_key_and_keeps_its_buttons(self):
        directory = self.install("app", images=harness.IMAGES)
        program = harness.Program(directory, self.display)
        self.addCleanup(program.stop)
        program.start()
        program.wait_ready()
        art = Artwork()
        full = [x for x in range(harness.BAR_X, harness.BAR_X + harness.BAR_LENGTH) if not harness.in_post(x)]
        cases = [
            # what is done to the tree first, the caption the check ends with, a line of the log
            (None, "All files verified", "verifyTree: release 1: 6 files, %d bytes checked: the tree is the release"),
            (delete_file, "Files differ from the release - see debug.log", "verifyTree: missing: lang/fr/strings.txt"),
        ]
        release_bytes = sum(len(v) for k, v in release_files().items())
        for presses, (fault, caption, line) in enumerate(cases, start=1):
            with self.subTest(caption):
                if fault is not None:
                    fault(directory)
                self.press_key(program, "v")
                program.wait_caption(lambda c, want=caption: c == want, 30)
                log = program.wait_log("Verify Pressed", 5, count=presses)
                self.assertIn(line.replace("%d", str(release_bytes)), log)
                # The bar counts the bytes read, all of the release's by the end.
                harness.wait_for(lambda: art.bar_columns(program.screenshot()) == full, 5, interval=0.1,
                                 what="the bar at its full width")
        self.assertNotIn("Downloading ", "\n".join(program.log()))
        program.click(harness.EXIT)
        self.assertEqual(program.wait_exit(10), 0)
        self.assertFalse(os.path.exists(os.path.join(directory, "lang/fr/strings.txt")))

    def republish_as(self, files, version):
        manifest_tool = os.path.join(harness.BINARY_DIR, "upd-manifest")
        shutil.rmtree(self.remote)
        harness.write_tree(self.remote, files)
        subprocess.run([manifest_tool, "--version", str(version), self.remote], check=True, capture_output=True,
                       timeout=60)
        key = os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "minisign", "test.key")
        manifest = os.path.join(self.remote, "upd-manifest.txt")
        subprocess.run(["minisign", "-S", "-s", key, "-m", manifest], check=True, capture_output=True, timeout=60)
        # nginx's validator is the file's time and size, which a manifest made within the same
        # second as the last shares; this test is not about that day-long hint.
        st = os.stat(manifest)
        os.utime(manifest, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 10))


if __name__ == "__main__":
    unittest.main()

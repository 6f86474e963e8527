"""upd.exe under Wine, headless, against FTP servers on loopback: every remote name lands as the
server has it (UTF-8, however long the path), or is refused with a line in debug.log and the run
counted incomplete; and a clean run needs no second try of anything."""

import io
import os
import re
import tarfile
import unittest

import wine_harness as wh
from harness import EXIT, STOP, UPDATE, pseudo_random_bytes

# Every image but the background: the program runs one update at once and exits.
HEADLESS_IMAGES = ["bar.sys", "sep.sys", "vuzep.sys"]


def utf8_tree():
    return {
        "\u00fcn\u00efc\u00f8d\u00e9/\u65e5\u672c\u8a9e.txt": b"nihongo\r\n",
        "\u00fcn\u00efc\u00f8d\u00e9/\u0440\u0435\u0437\u044e\u043c\u0435 \u00e9t\u00e9/"
        "\u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2.bin": pseudo_random_bytes(70000, 5),
        "\u00fcn\u00efc\u00f8d\u00e9/emoji \U0001f600.txt": b"past the BMP\r\n",
        "caf\u00e9.txt": b"",
        "\u00c5ngstr\u00f6m/readme.txt": b"plain ASCII inside a non-ASCII directory\r\n",
        "plain.txt": b"ascii\r\n",
    }


def long_path_tree():
    # 300 characters below the top, in directories of 60 and a file; the program directory's own
    # path comes on top of that.
    directories = [c * 59 for c in "abcd"]
    name = "\u00e9" * 50 + ".bin"
    rel = "/".join(directories) + "/" + name
    assert len(rel) >= 290, len(rel)
    return {rel: pseudo_random_bytes(100000, 6), "short.txt": b"short\r\n"}, rel


def tgz(members, form):
    """A gzip-compressed tar archive of {name: bytes} in the tarfile format `form`."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=form, encoding="utf-8") as archive:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mtime = 1000000000
            archive.addfile(info, io.BytesIO(content))
    return out.getvalue()


def vsftpd_available():
    return os.geteuid() == 0 and os.path.exists("/usr/sbin/vsftpd")


class WineNamesTest(wh.WineTest):

    uses_display = False

    def run_update(self, server, directory=None):
        """Runs one windowless update of server's tree in a program directory (a fresh one unless
        given) and returns the program once it has exited with status 0."""
        program = self.start_program(server.url(), images=HEADLESS_IMAGES, ready=False,
                                     directory=directory)
        self.assertEqual(program.wait_exit(180), 0, "\n".join(program.log()))
        self.assertEqual(program.log()[-1], "downloadThread: done", "\n".join(program.log()))
        return program

    def errors(self, log):
        counted = [line for line in log if line.startswith("downloadThread: errors: ")]
        return int(counted[0].rsplit(" ", 1)[1]) if counted else 0

    def assert_same_names(self, server, program):
        """Below the top, each local directory holds exactly the remote one's names; at the top,
        every name outside ASCII is a remote one. So a name in the wrong encoding shows."""
        for dirpath, dirs, names in os.walk(server.root):
            rel = os.path.relpath(dirpath, server.root)
            local = os.path.join(program.directory, rel)
            remote_names = sorted(dirs + names)
            local_names = sorted(os.listdir(local))
            if rel == ".":
                foreign = [n for n in local_names if not n.isascii() and n not in remote_names]
                self.assertEqual(foreign, [], "names at the top that the server does not have")
            else:
                self.assertEqual(local_names, remote_names, rel)

    def retries(self, log):
        return [line for line in log if "retrying" in line]

    def test_utf8_names_are_mirrored_under_their_own_names(self):
        cases = [
            # why, server script, program directory's name
            ("pyftpdlib", "serve_pyftpdlib.py", "app"),
            ("vsftpd", "serve_vsftpd.py", "app"),
            ("a program directory outside ASCII", "serve_pyftpdlib.py", "\u043f\u0440\u043e\u0433 \u00e9"),
        ]
        for why, script, app_name in cases:
            with self.subTest(why):
                if script == "serve_vsftpd.py" and not vsftpd_available():
                    self.skipTest("vsftpd needs root and /usr/sbin/vsftpd")
                server = self.start_ftp(utf8_tree(), script=script)
                directory = wh.layout_program(self.path("%s-%d" % (app_name, len(why))), server.url(),
                                              HEADLESS_IMAGES)
                first = self.run_update(server, directory)
                log = first.log()
                self.assertEqual(self.errors(log), 0, "\n".join(log))
                self.assert_mirrored(server, first)
                self.assert_same_names(server, first)
                self.assertIn("Downloading \u65e5\u672c\u8a9e.txt", log)
                self.assertEqual(self.retries(log), [], "\n".join(log))
                # Every local size matches now: the second run fetches nothing.
                second = self.run_update(server, directory)
                log = second.log()
                self.assertEqual([line for line in log if line.startswith("Downloading ")], [], "\n".join(log))
                self.assertEqual(self.errors(log), 0, "\n".join(log))
                self.assert_same_names(server, second)
                server.stop()

    def test_names_equal_under_windows_case_rules(self):
        tree = {
            "README.txt": b"upper case\r\n",
            "readme.txt": b"lower case, and longer\r\n",
            "\u00c4rger.txt": pseudo_random_bytes(3000, 1),
            "\u00e4rger.txt": pseudo_random_bytes(5000, 2),
            "Data/a.txt": b"in Data\r\n",
            "data/b.txt": b"in data\r\n",
            "other.txt": b"no twin\r\n",
        }
        # The publisher's tool refuses pairs that differ in ASCII letters alone; a manifest
        # made on POSIX holds the others, and the walk of the manifest meets them.
        unicode_pairs = [("\u00c4rger.txt", "\u00e4rger.txt"), ("\u0414\u0430\u043d\u043d\u044b\u0435", "\u0434\u0430\u043d\u043d\u044b\u0435")]
        signed_tree = {
            "\u00c4rger.txt": tree["\u00c4rger.txt"],
            "\u00e4rger.txt": tree["\u00e4rger.txt"],
            "\u0414\u0430\u043d\u043d\u044b\u0435/a.txt": b"in the first\r\n",
            "\u0434\u0430\u043d\u043d\u044b\u0435/b.txt": b"in the second\r\n",
            "other.txt": tree["other.txt"],
        }
        cases = [
            # why, what the server holds, the build, the pairs, the files' contents
            ("listings", tree, "upd.exe", [("README.txt", "readme.txt"), ("\u00c4rger.txt", "\u00e4rger.txt"),
                                           ("Data", "data")], tree),
            ("a signed manifest", wh.published(signed_tree), wh.TEST_KEY_PROGRAM, unicode_pairs, signed_tree),
        ]
        for why, files, build, pairs, contents in cases:
            with self.subTest(why):
                server = self.start_ftp(files)
                directory = wh.layout_program(self.path("app-%d" % len(why)), server.url(), HEADLESS_IMAGES, build)
                self.check_case_pairs(contents, pairs, self.run_update(server, directory))
                server.stop()

    def check_case_pairs(self, tree, pairs, program):
        log = program.log()
        refusals = [line for line in log if "skipped: it names the same local file as" in line]
        self.assertEqual(len(refusals), len(pairs), "\n".join(log))
        self.assertEqual(self.errors(log), len(pairs), "\n".join(log))
        for pair in pairs:
            with self.subTest(pair):
                line = [r for r in refusals if all('"%s"' % n in r for n in pair)]
                self.assertEqual(len(line), 1, "one line names both: %r\n%s" % (pair, "\n".join(refusals)))
                refused = re.match(r'parseFileList: "([^"]*)" skipped', line[0]).group(1)
                kept = pair[0] if refused == pair[1] else pair[1]
                local = [n for n in os.listdir(program.directory) if n.lower() == kept.lower()]
                self.assertEqual(local, [kept], "the one handled has its own name")
                directories = {os.path.dirname(name): name for name in tree if "/" in name}
                if kept in directories:
                    inside = sorted(os.listdir(os.path.join(program.directory, kept)))
                    self.assertEqual(inside, [os.path.basename(directories[kept])])
                else:
                    with open(os.path.join(program.directory, kept), "rb") as f:
                        self.assertEqual(f.read(), tree[kept], "the first whole, nothing written over it")
        with open(os.path.join(program.directory, "other.txt"), "rb") as f:
            self.assertEqual(f.read(), tree["other.txt"])

    def test_names_windows_cannot_hold_are_refused(self):
        cases = [
            # why, server script, tree, names refused (as the log shows them), their reasons
            ("reserved names", "serve_pyftpdlib.py",
             {"CON": b"device\r\n", "aux.txt": b"device too\r\n", "trail.": b"trailing dot\r\n",
              "ok.txt": b"fine\r\n"},
             ["CON", "aux.txt", "trail."],
             ["Windows takes it for the device CON", "Windows takes it for the device AUX",
              "it ends in a dot"]),
            ("names that are not UTF-8", "fault_server.py",
             {"ok.txt": b"fine\r\n"},
             ["caf\\xE9.txt", "r\\xE9sum\\xE9"],
             ["not valid UTF-8", "not valid UTF-8"]),
        ]
        for why, script, tree, refused, reasons in cases:
            with self.subTest(why):
                args = ["--scenario", "latin1-names"] if script == "fault_server.py" else []
                server = self.start_ftp(tree, script=script, args=args)
                before = set(os.listdir(wh.layout_program(self.path("probe-%d" % len(why)))))
                program = self.run_update(server)
                log = program.log()
                for name, reason in zip(refused, reasons):
                    lines = [line for line in log
                             if line.startswith('parseFileList: unsafe name skipped: "%s": ' % name)]
                    self.assertEqual(len(lines), 1, "%s\n%s" % (name, "\n".join(log)))
                    self.assertIn(reason, lines[0])
                self.assertEqual(self.errors(log), len(refused), "\n".join(log))
                with open(os.path.join(program.directory, "ok.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"fine\r\n")
                made = set(os.listdir(program.directory)) - before - {"ok.txt"}
                self.assertEqual({n for n in made if n.split(".")[0].upper() in ("CON", "AUX", "TRAIL")
                                  or not n.isascii()}, set(), "nothing made for a refused name")
                server.stop()

    def test_a_path_of_300_characters_is_mirrored(self):
        tree, rel = long_path_tree()
        server = self.start_ftp(tree)
        first = self.run_update(server)
        log = first.log()
        self.assertEqual(self.errors(log), 0, "\n".join(log))
        self.assertGreater(len(wh.windows_path(os.path.join(first.directory, rel))), 300)
        self.assert_mirrored(server, first)
        self.assert_same_names(server, first)
        second = self.run_update(server, first.directory)
        self.assertEqual([line for line in second.log() if line.startswith("Downloading ")], [],
                         "\n".join(second.log()))

    def test_an_archive_outside_ascii_is_unpacked_where_it_lies(self):
        members = {"donn\u00e9es/\u00e9t\u00e9.txt": b"summer\r\n", "plain/a.txt": b"ascii\r\n"}
        cases = [
            # why, the archive's format
            ("GNU tar names, UTF-8 bytes", tarfile.GNU_FORMAT),
            ("pax names", tarfile.PAX_FORMAT),
        ]
        for why, form in cases:
            with self.subTest(why):
                archive = "\u043f\u0430\u043a\u0435\u0442/\u0430\u0440\u0445\u0438\u0432.tgz"
                server = self.start_ftp({archive: tgz(members, form)})
                program = self.run_update(server)
                log = program.log()
                self.assertEqual(self.errors(log), 0, "\n".join(log))
                self.assert_mirrored(server, program)
                unpacked = os.path.join(program.directory, os.path.dirname(archive))
                found = sorted(os.path.relpath(os.path.join(d, n), unpacked)
                               for d, _, names in os.walk(unpacked) for n in names)
                self.assertEqual(found, sorted([os.path.basename(archive)] + list(members)), "\n".join(log))
                server.stop()

    def test_a_clean_run_tries_nothing_twice(self):
        # Many small files, each a transfer of its own whose end the program sees come.
        tree = {"small/f%02d.txt" % i: b"small file %d\r\n" % i for i in range(40)}
        tree.update({"mid/m%d.bin" % i: pseudo_random_bytes(20000 + i, i) for i in range(5)})
        cases = [("pyftpdlib", "serve_pyftpdlib.py"), ("vsftpd", "serve_vsftpd.py")]
        for why, script in cases:
            with self.subTest(why):
                if script == "serve_vsftpd.py" and not vsftpd_available():
                    self.skipTest("vsftpd needs root and /usr/sbin/vsftpd")
                server = self.start_ftp(tree, script=script)
                program = self.run_update(server)
                log = program.log()
                self.assertEqual(self.retries(log), [], "\n".join(log))
                self.assertEqual(self.errors(log), 0, "\n".join(log))
                self.assert_mirrored(server, program)
                server.stop()


class WineCaptionTest(wh.WineTest):
    """The window's caption under Wine and Xvfb, read as the X server has it."""

    def test_a_caption_shows_a_name_outside_ascii_in_full(self):
        # Letters the ANSI code page lacks (Cyrillic, CJK) beside ones it has: a download that
        # never ends holds its caption until Stop.
        name = "\u0437\u0430\u0433\u0440\u0443\u0437\u043a\u0430 \u65e5\u672c \u00fcn\u00ef.bin"
        server = self.start_ftp({name: pseudo_random_bytes(100000, 2)},
                                script="fault_server.py", args=["--scenario", "stall-data"])
        program = self.start_program(server.url())
        program.click(UPDATE)
        program.wait_caption(lambda c: c.startswith("Downloading "), 60)
        self.assertEqual(program.wait_caption(lambda c: c == "Downloading " + name, 10), "Downloading " + name)
        program.click(STOP)
        program.wait_log("Stop Pressed", 10)
        program.click(EXIT)
        self.assertEqual(program.wait_exit(20), 0)


if __name__ == "__main__":
    unittest.main()

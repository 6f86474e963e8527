"""The real program's window while updates run against local FTP servers: the bar, the caption,
Stop, a second Update and the close request in the middle of a run, and clicks during a flood of
progress notices."""

import os
import re
import sys
import time
import unittest

import harness
from harness import BAR_LENGTH, BAR_X, BAR_Y, BAR_H, EXIT, STOP, UPDATE

BIG = "data/big.bin"


def tree(big_size):
    """29 small files in a few directories and one big file."""
    files = {}
    dirs = ["", "docs", "docs/img", "lib", "lib/plugins", "data"]
    for i in range(29):
        rel = os.path.join(dirs[i % len(dirs)], "file%02d.txt" % i)
        files[rel] = harness.pseudo_random_bytes(100 + 997 * i, i)
    files[BIG] = harness.pseudo_random_bytes(big_size, 99)
    return files


def measured(text):
    sys.stderr.write("measured: %s\n" % text)
    sys.stderr.flush()


class Artwork:
    def __init__(self):
        bin_dir = os.path.join(harness.BINARY_DIR, "bin")
        self.bar = harness.read_bmp(os.path.join(bin_dir, "bar.sys"))
        self.sep = harness.read_bmp(os.path.join(bin_dir, "sep.sys"))

    def bar_at(self, x, y):
        """The bar's colour at window (x, y) as the 16-bit window shows it."""
        return harness.as_shown(self.bar.pixel(x - BAR_X, y - BAR_Y))

    def post_at(self, x, y):
        for left, column in harness.SEPARATORS:
            if left <= x < left + harness.SEP_W:
                return harness.as_shown(self.sep.pixel(column + x - left, y - harness.SEP_Y))
        return None

    def bar_columns(self, shot, y=harness.BAR_ROW):
        """Columns of row y, posts aside, that show the bar's own colour there."""
        return [x for x in range(BAR_X, BAR_X + BAR_LENGTH)
                if not harness.in_post(x) and harness.close_colour(shot.pixel(x, y), self.bar_at(x, y), 2)]


class ProgressTest(harness.SystemTest):

    def setUp(self):
        super().setUp()
        self.art = Artwork()

    def local_tree(self, program):
        """Files and directories below the program directory, the program's own aside."""
        out = set()
        for dirpath, dirnames, names in os.walk(program.directory):
            rel_dir = os.path.relpath(dirpath, program.directory)
            for name in dirnames + names:
                rel = os.path.normpath(os.path.join(rel_dir, name))
                if rel not in ("upd", "debug.log", "upd.lock", "upd.journal", "bin", "upd-previous") and \
                        not rel.startswith("bin/") and not rel.startswith("upd-previous/"):
                    out.add(rel)
        return out

    def remote_tree(self, server):
        out = set()
        for dirpath, dirnames, names in os.walk(server.root):
            rel_dir = os.path.relpath(dirpath, server.root)
            out.update(os.path.normpath(os.path.join(rel_dir, n)) for n in dirnames + names)
        return out

    def assert_mirrored(self, server, program):
        self.assertEqual(harness.mirror_differences(server.root, program.directory), [])
        self.assertEqual(self.local_tree(program), self.remote_tree(server),
                         "the program directory holds other entries than the remote tree")

    def test_update_runs_to_the_end_with_the_bar_full(self):
        server = self.start_ftp(tree(24 << 20))
        program = self.start_program(base_url=server.url())
        idle = program.screenshot()
        self.assertEqual(self.art.bar_columns(idle), [], "the idle trough shows no bar")
        started = time.monotonic()
        program.click(UPDATE)
        program.wait_run_end(60, interval=0.01)
        measured("time from the Update click to \"All files updated\": %.2f s"
                 % (time.monotonic() - started))
        self.assert_mirrored(server, program)

        full = [x for x in range(BAR_X, BAR_X + BAR_LENGTH) if not harness.in_post(x)]

        def bar_full():
            shot = program.screenshot()
            return shot if all(self.art.bar_columns(shot, y) == full
                               for y in (BAR_Y, harness.BAR_ROW, BAR_Y + BAR_H - 1)) else None
        # The caption may be set a moment before the batch it came with is drawn.
        shot = harness.wait_for(bar_full, 3, interval=0.1, what="the bar at its full width")
        measured("time from the Update click to the full bar on screen: %.2f s"
                 % (time.monotonic() - started))
        y = harness.BAR_ROW
        for x in full:
            self.assertNotEqual(shot.pixel(x, y), idle.pixel(x, y), "column %d" % x)
        for x in range(BAR_X, BAR_X + BAR_LENGTH):
            if harness.in_post(x):
                self.assertTrue(harness.close_colour(shot.pixel(x, y), self.art.post_at(x, y), 2),
                                "a post lies over the bar at column %d" % x)
        end = BAR_X + BAR_LENGTH
        self.assertEqual(shot.pixel(end, y), idle.pixel(end, y), "column %d is past the bar" % end)
        self.assertEqual(shot.pixel(BAR_X - 1, y), idle.pixel(BAR_X - 1, y))
        self.assertEqual(program.log().count("downloadThread: done"), 1)
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)

    def test_stop_during_a_slow_transfer_keeps_caption_and_old_file_and_erases_the_bar(self):
        server, _ = self.start_slow_download()
        program = self.start_program(base_url=server.url())
        old = harness.pseudo_random_bytes(5000, 7)
        harness.write_tree(program.directory, {BIG: old})
        idle = program.screenshot()
        program.click(UPDATE)
        program.wait_caption(lambda c: c == "Downloading big.bin", 30)
        # Stop only once the bar really shows part of the download.
        harness.wait_for(lambda: len(self.art.bar_columns(program.screenshot())) > 40, 15,
                         interval=0.1, what="the bar partly filled")
        program.click(STOP)
        program.wait_log("Stop Pressed", 5)

        deadline = harness.Deadline(1.5)
        while not deadline.passed():
            self.assertEqual(program.caption(), "Downloading big.bin")
            time.sleep(0.1)
        shot = program.screenshot()
        for y in range(harness.STRIP_Y, harness.STRIP_Y + harness.STRIP_H):
            for x in range(harness.WINDOW_W):
                pixel = shot.pixel(x, y)
                if pixel == idle.pixel(x, y):
                    continue
                # Notices still queued at the stop draw the posts again, never the bar.
                post = self.art.post_at(x, y) if harness.SEP_Y <= y < harness.SEP_Y + harness.SEP_H else None
                self.assertTrue(post is not None and harness.close_colour(pixel, post, 2),
                                "(%d, %d) is %r, idle %r" % (x, y, pixel, idle.pixel(x, y)))
        with open(os.path.join(program.directory, BIG), "rb") as f:
            self.assertEqual(f.read(), old, "the old local file is whole and unchanged")
        self.assertLessEqual(set(os.listdir(os.path.join(program.directory, "data"))),
                             {os.path.basename(p) for p in tree(0) if p.startswith("data/")},
                             "nothing half-written is left beside the old file")
        log = program.log()
        self.assertEqual(log[log.index("Stop Pressed") - 1], "Downloading big.bin")
        self.assertNotIn("downloadThread: done", log)
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)

    def test_update_during_a_run_restarts_from_the_top(self):
        files = tree(3 << 20)
        files["pkg/deep/big2.bin"] = harness.pseudo_random_bytes(3 << 20, 5)
        server = self.start_ftp(files, "fault_server.py", ["--scenario", "slow"])
        program = self.start_program(base_url=server.url())
        program.click(UPDATE)
        # The worker is inside a subdirectory while it fetches this file.
        program.wait_caption(lambda c: c.startswith("Downloading big"), 30)
        program.click(UPDATE)
        program.wait_log("Update Pressed", 5, count=2)
        program.wait_run_end(60)
        program.wait_log("downloadThread: done", 5)
        self.assert_mirrored(server, program)

        log = program.log()
        self.assertEqual(log.count("Update Pressed"), 2)
        self.assertEqual(log.count("downloadThread: curl options set"), 2)
        self.assertEqual(log.count("downloadThread: done"), 1)
        second = len(log) - 1 - log[::-1].index("Update Pressed")
        # The stopped worker may still have logged the start of its next file.
        after = log[second + 1:]
        survey = after[after.index("downloadThread: curl options set"):]
        entered = survey[survey.index("getTotalSize: new directory entered:") + 1]
        self.assertRegex(entered, "^" + re.escape(server.url()) + "[^/]+/$",
                         "the new survey begins with a directory of the top")
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)

    def start_huge_download(self):
        """A fast server with a half-gigabyte file, sparse so that it costs no disk."""
        server = self.start_ftp(tree(1 << 20))
        with open(os.path.join(server.root, "huge.bin"), "wb") as f:
            f.truncate(512 << 20)
        return server, "huge.bin"

    def start_slow_download(self):
        return self.start_ftp(tree(24 << 20), "fault_server.py", ["--scenario", "slow"]), "big.bin"

    def test_close_request_during_a_run_ends_the_program(self):
        # A flood of notices from a fast transfer must not crowd the close request out.
        for why, start_server in [("slow transfer", self.start_slow_download),
                                  ("fast transfer", self.start_huge_download)]:
            with self.subTest(why):
                server, name = start_server()
                program = self.start_program(base_url=server.url())
                program.click(UPDATE)
                program.wait_caption(lambda c: c == "Downloading " + name, 30, interval=0.005)
                started = time.monotonic()
                program.request_close()
                self.assertEqual(program.wait_exit(5), 0)
                measured("close request during a %s to exit: %.2f s"
                         % (why, time.monotonic() - started))
                log = program.log()
                self.assertEqual(log[-2:], ["curl closed", "SDL closed"])
                self.assertNotIn("Exit Pressed", log)
                self.assertNotIn("downloadThread: done", log)
                server.stop()

    def test_stop_is_answered_during_a_fast_transfer(self):
        server, _ = self.start_huge_download()
        program = self.start_program(base_url=server.url())
        program.click(UPDATE)
        program.wait_caption(lambda c: c == "Downloading huge.bin", 30, interval=0.005)
        clicked = time.monotonic()
        program.click(STOP)
        program.wait_log("Stop Pressed", 5)
        measured("Stop click to \"Stop Pressed\" during a fast transfer: %.3f s"
                 % (time.monotonic() - clicked))
        log = program.log()
        self.assertEqual(log[log.index("Stop Pressed") - 1], "Downloading huge.bin",
                         "the click was handled while huge.bin was on its way")
        self.assertFalse(os.path.exists(os.path.join(program.directory, "huge.bin")))
        self.assertNotIn("downloadThread: done", log)
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()

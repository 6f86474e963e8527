"""The window shell of the real program under Xvfb: start-up, the buttons, the close request,
missing images and the program's own directory."""

import os
import unittest

import harness
from harness import EXIT, STARTUP_LINES, STOP, UPDATE

SHUTDOWN_LINES = ["curl closed", "SDL closed"]


def small_tree():
    return {
        "readme.txt": b"upd test tree\n",
        "docs/guide.txt": b"a guide\n" * 100,
        "docs/img/logo.bin": harness.pseudo_random_bytes(100000, 1),
    }


class WindowTest(harness.SystemTest):

    def test_startup_logs_four_lines_and_shows_the_background(self):
        program = self.start_program()
        self.assertEqual(program.log(), STARTUP_LINES)
        self.assertEqual(program.caption(), "", "start-up sets no caption")
        background = harness.read_bmp(os.path.join(harness.BINARY_DIR, "bin", "bg.sys"))
        self.assertEqual((background.width, background.height), (harness.WINDOW_W, harness.WINDOW_H))

        def differing_pixels():
            shot = program.screenshot()
            self.assertEqual((shot.width, shot.height), (harness.WINDOW_W, harness.WINDOW_H))
            return [(x, y, shot.pixel(x, y)) for y in range(shot.height) for x in range(shot.width)
                    if not harness.close_colour(shot.pixel(x, y),
                                                harness.as_shown(background.pixel(x, y)), 2)]
        # The first frame may reach the X server a moment after the window is mapped.
        differing = differing_pixels()
        deadline = harness.Deadline(5)
        while differing and not deadline.passed():
            differing = differing_pixels()
        self.assertEqual(len(differing), 0, "pixels unlike bg.sys, e.g. %r" % differing[:5])

    def test_exit_and_close_request_end_with_status_0(self):
        cases = [
            # why, how the program is asked to end, the log after start-up
            ("Exit button", lambda p: p.click(EXIT), ["Exit Pressed"] + SHUTDOWN_LINES),
            ("close request", lambda p: p.request_close(), SHUTDOWN_LINES),
        ]
        for why, end, tail in cases:
            with self.subTest(why):
                program = self.start_program()
                end(program)
                self.assertEqual(program.wait_exit(10), 0)
                self.assertEqual(program.log(), STARTUP_LINES + tail)
                program.stop()

    def test_only_releases_inside_a_button_act(self):
        server = self.start_ftp(small_tree())
        program = self.start_program(base_url=server.url())
        # One pixel outside each edge of the three regions.
        for position in [(51, 90), (219, 90), (135, 74), (135, 108), (135, 133), (135, 167),
                         (135, 192), (135, 226), (5, 5), (260, 290)]:
            program.click(position)
        # Events are handled in order: once this Stop is logged the clicks above were handled.
        program.click(STOP, button=3)
        program.wait_log("Stop Pressed", 5)
        self.assertTrue(program.running())
        self.assertEqual(program.log(), STARTUP_LINES + ["Stop Pressed"])
        self.assertEqual(server.commands(), [], "no release outside the buttons started an update")
        # The corner pixel of Update is inside it.
        program.click((218, 107))
        program.wait_run_end(20)
        self.assertEqual(program.log().count("Update Pressed"), 1)

    def test_missing_bar_image_changes_nothing_else(self):
        files = small_tree()
        server = self.start_ftp(files)
        images = [name for name in harness.IMAGES if name != "bar.sys"]
        program = self.start_program(base_url=server.url(), images=images)
        idle = program.screenshot()
        program.click(UPDATE)
        program.wait_run_end(20)
        self.assertEqual(harness.mirror_differences(server.root, program.directory), [])
        self.assertIn("downloadThread: done", program.wait_log("downloadThread: done", 5))
        # The bar stays empty: the trough looks as it did before the update, the posts aside.
        shot = program.screenshot()
        changed = [x for x in range(harness.BAR_X, harness.BAR_X + harness.BAR_LENGTH)
                   if not harness.in_post(x)
                   and shot.pixel(x, harness.BAR_ROW) != idle.pixel(x, harness.BAR_ROW)]
        self.assertEqual(changed, [], "columns of the trough that changed")
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)

    def test_missing_background_runs_one_update_and_exits(self):
        files = small_tree()
        server = self.start_ftp(files)
        images = [name for name in harness.IMAGES if name != "bg.sys"]
        program = self.start_program(base_url=server.url(), images=images, ready=False)
        self.assertEqual(program.wait_exit(30), 0)
        log = program.log()
        self.assertEqual(log[:5], STARTUP_LINES + ["backgrund was not found - starting update"])
        self.assertEqual(log[5], "downloadThread: curl options set")
        self.assertEqual(log[-1], "downloadThread: done", "\n".join(log))
        for line in SHUTDOWN_LINES:
            self.assertNotIn(line, log)
        self.assertEqual(harness.mirror_differences(server.root, program.directory), [])
        # Really fetched from the server, whether by path or after a CWD.
        self.assertTrue(any(c.startswith("RETR") and c.endswith("logo.bin") for c in server.commands()),
                        server.commands())

    def test_started_elsewhere_by_a_relative_path_works_in_its_own_directory(self):
        server = self.start_ftp(small_tree())
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        program = self.start_program(base_url=server.url(), cwd=elsewhere,
                                     argv0=os.path.join("..", "app", "upd"))
        self.assertEqual(program.log(), STARTUP_LINES)
        program.click(UPDATE)
        program.wait_run_end(20)
        self.assertEqual(harness.mirror_differences(server.root, program.directory), [])
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(program.log()[-3:], ["Exit Pressed"] + SHUTDOWN_LINES)


if __name__ == "__main__":
    unittest.main()

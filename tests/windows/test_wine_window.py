"""upd.exe in its window under Wine and Xvfb: start-up, Update, Stop, Exit, the close request and
the program's own directory taken from a path with either separator."""

import os
import unittest

import wine_harness as wh
from harness import EXIT, STOP, UPDATE, RUN_END_CAPTIONS, pseudo_random_bytes


def small_tree():
    return {
        "readme.txt": b"upd test tree\r\n",
        "docs/guide.txt": b"a guide\r\n" * 100,
        "docs/img/logo.bin": pseudo_random_bytes(300000, 1),
        "with space/file name.txt": b"spaces\r\n",
    }


class WineWindowTest(wh.WineTest):

    def test_start_up_then_update_mirrors_the_tree(self):
        server = self.start_ftp(small_tree())
        program = self.start_program(server.url())
        self.assertEqual(program.log(), wh.STARTUP_LINES)
        program.click(UPDATE)
        program.wait_run_end(60)
        self.assert_mirrored(server, program)
        log = program.wait_log("downloadThread: done", 10)
        self.assertEqual(log[len(wh.STARTUP_LINES)], "Update Pressed")
        program.click(EXIT)
        self.assertEqual(program.wait_exit(20), 0)
        self.assertEqual(program.log()[-3:], ["Exit Pressed"] + wh.SHUTDOWN_LINES)

    def test_stop_ends_a_stalled_download_and_the_program_stays(self):
        server = self.start_ftp({"big.bin": pseudo_random_bytes(100000, 2)},
                                script="fault_server.py", args=["--scenario", "stall-data"])
        program = self.start_program(server.url())
        program.click(UPDATE)
        program.wait_caption(lambda c: c == "Downloading big.bin", 60)
        program.click(STOP)
        program.wait_log("Stop Pressed", 10)
        wh.settle(1.0)
        self.assertTrue(program.running())
        self.assertNotIn(program.caption(), RUN_END_CAPTIONS)
        self.assertNotIn("downloadThread: done", program.log())
        program.click(EXIT)
        self.assertEqual(program.wait_exit(20), 0)
        self.assertEqual(program.log()[-3:], ["Exit Pressed"] + wh.SHUTDOWN_LINES)

    def test_exit_and_close_request_end_with_status_0(self):
        cases = [
            # why, how the program is asked to end, the log after start-up
            ("Exit button", lambda p: p.click(EXIT), ["Exit Pressed"] + wh.SHUTDOWN_LINES),
            ("close request", lambda p: p.request_close(), wh.SHUTDOWN_LINES),
        ]
        for why, end, tail in cases:
            with self.subTest(why):
                program = self.start_program()
                end(program)
                self.assertEqual(program.wait_exit(20), 0)
                self.assertEqual(program.log(), wh.STARTUP_LINES + tail)
                program.stop()

    def test_started_from_elsewhere_by_either_separator(self):
        server = self.start_ftp(small_tree())
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        cases = [
            # why, argv[0] as Windows gets it, relative to the program directory's parent
            ("backslashes, relative", lambda d: "..\\" + os.path.basename(d) + "\\upd.exe"),
            ("forward slashes, absolute", lambda d: wh.windows_path(d).replace("\\", "/") + "/upd.exe"),
            ("both, the last a slash", lambda d: wh.windows_path(d) + "/upd.exe"),
        ]
        for why, argv0 in cases:
            with self.subTest(why):
                self.programs = getattr(self, "programs", 0) + 1
                directory = wh.layout_program(self.path("app-%d" % self.programs), server.url())
                program = self.start_program(argv0=argv0(directory), cwd=elsewhere, directory=directory)
                self.assertEqual(program.log(), wh.STARTUP_LINES)
                program.click(UPDATE)
                program.wait_run_end(60)
                self.assert_mirrored(server, program)
                program.click(EXIT)
                self.assertEqual(program.wait_exit(20), 0)
                self.assertEqual(os.listdir(elsewhere), [])
                program.stop()


if __name__ == "__main__":
    unittest.main()

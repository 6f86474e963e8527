"""The end of the real program against a server that never answers QUIT: Exit, the close request
and the end of the windowless run each close the kept connections within a bound instead of
waiting minutes for the server, and the log ends as it always does."""

import time
import unittest

import harness
from harness import EXIT, UPDATE

SHUTDOWN_LINES = ["curl closed", "SDL closed"]
# Seconds from the request to the end of the process: the wait for the server's answers to QUIT
# is half a second for all connections together.
BOUND = 2.0


def tree():
    # Several directories, so that the run keeps more than one connection.
    return {
        "readme.txt": b"upd test tree\n",
        "docs/guide.txt": b"a guide\n" * 100,
        "docs/img/logo.bin": harness.pseudo_random_bytes(100000, 1),
        "data/levels.pak": harness.pseudo_random_bytes(300000, 2),
    }


class ShutdownTest(harness.SystemTest):

    def test_no_way_of_ending_waits_for_a_server_that_never_answers_quit(self):
        without_background = [name for name in harness.IMAGES if name != "bg.sys"]
        cases = [
            # why, window images, how it is asked to end (None: it ends by itself after its one
            # update), the last lines of the log
            ("Exit button", harness.IMAGES, lambda p: p.click(EXIT), ["Exit Pressed"] + SHUTDOWN_LINES),
            ("close request", harness.IMAGES, lambda p: p.request_close(), SHUTDOWN_LINES),
            ("end of the windowless run", without_background, None, ["downloadThread: done"]),
        ]
        server = self.start_ftp(tree(), script="fault_server.py", args=["--scenario", "silent-quit"])
        for why, images, end, tail in cases:
            with self.subTest(why):
                quits_before = server.commands().count("QUIT")
                if end is None:
                    program = self.start_program(base_url=server.url(), images=images, ready=False)
                    program.wait_log("downloadThread: done", 30)
                    asked = time.monotonic()
                else:
                    program = self.start_program(base_url=server.url(), images=images)
                    program.click(UPDATE)
                    program.wait_run_end(30)
                    asked = time.monotonic()
                    end(program)
                self.assertEqual(program.wait_exit(10), 0)
                took = time.monotonic() - asked
                self.assertLess(took, BOUND, "the program took %.1f s to end" % took)
                self.assertEqual(harness.mirror_differences(server.root, program.directory), [])
                self.assert_ends_with(program.log(), tail)
                # The connections were still there to be closed: each was asked to QUIT.
                self.assertGreater(server.commands().count("QUIT"), quits_before)
                program.stop()


if __name__ == "__main__":
    unittest.main()

"""Stop in the middle of a big file, then Update again, in the real window: what arrived before the
Stop stays on the disk and the second run fetches only the rest, so the server sends the file
about once."""

import os
import re
import time
import unittest

import harness
from harness import EXIT, STOP, UPDATE

# The form of the program's temporaries on POSIX: ".upd-" and six letters or digits.
TEMPORARY = re.compile(r"^\.upd-[A-Za-z0-9]{6}$")
SIZE = 3 << 20


def largest_temporary(directory):
    sizes = [os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory)
             if TEMPORARY.match(name)]
    return max(sizes, default=0)


def bytes_sent(sent_log):
    """The bytes the server's data connections sent, once the count has been still for 300 ms
    (a server learns that the client went away only at its next write); 5 s at most."""
    def noted():
        if not os.path.exists(sent_log):
            return 0
        with open(sent_log) as f:
            return sum(int(line) for line in f if line.strip())
    total, still = noted(), 0
    for _ in range(50):
        if still >= 3:
            break
        time.sleep(0.1)
        now = noted()
        still = still + 1 if now == total else 0
        total = now
    return total


class ResumeTest(harness.SystemTest):

    def test_stop_then_update_fetches_the_rest_of_the_file_only(self):
        files = {"readme.txt": b"upd test tree\n", "data/big.bin": harness.pseudo_random_bytes(SIZE, 35)}
        sent_log = self.path("sent.log")
        # About 1 MB/s: big.bin is on its way when Stop is pressed.
        server = self.start_ftp(files, script="fault_server.py",
                                args=["--scenario", "slow", "--sent-log", sent_log])
        # Its modification time an hour old, as a release's files are: one of this second could
        # not be told from a newer copy.
        hour_ago = time.time() - 3600
        os.utime(os.path.join(server.root, "data/big.bin"), (hour_ago, hour_ago))
        program = self.start_program(base_url=server.url())
        data = os.path.join(program.directory, "data")
        program.click(UPDATE)
        program.wait_caption(lambda c: c == "Downloading big.bin", 20)
        harness.wait_for(lambda: os.path.isdir(data) and largest_temporary(data) >= SIZE // 2, 20,
                         what="half of big.bin on the disk")
        program.click(STOP)
        harness.wait_for(lambda: [line for line in program.log()
                                  if line.startswith("downloadFile: data/big.bin: ")
                                  and line.endswith(" bytes kept to resume after the stop")],
                         10, what="the part of big.bin kept")
        kept = largest_temporary(data)
        self.assertGreaterEqual(kept, SIZE // 2, "the part that arrived is not on the disk")
        before = bytes_sent(sent_log)

        program.click(UPDATE)
        program.wait_run_end(30)
        log = program.log()
        self.assertIn("downloadFile: resuming data/big.bin after the %d bytes kept from before" % kept, log,
                      "\n".join(log))
        self.assertEqual(harness.mirror_differences(server.root, program.directory), [])
        self.assertEqual(largest_temporary(data), 0, "a temporary is left")
        # What was on its way at the stop is lost; the rest is sent once.
        self.assertLessEqual(bytes_sent(sent_log) - before, SIZE - kept + 16 * 1024)
        self.assertLessEqual(bytes_sent(sent_log), SIZE * 6 // 5, "big.bin was sent about twice")
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()

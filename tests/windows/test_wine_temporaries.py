"""Temporary files of upd.exe under Wine: what a killed run left goes at the next start, and only
that; files that merely look like its temporaries (upd, up to four hexadecimal digits, .tmp, in
any case) stay."""

import os
import re
import unittest

import wine_harness as wh
import harness  # noqa: E402 (found through wine_harness)
from harness import EXIT, UPDATE

# GetTempFileName's names with the program's prefix.
TEMPORARY = re.compile(r"^upd[0-9a-f]{1,4}\.tmp$", re.IGNORECASE)
LOOK_ALIKES = {"updBEEF.tmp": b"an application's file\r\n",
               "UPD0.TMP": b"another one\r\n",
               os.path.join("data", "upd1.tmp"): b"one in a directory the update walks\r\n"}


def temporaries(root):
    found = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            if TEMPORARY.match(name):
                found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


class WineTemporariesTest(wh.WineTest):

    def test_what_a_killed_run_left_goes_at_the_next_start_and_nothing_else(self):
        files = {"readme.txt": b"upd test tree\r\n",
                 "data/big.bin": harness.pseudo_random_bytes(3 << 20, 13)}
        # About 1 MB/s: the run is still writing big.bin when Wine is ended under it.
        server = self.start_ftp(files, script="fault_server.py", args=["--scenario", "slow"])
        first = self.start_program(server.url())
        harness.write_tree(first.directory, LOOK_ALIKES)
        first.click(UPDATE)
        first.wait_caption(lambda c: c == "Downloading big.bin", 60)
        harness.wait_for(lambda: any(t.startswith("data") and t not in LOOK_ALIKES
                                     for t in temporaries(first.directory)),
                         20, what="the temporary of big.bin")
        # Every process of the prefix ends at once, upd.exe as in a crash.
        wh.end_wine()
        first.wait_exit(20)
        left = [t for t in temporaries(first.directory) if t not in LOOK_ALIKES]
        self.assertTrue(any(t.startswith("data") for t in left), "the kill left no temporary of big.bin")

        again = self.start_program(directory=first.directory)
        log = again.log()
        prefix = "startUp: removed a leftover temporary file "
        removed = sorted(line[len(prefix):].replace("\\", "/") for line in log if line.startswith(prefix))
        self.assertEqual(removed, left, "\n".join(log))
        self.assertEqual(temporaries(first.directory), sorted(LOOK_ALIKES))

        again.click(UPDATE)
        again.wait_run_end(60)
        self.assert_mirrored(server, again)
        self.assertEqual(temporaries(first.directory), sorted(LOOK_ALIKES))
        again.click(EXIT)
        self.assertEqual(again.wait_exit(20), 0)


if __name__ == "__main__":
    unittest.main()

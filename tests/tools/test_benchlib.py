"""The bench's shared module: the order tools take turns in, and how a script's section goes into
RESULTS.md without touching what the other scripts wrote."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import benchlib  # noqa: E402

HEAD = "# Bench results\n\nloopback figures"
SIGNED = "## Signed no-op (bench/signed_noop.py)\n\nsigned figures"
SOAK = "## Soak: 200 updates against injected faults and a changing tree (bench/soak.py)\n\nsoak"
COMPARED = "## Soak, for comparison: main (bench/soak.py)\n\nolder soak"


class TakingTurns(unittest.TestCase):
    def test_each_tool_leads_once_and_runs_once_a_repetition(self):
        tools = ["upd", "lftp", "wget"]
        turns = list(benchlib.repetitions(tools, 4))
        self.assertEqual([rep for rep, _ in turns], [0, 1, 2, 3])
        for rep, order in turns:
            with self.subTest(rep=rep):
                self.assertEqual(sorted(order), sorted(tools))
        self.assertEqual([order[0] for _, order in turns], ["upd", "lftp", "wget", "upd"])

    def test_a_passed_deadline_stops_before_the_next_repetition(self):
        self.assertEqual(list(benchlib.repetitions(["a", "b"], 5, deadline=0.0, name="x")), [])


class Sections(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "RESULTS.md")
        kept, benchlib.RESULTS = benchlib.RESULTS, self.path
        self.addCleanup(setattr, benchlib, "RESULTS", kept)

    def results(self, *parts):
        with open(self.path, "w") as f:
            f.write("\n\n".join(parts) + "\n")

    def read(self):
        with open(self.path) as f:
            return f.read()

    def test_sections_land_in_their_place(self):
        new_signed = "## Signed no-op (bench/signed_noop.py)\n\nnew signed figures"
        new_soak = "## Soak: 50 updates against injected faults and a changing tree (bench/soak.py)\n\nnew"
        cases = [
            ("a script's section replaces its own", [HEAD, SIGNED, SOAK],
             lambda: benchlib.write_section(new_signed.splitlines()), [HEAD, new_signed, SOAK]),
            ("a new section goes after the rest", [HEAD, SOAK],
             lambda: benchlib.write_section(SIGNED.splitlines()), [HEAD, SOAK, SIGNED]),
            ("a section found by the start of its heading", [HEAD, SOAK, SIGNED],
             lambda: benchlib.write_section(new_soak.splitlines(), key="## Soak:",
                                            before="## Soak, for comparison"),
             [HEAD, new_soak, SIGNED]),
            ("a new section goes ahead of the one named", [HEAD, SIGNED, COMPARED],
             lambda: benchlib.write_section(SOAK.splitlines(), key="## Soak:",
                                            before="## Soak, for comparison"),
             [HEAD, SIGNED, SOAK, COMPARED]),
            ("the head is rewritten, the sections kept", [HEAD, SIGNED, SOAK],
             lambda: benchlib.write_head(["# Bench results", "", "new loopback figures"]),
             ["# Bench results\n\nnew loopback figures", SIGNED, SOAK]),
        ]
        for name, before, write, after in cases:
            with self.subTest(name):
                self.results(*before)
                write()
                self.assertEqual(self.read(), "\n\n".join(after) + "\n")


if __name__ == "__main__":
    unittest.main()

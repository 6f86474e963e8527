"""tools/check_includes.py passes the real tree and catches each kind of bad include."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("UPD_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(SOURCE_DIR, "tools", "check_includes.py")

# (why the row is here, file to add a line to, the line, a phrase the report must hold)
BAD_INCLUDES = [
    ("the engine reaching up into the window",
     "update/transfer.cpp", '#include "ui/window.h"', "a layer above it"),
    ("the window reaching into shell beyond its leaf services",
     "ui/event_loop.cpp", '#include "shell/post_install.h"', "a layer above it"),
    ("a leaf service depending on the engine",
     "shell/debug_log.cpp", '#include "update/run_control.h"', "a layer above it"),
    ("a step of the update including the orchestrator",
     "update/download.cpp", '#include "update/worker.h"', "only the code that starts or stops"),
    ("two engine modules including each other",
     "update/url.h", '#include "update/tree_walk.h"', "modules include each other in a circle"),
]


def run_check(src_dir):
    return subprocess.run([sys.executable, CHECK, src_dir], capture_output=True, text=True,
                          timeout=60)


class CheckIncludesTest(unittest.TestCase):
    def test_the_real_tree_passes(self):
        result = run_check(os.path.join(SOURCE_DIR, "src"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_bad_include_is_reported(self):
        for why, path, line, phrase in BAD_INCLUDES:
            with self.subTest(why=why), tempfile.TemporaryDirectory() as tmp:
                src = os.path.join(tmp, "src")
                shutil.copytree(os.path.join(SOURCE_DIR, "src"), src)
                with open(os.path.join(src, path), "a", encoding="utf-8") as f:
                    f.write("\n" + line + "\n")
                result = run_check(src)
                self.assertEqual(result.returncode, 1, f"{why}: not reported\n{result.stdout}")
                self.assertIn(phrase, result.stdout, why)
                # The report names the module that broke the rule.
                self.assertIn(os.path.splitext(path)[0], result.stdout, why)


if __name__ == "__main__":
    unittest.main()

"""tools/check_includes.py passes valid trees and the real one and catches each bad include.

The cases build small src trees in a temporary folder: a valid one (VALID, with HTTP_SOURCE for the
layout with both transports) and, for each broken rule, that tree with a few files added or
replaced. A case lists every line the check must print, so a rule that fires where it should not
fails the case too.
"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("UPD_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(SOURCE_DIR, "tools", "check_includes.py")


def inc(name):
    return f'#include "{name}"'


# A valid tree without source/http: {file under src: its lines}.
VALID = {
    "app/main.cpp": [inc("app/startup.h"), inc("ui/event_loop.h")],
    "app/startup.h": [],
    "app/startup.cpp": [inc("app/startup.h"), "#include <curl/curl.h>", inc("update/worker.h"),
                        inc("ui/event_loop.h"), inc("source/ftp/ftp_source.h"),
                        inc("source/url.h"), inc("trust/manifest.h"), inc("base/config.h"),
                        inc("platform/platform.h")],
    "app/post_install.cpp": [inc("app/startup.h"), inc("update/worker.h")],
    "ui/event_loop.h": ["#include <SDL.h>"],
    "ui/event_loop.cpp": [inc("event_loop.h"), inc("update/worker.h"), inc("update/run_control.h"),
                          inc("base/debug_log.h"), inc("platform/platform.h")],
    "update/worker.h": [inc("update/run_control.h")],
    "update/worker.cpp": [inc("update/worker.h"), "#include <SDL_thread.h>",
                          inc("source/transfer_pool.h"), inc("trust/manifest.h"),
                          inc("base/debug_log.h"), inc("platform/platform.h")],
    "update/run_control.h": ["#include <atomic>"],
    "update/run_control.cpp": [inc("update/run_control.h")],
    "source/transfer_pool.h": [inc("source/url.h")],
    "source/transfer_pool.cpp": [inc("source/transfer_pool.h"), inc("base/debug_log.h"),
                                 inc("platform/platform.h")],
    "source/url.h": ["#include <string>"],
    "source/ftp/ftp_source.h": [inc("source/transfer_pool.h")],
    "source/ftp/ftp_source.cpp": [inc("source/ftp/ftp_source.h"), "#include <curl/curl.h>",
                                  inc("source/url.h"), inc("base/debug_log.h"),
                                  inc("platform/platform.h")],
    "trust/manifest.h": [],
    "trust/manifest.cpp": [inc("manifest.h"), inc("base/debug_log.h"), inc("platform/platform.h")],
    "base/config.h": [],
    "base/config.cpp": [inc("base/config.h"), inc("base/debug_log.h"), inc("platform/platform.h")],
    "base/debug_log.h": [],
    "base/debug_log.cpp": [inc("base/debug_log.h"), inc("platform/platform.h")],
    "platform/platform.h": ["#include <cstdint>"],
    "platform/platform_linux.cpp": [inc("platform/platform.h"), "#include <sys/stat.h>"],
    "platform/platform_win32.cpp": [inc("platform/platform.h"), "#include <windows.h>"],
    "platform/replace_file.cpp": [inc("platform/platform.h")],
}

# The second transport, and the composition root choosing between the two.
HTTP_SOURCE = {
    "source/http/http_source.h": [inc("source/transfer_pool.h")],
    "source/http/http_source.cpp": [inc("source/http/http_source.h"), "#include <curl/curl.h>",
                                    inc("source/url.h"), inc("base/debug_log.h"),
                                    inc("platform/platform.h")],
    "app/pick_source.cpp": [inc("source/ftp/ftp_source.h"), inc("source/http/http_source.h")],
}

# What libcurl's codes mean, in the seam's folder for both transports to include.
CURL_WORDS_FILES = {
    "source/curl_words.h": ["#include <curl/curl.h>"],
    "source/curl_words.cpp": [inc("source/curl_words.h"), inc("platform/platform.h")],
    "source/ftp/ftp_source.cpp": [inc("source/ftp/ftp_source.h"), inc("source/curl_words.h")],
    "source/http/http_source.h": [inc("source/transfer_pool.h")],
    "source/http/http_source.cpp": [inc("source/http/http_source.h"), inc("source/curl_words.h")],
}

# (test name, why the tree is here, files added to or replacing VALID's)
GOOD_TREES = [
    ("without_source_http", "the layout without source/http", {}),
    ("with_both_transports", "the layout with both transports", HTTP_SOURCE),
    ("with_shared_curl_words", "both transports including the libcurl helpers of the seam",
     CURL_WORDS_FILES),
    ("with_commented_out_includes", "includes that are commented out",
     {"base/notes.cpp": ['// #include "update/worker.h"', '/* #include "ui/event_loop.h" */',
                         "// #include <curl/curl.h>"]}),
    ("with_a_header_beside_src", "a header outside src is a library's, not a folder's",
     {"../third_party/lib.h": [], "base/config.cpp": [inc("../../third_party/lib.h")]}),
]


class At:
    """A report line about `where` ("file:line" or "folder/") that holds `phrase`."""

    def __init__(self, where, phrase):
        self.where, self.phrase = where, phrase

    def matches(self, line):
        return line.startswith(self.where + " ") and self.phrase in line

    def __repr__(self):
        return f"a line '{self.where} ...{self.phrase}...'"


class Circle:
    """A report line '<kind> include each other in a circle: ...' naming exactly `nodes` in order,
    starting at any of them."""

    def __init__(self, kind, *nodes):
        self.kind, self.nodes = kind, list(nodes)

    def matches(self, line):
        head = f"{self.kind} include each other in a circle: "
        if not line.startswith(head):
            return False
        named = line[len(head):].split(" -> ")
        if len(named) != len(self.nodes) + 1 or named[0] != named[-1]:
            return False
        start = named[0]
        if start not in self.nodes:
            return False
        turn = self.nodes.index(start)
        return named[:-1] == self.nodes[turn:] + self.nodes[:turn]

    def __repr__(self):
        return f"a circle of {self.kind}: {' -> '.join(self.nodes)}"


NOT_ALLOWED = "which is not allowed"
FTP_HTTP = "which is not allowed: the FTP and HTTP sources never include each other"
TRUST = "which is not allowed: trust includes nothing of source"
SEAM = "which is not allowed: the seam knows no protocol"
CURL = "includes libcurl's header, which only the transports and the composition root may"
WORKER = "includes update/worker.h, which only the code that starts or stops the update may include"
CURL_WORDS = "includes source/curl_words.h, which only the transports may include"
UNKNOWN = "is not one of src's folders"

# (test name, why the row is here, files added to or replacing VALID's, every line the report
# must hold)
BAD_TREES = [
    # Rule 1: folders include only the folders they may.
    # (The engine includes the log, so base including the engine also closes a circle.)
    ("upward_include", "base reaching up into the engine",
     {"base/config.cpp": [inc("base/config.h"), inc("update/run_control.h")]},
     [At("base/config.cpp:2:",
         "folder base includes update/run_control.h of folder update, " + NOT_ALLOWED),
      Circle("folders", "base", "update")]),
    ("upward_include_relative_to_the_file",
     "an upward include written relative to the including file",
     {"base/config.cpp": [inc("../update/run_control.h")]},
     [At("base/config.cpp:1:", "folder base includes update/run_control.h of folder update"),
      Circle("folders", "base", "update")]),
    ("upward_include_in_angle_brackets", "an upward include in angle brackets",
     {"base/config.cpp": ["#include <update/run_control.h>"]},
     [At("base/config.cpp:1:", "folder base includes update/run_control.h of folder update"),
      Circle("folders", "base", "update")]),
    ("ui_including_the_seam", "the window skipping the engine to reach the seam",
     {"ui/speed.cpp": [inc("source/transfer_pool.h")]},
     [At("ui/speed.cpp:1:", "folder ui includes source/transfer_pool.h of folder source, "
                            + NOT_ALLOWED)]),
    ("update_including_a_transport", "the engine reaching a transport past the seam",
     {"update/listing.cpp": [inc("update/run_control.h"), inc("source/ftp/ftp_source.h")]},
     [At("update/listing.cpp:2:", "folder update includes source/ftp/ftp_source.h of folder "
                                  "source/ftp, " + NOT_ALLOWED)]),
    ("ftp_including_http", "the FTP source including the HTTP source",
     {**HTTP_SOURCE, "source/ftp/bridge.cpp": [inc("source/http/http_source.h")]},
     [At("source/ftp/bridge.cpp:1:", FTP_HTTP)]),
    ("http_including_ftp", "the HTTP source including the FTP source",
     {**HTTP_SOURCE,
      "source/http/bridge.cpp": [inc("source/transfer_pool.h"), inc("source/ftp/ftp_source.h")]},
     [At("source/http/bridge.cpp:2:", FTP_HTTP)]),
    ("trust_including_the_seam", "trust including the seam",
     {"trust/fetch.cpp": [inc("trust/manifest.h"), inc("source/url.h")]},
     [At("trust/fetch.cpp:2:", "folder trust includes source/url.h of folder source, " + TRUST)]),
    ("trust_including_a_transport", "trust including a transport",
     {"trust/fetch.cpp": [inc("source/ftp/ftp_source.h")]},
     [At("trust/fetch.cpp:1:", "folder trust includes source/ftp/ftp_source.h of folder "
                               "source/ftp, " + TRUST)]),
    ("seam_including_a_transport",
     "the seam including a transport (which also closes a circle: ftp includes the seam)",
     {"source/pick.cpp": [inc("source/url.h"), inc("source/ftp/ftp_source.h")]},
     [At("source/pick.cpp:2:", SEAM), Circle("folders", "source", "source/ftp")]),
    ("unknown_folder", "a folder of src that is not in the layout",
     {"shell/startup.cpp": [inc("base/config.h")]},
     [At("shell/:", UNKNOWN)]),
    ("unknown_folder_inside_a_known_one",
     "a folder inside a known one that is not in the layout, reported once",
     {"ui/widgets/deep/button.cpp": [], "ui/widgets/button.h": []},
     [At("ui/widgets/:", UNKNOWN)]),
    ("including_an_unknown_folder",
     "a known folder and an unknown one including each other",
     {"extra/helper.h": [], "extra/helper.cpp": [inc("extra/helper.h"), inc("base/debug_log.h")],
      "base/config.cpp": [inc("extra/helper.h")]},
     [At("extra/:", UNKNOWN),
      At("base/config.cpp:1:", "folder base includes extra/helper.h of folder extra, "
                               + NOT_ALLOWED),
      Circle("folders", "base", "extra")]),
    ("file_in_src_itself", "a source file in src itself",
     {"stray.cpp": []},
     [At("stray.cpp:", "lies in src itself")]),

    # Rule 2: no circles between folders or between modules.
    ("folder_cycle", "two folders including each other",
     {"update/progress.cpp": [inc("ui/event_loop.h")]},
     [At("update/progress.cpp:1:", "folder update includes ui/event_loop.h of folder ui"),
      Circle("folders", "ui", "update")]),
    ("platform_including_base", "the OS layer including the log",
     {"platform/replace_file.cpp": [inc("platform/platform.h"), inc("base/debug_log.h")]},
     [At("platform/replace_file.cpp:2:", "folder platform includes base/debug_log.h of folder "
                                         "base, " + NOT_ALLOWED),
      Circle("folders", "base", "platform")]),
    ("module_cycle", "two engine modules including each other",
     {"update/a.h": [inc("update/b.h")], "update/b.cpp": [inc("update/a.h")], "update/b.h": []},
     [Circle("modules", "update/a", "update/b")]),
    ("module_cycle_through_a_per_system_file",
     "a circle through a per-system file, which is module platform/platform",
     {"platform/platform_linux.cpp": [inc("platform/platform.h"), inc("platform/helper.h")],
      "platform/helper.h": [], "platform/helper.cpp": [inc("platform/platform.h")]},
     [Circle("modules", "platform/helper", "platform/platform")]),

    # Rule 3: libcurl only in the transports and the composition root.
    ("curl_in_update", "libcurl in the engine",
     {"update/net.cpp": [inc("update/run_control.h"), "#include <curl/curl.h>"]},
     [At("update/net.cpp:2:", CURL)]),
    ("curl_in_the_seam", "libcurl in the seam, another of its headers, spaced",
     {"source/multi.h": ["  #  include <curl/multi.h>"]},
     [At("source/multi.h:1:", CURL)]),
    ("curl_in_ui_in_quotes", "libcurl in the window, in quotes",
     {"ui/net.cpp": [inc("curl/curl.h")]},
     [At("ui/net.cpp:1:", CURL)]),
    ("curl_in_a_file_of_the_same_name_elsewhere", "only source/curl_words may, not any curl_words",
     {"update/curl_words.cpp": ["#include <curl/curl.h>"]},
     [At("update/curl_words.cpp:1:", CURL)]),

    # Rule 4: only the code that starts or stops the update includes update/worker.h.
    ("worker_h_in_another_update_module", "a step of the update including the orchestrator",
     {"update/download.cpp": [inc("update/run_control.h"), inc("update/worker.h")]},
     [At("update/download.cpp:2:", "update/download " + WORKER)]),
    ("worker_h_in_app_main",
     "the composition root beyond start-up and post-install including the orchestrator",
     {"app/main.cpp": [inc("app/startup.h"), inc("update/worker.h")]},
     [At("app/main.cpp:2:", "app/main " + WORKER)]),

    # Rule 5: only the transports include source/curl_words.h.
    ("curl_words_in_the_seam", "another file of the seam, which would carry libcurl into it",
     {**CURL_WORDS_FILES, "source/transfer_pool.cpp": [inc("source/transfer_pool.h"),
                                                      inc("source/curl_words.h")]},
     [At("source/transfer_pool.cpp:2:", "source/transfer_pool " + CURL_WORDS)]),
    ("curl_words_in_the_engine", "the engine, which may include the seam but not libcurl",
     {**CURL_WORDS_FILES, "update/net.cpp": [inc("source/curl_words.h")]},
     [At("update/net.cpp:1:", "update/net " + CURL_WORDS)]),
    ("curl_words_in_the_composition_root", "app may use libcurl, but these words are the transports'",
     {**CURL_WORDS_FILES, "app/pick_source.cpp": [inc("source/curl_words.h")]},
     [At("app/pick_source.cpp:1:", "app/pick_source " + CURL_WORDS)]),
]


def write_tree(src, files):
    for path, lines in files.items():
        full = os.path.join(src, *path.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))


def run_check(src_dir):
    return subprocess.run([sys.executable, CHECK, src_dir], capture_output=True, text=True,
                          timeout=60)


def check_tree(files):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        write_tree(src, {**VALID, **files})
        return run_check(src)


class CheckIncludesTest(unittest.TestCase):
    def test_the_real_tree_passes(self):
        result = run_check(os.path.join(SOURCE_DIR, "src"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_missing_or_empty_source_folder_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            for src in (os.path.join(tmp, "nowhere"), tmp):
                with self.subTest(src=src):
                    result = run_check(src)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertTrue(result.stdout.startswith(src + ": "), result.stdout)

    def assert_passes(self, why, files):
        result = check_tree(files)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""), why)

    def assert_reports(self, why, files, expected):
        result = check_tree(files)
        report = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, f"{why}: not reported\n{report}")
        self.assertEqual(result.stderr, "", why)
        lines = result.stdout.splitlines()
        for want in expected:
            self.assertTrue(any(want.matches(line) for line in lines),
                            f"{why}: no {want!r} in\n{report}")
        self.assertEqual(len(lines), len(expected), f"{why}: other lines too\n{report}")


def add_case(name, test):
    test.__name__ = name
    assert not hasattr(CheckIncludesTest, name), f"two cases named {name}"
    setattr(CheckIncludesTest, name, test)


for _name, _why, _files in GOOD_TREES:
    add_case("test_passes_" + _name,
             lambda self, why=_why, files=_files: self.assert_passes(why, files))
for _name, _why, _files, _expected in BAD_TREES:
    add_case("test_fails_on_" + _name,
             lambda self, why=_why, files=_files, expected=_expected:
             self.assert_reports(why, files, expected))


if __name__ == "__main__":
    unittest.main()

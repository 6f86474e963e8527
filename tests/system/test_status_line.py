"""The status line of the real window under Xvfb: what a run against a dead host, against a
missing release and a good run show in the band below the buttons, compared pixel by pixel with
the same text drawn by the program's own drawing code (upd_status_render). Screenshots go to
build/test-output/status_line/."""

import os
import socket
import subprocess
import unittest

import harness
from harness import EXIT, STARTUP_LINES, STOP, UPDATE

BAND = (10, 229, 250, 32)  # x, y, width, height
OUTPUT = os.path.join(harness.BINARY_DIR, "test-output", "status_line")
DEAD = "The update server cannot be reached. Check the connection and press Update."
MISSING = "The release is not on the server. Check the address in bin/host.ini."


def closed_port():
    """A loopback port nothing listens on: bound, then let go."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def band_pixels(image):
    x0, y0, w, h = BAND
    return [image.pixel(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w)]


class StatusLineTest(harness.SystemTest):

    def reference(self, name, text):
        """The window as the status line would draw `text`, by the program's own code."""
        path = self.path(name + ".bmp")
        subprocess.run([os.path.join(harness.BINARY_DIR, "tests", "upd_status_render"),
                        os.path.join(harness.BINARY_DIR, "bin", "bg.sys"),
                        os.path.join(harness.BINARY_DIR, "bin", harness.FONT), path, text],
                       check=True, timeout=30)
        return harness.read_bmp(path)

    def assert_band_shows(self, program, name, text, timeout=10):
        """Waits until the band shows `text` as the reference draws it; saves the screenshot."""
        expected = band_pixels(self.reference(name, text))
        background = band_pixels(self.reference(name + "-empty", ""))
        self.assertNotEqual(expected, background, "the reference draws no text")
        os.makedirs(OUTPUT, exist_ok=True)
        deadline = harness.Deadline(timeout)
        while True:
            shot = program.screenshot(save_png=os.path.join(OUTPUT, name + ".png"))
            unlike = [i for i, (a, b) in enumerate(zip(band_pixels(shot), expected))
                      if not harness.close_colour(a, b, 8)]
            if not unlike or deadline.passed():
                break
        self.assertEqual(len(unlike), 0, "%s: %d pixels of the band unlike the text %r; see %s"
                         % (name, len(unlike), text, OUTPUT))

    def test_each_end_shows_its_sentence(self):
        files = {"readme.txt": b"upd test tree\n", "docs/guide.txt": b"a guide\n" * 20000}
        server = self.start_ftp(files)
        cases = [
            # name, base URL, the text the band must show, whether the run completes
            ("dead-host", "ftp://127.0.0.1:%d/" % closed_port(), DEAD, False),
            ("missing-release", server.url() + "no-such-release/", MISSING, False),
            ("updated", server.url(), "Updated: 2 files, 0.2 MB", True),
        ]
        for name, url, sentence, completes in cases:
            with self.subTest(name):
                program = self.start_program(base_url=url)
                program.click(UPDATE)
                caption = program.wait_caption(lambda c: c in harness.RUN_END_CAPTIONS, 120)
                self.assertEqual(caption == harness.RUN_END_CAPTIONS[0], completes, "\n".join(program.log()))
                text = sentence if completes else sentence + " The log: " + \
                    os.path.join(program.directory, "debug.log")
                self.assertEqual(program.caption(), caption, "the caption stays as it was")
                self.assert_band_shows(program, name, text)
                program.click(EXIT)
                self.assertEqual(program.wait_exit(10), 0)

    def test_stop_shows_stopped(self):
        server = self.start_ftp({"big.bin": harness.pseudo_random_bytes(4 << 20, 2)},
                                script="fault_server.py", args=["--scenario", "slow"])
        program = self.start_program(base_url=server.url())
        program.click(UPDATE)
        program.wait_caption(lambda c: c == "Downloading big.bin", 30)
        program.click(STOP)
        program.wait_log("Stop Pressed", 5)
        self.assert_band_shows(program, "stopped", "Stopped")
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)

    def test_without_the_font_the_window_works_as_before(self):
        server = self.start_ftp({"readme.txt": b"upd test tree\n"})
        directory = harness.layout_program(self.path("app"), server.url())
        os.remove(os.path.join(directory, "bin", harness.FONT))
        program = harness.Program(directory, self.display)
        self.addCleanup(program.stop)
        program.start()
        program.wait_ready()
        self.assertEqual(program.log(), STARTUP_LINES[:2] + [
            "openWindow: no status line: bin/font.ttf: Couldn't open bin/font.ttf"] + STARTUP_LINES[2:])
        program.click(UPDATE)
        program.wait_run_end(20)
        self.assertEqual(harness.mirror_differences(server.root, program.directory), [])
        # Nothing is drawn in the band: it is the background's.
        shot = program.screenshot()
        background = harness.read_bmp(os.path.join(harness.BINARY_DIR, "bin", "bg.sys"))
        unlike = [p for p in zip(band_pixels(shot), band_pixels(background))
                  if not harness.close_colour(p[0], harness.as_shown(p[1]), 2)]
        self.assertEqual(unlike, [])
        program.click(EXIT)
        self.assertEqual(program.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()

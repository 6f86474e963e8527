"""Shared helpers for the tests of the real program under Xvfb.

A test lays out a program directory of its own (the built program, its window
images, bin/host.ini), serves a remote tree from a local FTP server out of
tests/ftp, starts the program on a private Xvfb display and drives it the way
a user would: clicks at window coordinates, the window manager's close
request, screenshots of the window. Every process a test starts is ended in
its cleanups, and every wait is bounded by a deadline.

Environment: UPD_BINARY_DIR (default /work/main/build) holds the program and
bin/*.sys; UPD_SOURCE_DIR (default /work/main) holds tests/ftp.
"""

import gzip
import hashlib
import io
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import tarfile
import tempfile
import time
import unittest

PYTHON = "/usr/bin/python3"
BINARY_DIR = os.environ.get("UPD_BINARY_DIR", "/work/main/build")
SOURCE_DIR = os.environ.get("UPD_SOURCE_DIR", "/work/main")
FTP_DIR = os.path.join(SOURCE_DIR, "tests", "ftp")

WINDOW_W, WINDOW_H = 270, 300
# Button centres in window coordinates, each well inside its region.
UPDATE = (135, 91)
STOP = (135, 150)
EXIT = (135, 209)
# The progress strip: bar at (15, 268) at most 239 px wide and 27 high, posts over it.
BAR_X, BAR_Y, BAR_LENGTH, BAR_H = 15, 268, 239, 27
BAR_ROW = 281
SEPARATORS = ((52, 0), (212, 7))  # window x, column inside sep.sys; each 5 px wide, from y 263
SEP_W, SEP_H, SEP_Y = 5, 35, 263
STRIP_Y, STRIP_H = 265, 32

IMAGES = ("bg.sys", "bar.sys", "sep.sys", "vuzep.sys")
# The status line's font, laid out with every program (a test without it leaves it out by hand).
FONT = "font.ttf"
RUN_END_CAPTIONS = ("All files updated", "Update incomplete - see debug.log")
STARTUP_LINES = ["SDL initialized", "curl initialized", "Window initialized",
                 "All initialization OK"]
# What a sanitizer build of the program writes to stderr when it finds a fault or, at exit, a leak.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def in_post(x):
    """Whether window column x lies under one of the two separator posts."""
    return any(left <= x < left + SEP_W for left, _ in SEPARATORS)


class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())

    def passed(self):
        return time.monotonic() >= self.end


def wait_for(predicate, timeout, interval=0.05, what="a condition"):
    """Polls predicate until it returns a true value, which is returned; fails after timeout."""
    deadline = Deadline(timeout)
    while True:
        value = predicate()
        if value:
            return value
        if deadline.passed():
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def end_process(proc, grace=5.0):
    """Ends a process started in its own session: TERM to its group, then KILL."""
    if proc is None or proc.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            pass


def read_line(stream, timeout):
    """One line from a pipe within timeout, or None."""
    deadline = Deadline(timeout)
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], deadline.left())
        if not ready:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode("ascii", "replace").strip()


def require_file(path):
    """Fails, rather than skips, when a file the tests need is missing: a skipped test passes
    under ctest, so a program that was not built, or moved, would pass every test unseen."""
    if not os.path.exists(path):
        raise AssertionError("%s is missing: build it, or set UPD_BINARY_DIR and UPD_SOURCE_DIR"
                             % path)


# --------------------------------------------------------------------------
# Images

class Image:
    """RGB pixels, row-major; pixel(x, y) is an (r, g, b) tuple."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.rgb[i:i + 3])


def parse_ppm(data):
    """A binary PPM (P6, maxval 255) as an Image."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit P6 image: %r" % fields)
    width, height = int(fields[1]), int(fields[2])
    rgb = data[pos + 1:pos + 1 + 3 * width * height]
    if len(rgb) != 3 * width * height:
        raise ValueError("PPM data cut short")
    return Image(width, height, rgb)


def read_bmp(path):
    """An uncompressed 24-bit Windows BMP file as an Image."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise ValueError("%s is not a BMP file" % path)
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits, compression = struct.unpack_from("<HI", data, 28)
    if bits != 24 or compression != 0:
        raise ValueError("%s: only uncompressed 24-bit BMP is read" % path)
    stride = (3 * width + 3) // 4 * 4
    rgb = bytearray()
    for row in range(abs(height)):
        stored = row if height < 0 else abs(height) - 1 - row
        line = data[offset + stored * stride:offset + stored * stride + 3 * width]
        for x in range(width):
            b, g, r = line[3 * x:3 * x + 3]
            rgb += bytes((r, g, b))
    return Image(width, abs(height), bytes(rgb))


def as_shown(colour):
    """A colour as the window shows it: the window is 16 bits deep (RGB 565)."""
    r, g, b = colour
    return ((r >> 3) << 3 | r >> 5, (g >> 2) << 2 | g >> 6, (b >> 3) << 3 | b >> 5)


def close_colour(a, b, tolerance=2):
    """Equal but for rounding: SDL widens 565 back to 8 bits a unit off from as_shown."""
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


# --------------------------------------------------------------------------
# Files

def write_tree(root, files):
    """Writes {relative path: bytes} below root, creating directories."""
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


def tgz(members):
    """A gzip-compressed tar archive of {name: bytes}, the same bytes whenever it is made: gzip's
    header would otherwise carry the second it was made in, and a test that makes a release's
    archive again to compare with would differ across a second's turn."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mtime = 1000000000
            archive.addfile(info, io.BytesIO(content))
    return gzip.compress(out.getvalue(), mtime=0)


def pseudo_random_bytes(size, seed):
    """size bytes that do not repeat in any short period, made fast."""
    rng = random.Random(seed)
    block = rng.randbytes(1 << 20)
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += struct.pack("<Q", counter) + block[8:]
        counter += 1
    return bytes(out[:size])


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def mirror_differences(remote_root, local_root):
    """Remote files whose local copy is missing or differs, as relative paths."""
    out = []
    for dirpath, _, names in os.walk(remote_root):
        for name in names:
            rel = os.path.relpath(os.path.join(dirpath, name), remote_root)
            local = os.path.join(local_root, rel)
            if not os.path.isfile(local) or \
                    file_digest(local) != file_digest(os.path.join(dirpath, name)):
                out.append(rel)
    return sorted(out)


# --------------------------------------------------------------------------
# Processes

class Xvfb:
    """A private X server on a display number it picks itself."""

    def __init__(self, log_path):
        self.proc = None
        self.log_path = log_path
        self.display = None

    def start(self, timeout=15):
        read_end, write_end = os.pipe()
        try:
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                     "-nolisten", "tcp"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    pass_fds=(write_end,), start_new_session=True)
            os.close(write_end)
            write_end = None
            with os.fdopen(read_end, "rb", buffering=0) as pipe:
                read_end = None
                line = read_line(pipe, timeout)
        finally:
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
        if not line or not line.isdigit():
            raise RuntimeError("Xvfb did not report a display (see %s)" % self.log_path)
        self.display = ":" + line
        return self.display

    def stop(self):
        end_process(self.proc)


class FtpServer:
    """One of the tests/ftp servers on a free port; stopped by closing its stdin."""

    def __init__(self, root, log_path, script="serve_pyftpdlib.py", args=()):
        self.root, self.log_path = root, log_path
        self.script, self.args = script, list(args)
        self.proc = None
        self.port = None

    def start(self, timeout=15):
        script = os.path.join(FTP_DIR, self.script)
        require_file(script)
        with open(self.log_path + ".stderr", "wb") as err:
            self.proc = subprocess.Popen(
                [PYTHON, script, "--root", self.root, "--log", self.log_path] + self.args,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                start_new_session=True)
        line = read_line(self.proc.stdout, timeout)
        if not line or not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("%s did not report its port: %r" % (self.script, line))
        self.port = int(line.split()[1])

    def url(self):
        return "ftp://127.0.0.1:%d/" % self.port

    def commands(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            end_process(self.proc)
        self.proc.stdout.close()


def layout_program(directory, base_url=None, images=IMAGES, program=None):
    """Copies the built program (or the named build of it, as upd) and the named window images
    into directory. A test that needs another build lays it out here rather than copying it over
    a program that has just run: the kernel may still hold that file for execution a moment after
    the process is gone, and the copy then fails with "Text file busy"."""
    os.makedirs(os.path.join(directory, "bin"), exist_ok=True)
    shutil.copy2(program or os.path.join(BINARY_DIR, "upd"), os.path.join(directory, "upd"))
    for name in list(images) + [FONT]:
        shutil.copy2(os.path.join(BINARY_DIR, "bin", name), os.path.join(directory, "bin", name))
    if base_url is not None:
        with open(os.path.join(directory, "bin", "host.ini"), "w") as f:
            f.write(base_url + "\n")
    return directory


class Program:
    """The program running on a display; window found by its process id."""

    def __init__(self, directory, display, argv0=None, cwd=None):
        self.directory = directory
        self.display = display
        self.argv0 = argv0 or os.path.join(directory, "upd")
        self.cwd = cwd or directory
        self.proc = None
        self.window = None
        self._xlib = None

    def start(self):
        # A log left by an earlier run must not pass for this run's start-up.
        try:
            os.remove(os.path.join(self.directory, "debug.log"))
        except FileNotFoundError:
            pass
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env["SDL_VIDEODRIVER"] = "x11"
        env.pop("SDL_AUDIODRIVER", None)
        with open(os.path.join(os.path.dirname(self.directory.rstrip("/")),
                               "upd.stderr"), "ab") as err:
            self.proc = subprocess.Popen([self.argv0], cwd=self.cwd, env=env,
                                         stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                         start_new_session=True)

    def stop(self):
        end_process(self.proc)
        if self._xlib is not None:
            self._xlib.close()
            self._xlib = None

    # --- the window

    def _x(self, *args, timeout=10):
        env = dict(os.environ, DISPLAY=self.display)
        result = subprocess.run(["xdotool"] + [str(a) for a in args], env=env,
                                capture_output=True, timeout=timeout)
        self.last_x_error = result.stderr.decode("utf-8", "replace").strip()
        return result.returncode, result.stdout.decode("utf-8", "replace")

    def _running_until(self, predicate):
        def check():
            if self.proc.poll() is not None:
                raise AssertionError("program ended with %d during start-up"
                                     % self.proc.returncode)
            return predicate()
        return check

    # Seconds a start-up may take to show its window and log that it is ready.
    start_timeout = 10

    def find_window(self, timeout=None):
        """Waits for the program's mapped window and returns its id."""
        timeout = timeout or self.start_timeout
        # sdl12-compat maps a first window and replaces it while it sets the video mode, so
        # the window is looked for only once start-up has logged that the window is up.
        wait_for(self._running_until(lambda: "Window initialized" in self.log()), timeout,
                 what="\"Window initialized\" in debug.log")

        def mapped_window():
            _, out = self._x("search", "--onlyvisible", "--pid", self.proc.pid)
            ids = out.split()
            return int(ids[0]) if len(ids) == 1 else None
        self.window = wait_for(self._running_until(mapped_window), timeout,
                               what="one mapped window of the program")
        return self.window

    def wait_ready(self, timeout=None):
        """Window found and start-up logged: the event loop is about to run."""
        timeout = timeout or self.start_timeout
        self.find_window(timeout)
        wait_for(self._running_until(lambda: "All initialization OK" in self.log()), timeout,
                 what="start-up in debug.log")

    def click(self, position, button=1):
        x, y = position
        code, _ = self._x("mousemove", "--window", self.window, x, y, "click", button)
        if code != 0:
            raise AssertionError("xdotool could not click at %r in window %s: %s"
                                 % (position, self.window, self.last_x_error))

    def caption(self):
        code, out = self._x("getwindowname", self.window)
        return out.rstrip("\n") if code == 0 else None

    def wait_caption(self, accept, timeout, interval=0.02):
        """Waits until accept(caption) holds; returns that caption."""
        last = []

        def check():
            text = self.caption()
            last[:] = [text]
            return text if text is not None and accept(text) else None
        try:
            return wait_for(check, timeout, interval, what="a caption")
        except AssertionError:
            raise AssertionError("caption still %r after %.1f s" % (last[0], timeout))

    def wait_run_end(self, timeout, interval=0.02):
        """Waits for the caption that ends a run and fails, with the log, unless it is
        "All files updated"."""
        caption = self.wait_caption(lambda c: c in RUN_END_CAPTIONS, timeout, interval)
        if caption != RUN_END_CAPTIONS[0]:
            raise AssertionError("the run ended with %r; debug.log:\n%s"
                                 % (caption, "\n".join(self.log())))
        return caption

    def screenshot(self, save_png=None):
        env = dict(os.environ, DISPLAY=self.display)
        data = subprocess.run(["import", "-window", str(self.window), "-depth", "8", "ppm:-"],
                              env=env, capture_output=True, timeout=15, check=True).stdout
        if save_png is not None:
            subprocess.run(["import", "-window", str(self.window), save_png],
                           env=env, timeout=15, check=True)
        return parse_ppm(data)

    def _display(self):
        if self._xlib is None:
            from Xlib import display
            self._xlib = display.Display(self.display)
        return self._xlib

    def request_close(self):
        """The window manager's close request: WM_DELETE_WINDOW sent to the window itself,
        since bare Xvfb has no window manager to pass it on."""
        from Xlib import X
        from Xlib.protocol import event
        d = self._display()
        window = d.create_resource_object("window", self.window)
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        if delete not in (window.get_wm_protocols() or []):
            raise AssertionError("the window does not take WM_DELETE_WINDOW")
        message = event.ClientMessage(window=window, client_type=protocols,
                                      data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
        d.flush()

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("program still running %.1f s later" % timeout)

    def running(self):
        return self.proc.poll() is None

    # --- its log

    def log(self):
        path = os.path.join(self.directory, "debug.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_log(self, line, timeout, count=1):
        """Waits until line appears count times in debug.log; returns the log."""
        return wait_for(lambda: self.log() if self.log().count(line) >= count else None,
                        timeout, what="%r in debug.log" % line)


# --------------------------------------------------------------------------
# The base test

class SystemTest(unittest.TestCase):
    """One temporary directory, one display, and cleanups for whatever a test starts."""

    def setUp(self):
        require_file(os.path.join(BINARY_DIR, "upd"))
        self.tmp = tempfile.mkdtemp(prefix="upd-system-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # Runs after every program of the test has ended, before its stderr is removed.
        self.addCleanup(self.assert_no_sanitizer_report)
        self.xvfb = Xvfb(os.path.join(self.tmp, "xvfb.log"))
        self.addCleanup(self.xvfb.stop)
        self.display = self.xvfb.start()

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def assert_no_sanitizer_report(self):
        """Fails the test, showing the report, when a run of the program found a fault or a leak:
        the exit status alone says neither what happened nor where, and not every test looks
        at it."""
        try:
            with open(self.path("upd.stderr"), encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return
        if any(marker in text for marker in SANITIZER_REPORTS):
            raise AssertionError("the program's sanitizer reported:\n" + text)

    def start_ftp(self, files, script="serve_pyftpdlib.py", args=()):
        """Serves {relative path: bytes} from tmp/remote and returns the server. Each call
        replaces the tree of the call before, so stop an earlier server before starting another."""
        self.servers = getattr(self, "servers", 0) + 1
        root = self.path("remote")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        write_tree(root, files)
        server = FtpServer(root, self.path("ftp-commands-%d.log" % self.servers), script, args)
        self.addCleanup(server.stop)
        server.start()
        return server

    def start_program(self, base_url=None, images=IMAGES, argv0=None, cwd=None, ready=True,
                      program=None):
        """Lays out a fresh program directory (the first is tmp/app) with the built program or
        the named build of it, and starts it."""
        self.programs = getattr(self, "programs", 0) + 1
        name = "app" if self.programs == 1 else "app-%d" % self.programs
        directory = layout_program(self.path(name), base_url, images, program)
        program = Program(directory, self.display, argv0=argv0, cwd=cwd)
        self.addCleanup(program.stop)
        program.start()
        if ready:
            program.wait_ready()
        return program

    def assert_ends_with(self, lines, tail):
        self.assertEqual(lines[-len(tail):], tail, "log ends differently:\n" + "\n".join(lines))

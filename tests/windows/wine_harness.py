"""Helpers for the tests of the Windows program (build-windows/upd.exe) under Wine.

They build on tests/system/harness.py: the same FTP servers, Xvfb and window driving, with the
program started through Wine in one Wine prefix that all these tests share (they run one at a
time). Wine keeps a server process per prefix, and a program started for another display must
not meet the old one: every test ends it ("wineserver -k", then "-w") in its cleanups.

Environment: UPD_BINARY_DIR (default build-windows) holds upd.exe, its DLLs, bin/*.sys and
tools/bsdtar.exe; UPD_SOURCE_DIR the project; UPD_WINEPREFIX the Wine prefix (default
UPD_BINARY_DIR/wine-prefix, made on first use).
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))

import harness  # noqa: E402
from harness import wait_for  # noqa: E402,F401

SOURCE_DIR = os.environ.get("UPD_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BINARY_DIR = os.environ.get("UPD_BINARY_DIR", os.path.join(SOURCE_DIR, "build-windows"))
WINEPREFIX = os.environ.get("UPD_WINEPREFIX", os.path.join(BINARY_DIR, "wine-prefix"))
WINE = "/usr/lib/wine/wine64"
WINE_RUN = os.path.join(HERE, "wine-run")
SYSTEM32 = os.path.join(WINEPREFIX, "drive_c", "windows", "system32")
BSDTAR = os.path.join(BINARY_DIR, "tools", "bsdtar.exe")
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "minisign")

# Everything beside upd.exe that it needs to run.
RUNTIME_DLLS = ("SDL.dll", "libcurl.dll", "libnghttp2.dll", "libsodium-23.dll", "libwinpthread-1.dll",
                "libgcc_s_seh-1.dll", "libSDL_ttf-2-0-0.dll", "libfreetype.dll")
STARTUP_LINES = harness.STARTUP_LINES
SHUTDOWN_LINES = ["curl closed", "SDL closed"]


tgz = harness.tgz


# Members of the test archives: a directory of their own, CR LF text and binary bytes.
MEMBERS = {"data/levels.txt": b"level 1\r\nlevel 2\r\n", "data/sounds/beep.bin": b"\x01\x02" * 500}


# A post-install script as a publisher would write it: it leaves a mark in the program directory.
SCRIPT = b"@echo off\r\nrem Test post-install script.\r\necho installed> postinstall.log\r\n"
# The build of upd.exe that carries the test-only publisher key, relative to UPD_BINARY_DIR.
TEST_KEY_PROGRAM = os.path.join("tests", "upd_testkey.exe")


def windows_path(path):
    """A path of this machine as Wine's programs see it, through drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(display=None):
    env = dict(os.environ)
    env.update(WINEPREFIX=WINEPREFIX, WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("SDL_AUDIODRIVER", None)
    if display is None:
        env.pop("DISPLAY", None)
        env["SDL_VIDEODRIVER"] = "dummy"
    else:
        env["DISPLAY"] = display
        env.pop("SDL_VIDEODRIVER", None)
    return env


def ensure_prefix():
    """Makes the shared Wine prefix unless it exists (wine-run makes it, once, under a lock)."""
    if not os.path.exists(os.path.join(WINEPREFIX, "system.reg")):
        subprocess.run([WINE_RUN, BINARY_DIR, "cmd.exe", "/c", "exit"], env=wine_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)


def end_wine():
    """Ends every process of the shared prefix and waits until its server is gone."""
    env = wine_env()
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL, timeout=30)
    subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL, timeout=30)


def install_tar(present):
    """Puts the cross-built bsdtar in System32 as tar.exe (as on Windows 10 and later), or
    takes it away."""
    target = os.path.join(SYSTEM32, "tar.exe")
    if present:
        # A fresh file renamed into place, never bytes written into a tar.exe that may just have
        # run: a process still holding the old file keeps it whole.
        fresh = target + ".new"
        shutil.copy2(BSDTAR, fresh)
        os.replace(fresh, target)
    elif os.path.exists(target):
        os.remove(target)


def temp_script_copies():
    """The program's private copies of a post-install script in the prefix's temporary
    directories."""
    users = os.path.join(WINEPREFIX, "drive_c", "users")
    return glob.glob(os.path.join(users, "**", "upd-postinstall-*.bat"), recursive=True)


def sign(path):
    """Signs path with the test-only key (tests/fixtures/minisign) into path.minisig."""
    subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURES, "test.key"), "-m", path,
                    "-x", path + ".minisig"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30, check=True)
    with open(path + ".minisig", "rb") as f:
        return f.read()


def published(files, key="test"):
    """The files with upd-manifest.txt and its signature added, as a publisher makes them: the
    Windows build's upd-manifest.exe under Wine, then minisign with
    tests/fixtures/minisign/<key>.key."""
    with tempfile.TemporaryDirectory(prefix="upd-release-") as release:
        harness.write_tree(release, files)
        tool = os.path.join(BINARY_DIR, "upd-manifest.exe")
        harness.require_file(tool)
        done = subprocess.run([WINE_RUN, BINARY_DIR, tool, "--version", "1", windows_path(release)],
                              env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        if done.returncode != 0:
            raise AssertionError("upd-manifest.exe failed (%d): %s"
                                 % (done.returncode, done.stderr.decode("utf-8", "replace")))
        manifest = os.path.join(release, "upd-manifest.txt")
        subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURES, key + ".key"), "-m", manifest],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=True)
        out = dict(files)
        for name in ("upd-manifest.txt", "upd-manifest.txt.minisig"):
            with open(os.path.join(release, name), "rb") as f:
                out[name] = f.read()
    # The tool's Wine server ran without a display: a program started for one must not meet it.
    end_wine()
    return out


def layout_program(directory, base_url=None, images=harness.IMAGES, program="upd.exe"):
    """Copies upd.exe (or the named build of it, as upd.exe), its DLLs and the named window
    images into directory."""
    os.makedirs(os.path.join(directory, "bin"), exist_ok=True)
    shutil.copy2(os.path.join(BINARY_DIR, program), os.path.join(directory, "upd.exe"))
    for dll in RUNTIME_DLLS:
        shutil.copy2(os.path.join(BINARY_DIR, dll), os.path.join(directory, dll))
    for name in images:
        shutil.copy2(os.path.join(BINARY_DIR, "bin", name), os.path.join(directory, "bin", name))
    # The status line's font goes with the window, as an application ships it.
    if images:
        shutil.copy2(os.path.join(BINARY_DIR, "bin", "font.ttf"), os.path.join(directory, "bin", "font.ttf"))
    if base_url is not None:
        with open(os.path.join(directory, "bin", "host.ini"), "w") as f:
            f.write(base_url + "\n")
    return directory


class WineProgram(harness.Program):
    """upd.exe under Wine, on a display or headless (display None: SDL's dummy video)."""

    # Under Wine a program takes longer to start and to map its window.
    start_timeout = 30

    def __init__(self, directory, display, argv0=None, cwd=None):
        super().__init__(directory, display, argv0 or windows_path(os.path.join(directory, "upd.exe")),
                         cwd)

    def start(self):
        try:
            os.remove(os.path.join(self.directory, "debug.log"))
        except FileNotFoundError:
            pass
        with open(os.path.join(os.path.dirname(self.directory.rstrip("/")), "upd.stderr"), "ab") as err:
            self.proc = subprocess.Popen([WINE, self.argv0], cwd=self.cwd, env=wine_env(self.display),
                                         stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                         start_new_session=True)

    def visible_windows(self):
        """Ids of every visible top-level window on the display (a message box would be one)."""
        _, out = self._x("search", "--onlyvisible", "--name", "")
        return out.split()


class WineTest(unittest.TestCase):
    """A temporary directory, optionally a display, tar in System32, and cleanups that end
    whatever a test started, Wine's server included."""

    uses_display = True

    def setUp(self):
        harness.require_file(os.path.join(BINARY_DIR, "upd.exe"))
        ensure_prefix()
        # A Wine server left from a run without a display (the unit tests) must not serve this one.
        end_wine()
        self.addCleanup(end_wine)
        self.tmp = tempfile.mkdtemp(prefix="upd-wine-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.display = None
        if self.uses_display:
            self.xvfb = harness.Xvfb(os.path.join(self.tmp, "xvfb.log"))
            self.addCleanup(self.xvfb.stop)
            self.display = self.xvfb.start()
        install_tar(True)
        self.addCleanup(install_tar, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def start_ftp(self, files, script="serve_pyftpdlib.py", args=()):
        self.servers = getattr(self, "servers", 0) + 1
        root = self.path("remote-%d" % self.servers)
        os.makedirs(root)
        if script == "serve_vsftpd.py":
            os.chmod(self.tmp, 0o755)
            os.chmod(root, 0o755)
        harness.write_tree(root, files)
        if script == "serve_vsftpd.py":
            for dirpath, dirs, names in os.walk(root):
                for d in dirs:
                    os.chmod(os.path.join(dirpath, d), 0o755)
                for n in names:
                    os.chmod(os.path.join(dirpath, n), 0o644)
        server = harness.FtpServer(root, self.path("ftp-commands-%d.log" % self.servers), script, args)
        self.addCleanup(server.stop)
        server.start()
        server.root = root
        return server

    def start_program(self, base_url=None, images=harness.IMAGES, program="upd.exe", argv0=None,
                      cwd=None, ready=True, directory=None):
        """Lays out a fresh program directory (unless given one) and starts upd.exe there."""
        if directory is None:
            self.programs = getattr(self, "programs", 0) + 1
            directory = layout_program(self.path("app-%d" % self.programs), base_url, images, program)
        running = WineProgram(directory, self.display, argv0=argv0, cwd=cwd)
        self.addCleanup(running.stop)
        running.start()
        if ready:
            running.wait_ready()
        return running

    def assert_mirrored(self, server, program):
        self.assertEqual(harness.mirror_differences(server.root, program.directory), [],
                         "files not mirrored; debug.log:\n" + "\n".join(program.log()))


def settle(seconds):
    """Gives a program that should not act the time in which it would have."""
    time.sleep(seconds)

"""Runs that spare the link: the bandwidth cap of the real program (--max-rate, bin/upd.ini) and
runs nobody asked for on a metered link, with NetworkManager played by a small service on a
private D-Bus bus that the test starts (dbus-daemon with a configuration of its own)."""

import os
import subprocess
import time
import unittest

import harness
from test_command_line import IMAGES_WITHOUT_BACKGROUND, bare_environment

DBUS_DIR = os.path.join(harness.SOURCE_DIR, "tests", "dbus")
DBUS_DAEMON = "/usr/bin/dbus-daemon"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# NetworkManager's NMMetered values.
YES, NO, GUESS_YES, GUESS_NO = 1, 2, 3, 4


def tree():
    return {"readme.txt": b"upd test tree\n", "data/big.bin": harness.pseudo_random_bytes(300000, 7),
            "data/small.txt": b"small\n" * 50}


def tree_bytes():
    return sum(len(content) for content in tree().values())


class PrivateBus:
    """dbus-daemon on a socket in `directory`, and the fake NetworkManager on it."""

    def __init__(self, test, directory):
        self.directory = directory
        self.metered_file = os.path.join(directory, "metered")
        config = os.path.join(directory, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % os.path.join(directory, "bus"))
        self.daemon = subprocess.Popen([DBUS_DAEMON, "--config-file=" + config, "--nofork", "--print-address=1"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        test.addCleanup(self._stop_daemon)
        self.address = harness.read_line(self.daemon.stdout, 15)
        if not self.address:
            raise RuntimeError("dbus-daemon did not print its address")
        self.service = None
        self.test = test

    def start_network_manager(self, metered):
        self.say(metered)
        self.service = subprocess.Popen(
            [harness.PYTHON, os.path.join(DBUS_DIR, "fake_network_manager.py"), "--address", self.address,
             "--metered", self.metered_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.test.addCleanup(self._stop_service)
        line = harness.read_line(self.service.stdout, 15)
        if line != "READY":
            raise RuntimeError("the fake NetworkManager did not start: %r" % line)

    def say(self, metered):
        with open(self.metered_file, "w") as f:
            f.write("%d\n" % metered)

    def _stop_service(self):
        if self.service is not None:
            try:
                self.service.stdin.close()
            except OSError:
                pass
            try:
                self.service.wait(timeout=5)
            except subprocess.TimeoutExpired:
                harness.end_process(self.service)
            self.service.stdout.close()

    def _stop_daemon(self):
        harness.end_process(self.daemon)
        self.daemon.stdout.close()


class PoliteRunTest(harness.SystemTest):

    def setUp(self):
        super().setUp()
        harness.require_file(DBUS_DAEMON)
        self.bus = PrivateBus(self, self.tmp)

    def layout(self, base_url, images=harness.IMAGES, settings=None):
        self.programs = getattr(self, "programs", 0) + 1
        directory = harness.layout_program(self.path("app-%d" % self.programs), base_url, images)
        if settings is not None:
            with open(os.path.join(directory, "bin", "upd.ini"), "w") as f:
                f.write(settings)
        return directory

    def run_upd(self, directory, *options, env=None, timeout=120):
        environment = bare_environment(DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)
        environment.update(env or {})
        result = subprocess.run([os.path.join(directory, "upd")] + list(options), cwd=directory, env=environment,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                                start_new_session=True)
        return result.returncode, result.stdout.decode("utf-8", "replace"), result.stderr.decode("utf-8", "replace")

    def log(self, directory):
        with open(os.path.join(directory, "debug.log"), encoding="utf-8") as f:
            return f.read().splitlines()

    def fetched(self, server):
        return [c for c in server.commands() if c.startswith("RETR ")]


class MeteredLinkTest(PoliteRunTest):

    def test_a_run_nobody_asked_for_checks_on_a_metered_link_and_updates_on_another(self):
        server = self.start_ftp(tree())
        self.bus.start_network_manager(YES)
        cost = "nothing fetched; the update would cost %d bytes (3 files)" % tree_bytes()
        told = self.layout(server.url())
        by_settings = self.layout(server.url(), settings="when-unmetered = yes\n")
        without_background = self.layout(server.url(), images=IMAGES_WITHOUT_BACKGROUND)
        cases = [
            # why, directory, options, extra environment, exit status
            ("--no-window --when-unmetered", told, ["--no-window", "--when-unmetered"], {}, 100),
            ("when-unmetered = yes in bin/upd.ini", by_settings, ["--no-window"], {}, 100),
            ("no background: an update nobody pressed", without_background, [], {"SDL_VIDEODRIVER": "dummy"}, 0),
        ]
        for metered in (YES, GUESS_YES):
            self.bus.say(metered)
            for why, directory, options, env, status in cases:
                with self.subTest(why, metered=metered):
                    before = len(self.fetched(server))
                    code, _, stderr = self.run_upd(directory, *options, env=env)
                    self.assertEqual(code, status, stderr)
                    self.assertEqual(self.fetched(server)[before:], [], "a file was fetched on a metered link")
                    for name in tree():
                        self.assertFalse(os.path.exists(os.path.join(directory, name)), name)
                    self.assertFalse(os.path.exists(os.path.join(directory, "data")))
                    log = self.log(directory)
                    self.assertIn("startUp: NetworkManager: Metered %d (%s)" %
                                  (metered, "yes" if metered == YES else "guess-yes"), log)
                    self.assertIn("startUp: a metered link: " + cost, log)
                    if options:
                        self.assertIn("upd: a metered link: " + cost, stderr)

        # The link is no longer metered: the same runs fetch everything.
        for metered in (NO, GUESS_NO):
            self.bus.say(metered)
            for why, directory, options, env, _ in cases:
                with self.subTest(why, metered=metered):
                    code, _, stderr = self.run_upd(directory, *options, env=env)
                    self.assertEqual(code, 0, stderr)
                    self.assertEqual(harness.mirror_differences(self.path("remote"), directory), [])
                    self.assertNotIn("startUp: a metered link: " + cost, self.log(directory))
                    # Up to date now, so nothing is left for the next state to fetch: start over.
                    for name in tree():
                        os.remove(os.path.join(directory, name))
        self.assertEqual(len(self.fetched(server)), 2 * len(cases) * len(tree()))

    def test_a_run_someone_asked_for_downloads_on_a_metered_link(self):
        server = self.start_ftp(tree())
        self.bus.start_network_manager(YES)
        directory = self.layout(server.url())
        code, _, stderr = self.run_upd(directory, "--no-window")
        self.assertEqual(code, 0, stderr)
        self.assertEqual(harness.mirror_differences(self.path("remote"), directory), [])
        self.assertEqual(sorted(self.fetched(server)), sorted("RETR /" + n for n in tree()))

    def test_without_network_manager_the_link_is_not_metered(self):
        server = self.start_ftp(tree())
        directory = self.layout(server.url())
        cases = [
            # why, the bus address the program is given
            ("a bus without NetworkManager", self.bus.address),
            ("no bus at all", "unix:path=" + self.path("no-bus-here")),
        ]
        for why, address in cases:
            with self.subTest(why):
                code, _, stderr = self.run_upd(directory, "--no-window", "--when-unmetered",
                                               env={"DBUS_SYSTEM_BUS_ADDRESS": address})
                self.assertEqual(code, 0, stderr)
                self.assertEqual(harness.mirror_differences(self.path("remote"), directory), [])
                self.assertTrue(any(line.startswith("startUp: NetworkManager cannot be asked: ")
                                    for line in self.log(directory)), self.log(directory))
                for name in tree():
                    os.remove(os.path.join(directory, name))


class RateCapTest(PoliteRunTest):
    """The cap end to end: the rate a windowless update takes, and what a start refuses."""

    def test_the_cap_holds_a_whole_update_to_its_rate(self):
        files = {"part-%d.bin" % i: harness.pseudo_random_bytes(640 * 1024, i) for i in range(4)}
        server = self.start_ftp(files)
        total = sum(len(c) for c in files.values())
        cases = [
            # why, options, settings file, the rate in bytes per second
            ("--max-rate", ["--no-window", "--max-rate", "1M"], None, 1024 * 1024),
            ("max-rate in bin/upd.ini", ["--no-window"], "# one line\nmax-rate = 1.25M\n", 1310720),
            ("--max-rate over bin/upd.ini", ["--no-window", "--max-rate", "1M"], "max-rate = 100M\n", 1024 * 1024),
        ]
        for why, options, settings, rate in cases:
            with self.subTest(why):
                directory = self.layout(server.url(), settings=settings)
                started = time.monotonic()
                code, _, stderr = self.run_upd(directory, *options)
                took = time.monotonic() - started
                self.assertEqual(code, 0, stderr)
                self.assertEqual(harness.mirror_differences(self.path("remote"), directory), [])
                self.assertIn("startUp: receiving at most %d bytes per second over all connections together (%s)"
                              % (rate, "--max-rate" if "--max-rate" in options else "bin/upd.ini"),
                              self.log(directory))
                # Never faster than the cap (a start and the listings cost time too, so the
                # bound below is the cap's alone); and not much slower on a loaded machine.
                self.assertGreaterEqual(took, total / rate * 0.95, "the run beat its cap")
                self.assertLess(took, total / rate * 3 + 10)

    def test_a_rate_or_a_settings_file_that_does_not_read_stops_the_start(self):
        cases = [
            # why, options, settings file, exit status, what stderr says
            ("a malformed --max-rate", ["--no-window", "--max-rate", "2Q"], None, 2,
             'upd: --max-rate "2Q": a rate is bytes per second, with k (KiB) or M (MiB) after the number: '
             '300k, 2M, 1.5M; see upd --help\n'),
            ("--max-rate without --no-window", ["--max-rate", "2M"], None, 2,
             "upd: --max-rate and --when-unmetered go with --no-window (a window run reads bin/upd.ini); "
             "see upd --help\n"),
            ("a bad line in bin/upd.ini", ["--no-window"], "max-rate = 2M\nmax-rate = 3M\n", 2,
             "upd: Cannot update: bin/upd.ini line 2: max-rate is set twice\n"),
            ("a check with a bad bin/upd.ini", ["--check"], "speed = 2M\n", 1,
             'upd: Cannot update: bin/upd.ini line 1: unknown setting "speed": the settings are max-rate and '
             'when-unmetered\n'),
        ]
        for why, options, settings, status, said in cases:
            with self.subTest(why):
                directory = self.layout("ftp://127.0.0.1:9/", settings=settings)
                code, stdout, stderr = self.run_upd(directory, *options)
                self.assertEqual(code, status, stderr)
                self.assertEqual(stderr, said)
                self.assertEqual(stdout, "")


if __name__ == "__main__":
    unittest.main()

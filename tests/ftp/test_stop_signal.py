"""A test server stops on SIGTERM whenever it arrives, even in the middle of its wait."""
import os
import random
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# wait(0) keeps the main thread in and out of the wait's lock all the time, so the signal often
# lands while it is held: the moment a handler that takes that lock would hang in.
WAITER = """
import sys
sys.path.insert(0, %r)
import ftpcommon
stop = ftpcommon.StopSignal(watch_stdin=False)
print("ready", flush=True)
while not stop.wait(0):
    pass
""" % HERE

PROCESSES = 40


class StopSignalTest(unittest.TestCase):
    def test_sigterm_during_wait_always_stops_the_server(self):
        procs = [subprocess.Popen([sys.executable, "-B", "-c", WAITER], stdout=subprocess.PIPE)
                 for _ in range(PROCESSES)]
        try:
            for proc in procs:
                self.assertEqual(proc.stdout.readline(), b"ready\n")
            for proc in procs:
                time.sleep(random.random() * 0.002)
                proc.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + 10
            hung = 0
            for proc in procs:
                try:
                    proc.wait(timeout=max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    hung += 1
            self.assertEqual(hung, 0, "%d of %d waiters ignored SIGTERM" % (hung, PROCESSES))
        finally:
            for proc in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()

"""The machines' helpers under a stop signal that comes while they start a
program or a tool: what was started is known to whoever stops what is
left, or ended with the stop. The signal is raised right after the fork,
where a handler that raises would otherwise leave the process unseen. And
the demo's voice under a stop signal that comes while it writes a line or
stops its reminders (the line goes out whole, and the stop comes right
after), and while it waits for its output's end with the signal given to
another thread."""

import io
import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines  # noqa: E402
import two_machines  # noqa: E402


class Stopped(Exception):
    pass


def stop(_number, _frame):
    raise Stopped()


class StopSignalWhileStarting(unittest.TestCase):
    def setUp(self):
        self.previous_handler = signal.signal(signal.SIGHUP, stop)
        self.real_popen = subprocess.Popen
        self.started = []
        self.signal_after_start = True

        def popen_then_signal(*args, **kwargs):
            process = self.real_popen(*args, **kwargs)
            self.started.append(process)
            if self.signal_after_start:
                signal.raise_signal(signal.SIGHUP)
            return process

        subprocess.Popen = popen_then_signal

    def tearDown(self):
        subprocess.Popen = self.real_popen
        signal.signal(signal.SIGHUP, self.previous_handler)
        for process in self.started:
            if process.poll() is None:
                process.kill()
                process.wait()
        machines.STARTED.clear()

    def test_a_program_is_recorded_before_the_handler_runs(self):
        with self.assertRaises(Stopped):
            machines.Program(["/bin/sleep", "60"])
        self.assertEqual(len(self.started), 1)
        self.assertEqual([program.process for program in machines.STARTED], self.started)
        said = []
        self.assertTrue(machines.stop_left(said.append))
        self.assertIsNotNone(self.started[0].poll())
        self.assertEqual(len(said), 1)

    def test_a_tool_is_ended_with_the_stop(self):
        with self.assertRaises(Stopped):
            machines.run_tool(["/bin/sleep", "60"], capture_output=True, text=True)
        self.assertEqual(len(self.started), 1)
        self.assertIsNotNone(self.started[0].poll())

    def test_a_tool_without_a_stop_gives_what_subprocess_run_gives(self):
        self.signal_after_start = False
        result = machines.run_tool(["/bin/sh", "-c", "cat; echo err >&2; exit 3"], input="in", capture_output=True,
                                   text=True)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (3, "in", "err\n"))
        with self.assertRaises(subprocess.CalledProcessError):
            machines.run_tool(["/bin/false"], check=True)

    def test_a_tool_past_its_time_is_ended(self):
        self.signal_after_start = False
        with self.assertRaises(subprocess.TimeoutExpired):
            machines.run_tool(["/bin/sleep", "60"], timeout=0.2)
        self.assertIsNotNone(self.started[0].poll())


class VoiceUnderStop(unittest.TestCase):
    """A voice in a folder of its own, with SIGHUP raising Stopped."""

    def setUp(self):
        previous_handler = signal.signal(signal.SIGHUP, stop)
        self.addCleanup(signal.signal, signal.SIGHUP, previous_handler)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.voice = two_machines.Voice(self.folder)


class StopSignalWhileSpeaking(VoiceUnderStop):
    def test_the_line_goes_out_whole_and_the_stop_comes_after_it(self):
        written = []

        class SignalledOutput(io.StringIO):
            # The stop comes in the middle of the demo's first line.
            def write(self, text):
                if not written:
                    signal.raise_signal(signal.SIGHUP)
                written.append(text)
                return len(text)

        real_output = sys.stdout
        self.voice.quiet()
        try:
            sys.stdout = SignalledOutput()
            with self.assertRaises(Stopped):
                self.voice("connecting the dongle on B")
            self.voice("SIGHUP received")
        finally:
            sys.stdout = real_output
        with open(os.path.join(self.folder, "demo.log")) as log:
            logged = [line.split(" ", 1)[1] for line in log]
        self.assertEqual(written, ["connecting the dongle on B\n", "SIGHUP received\n"])
        self.assertEqual(logged, written)


class StopSignalWhileQuieting(VoiceUnderStop):
    def test_the_reminders_stop_whole_and_the_stop_comes_after(self):
        class SignalledEvent(threading.Event):
            # The first stop comes where the event's lock is taken and the
            # block that gives it back not yet entered.
            signalled = False

            def set(self):
                self._cond.acquire()
                if not SignalledEvent.signalled:
                    SignalledEvent.signalled = True
                    signal.raise_signal(signal.SIGHUP)
                self._flag = True
                self._cond.notify_all()
                self._cond.release()

        self.voice.stopped = SignalledEvent()
        with self.assertRaises(Stopped):
            self.voice.quiet()
        self.assertTrue(self.voice.stopped.is_set())
        # The demo's stop quiets the voice once more.
        again = threading.Thread(target=self.voice.quiet, daemon=True)
        again.start()
        again.join(5)
        self.assertFalse(again.is_alive(), "quieting again waited for a lock the stop left held")


# A demo waiting for its output's reader to go, whose stop signal the
# kernel gives to another of its threads: the main thread, which holds the
# signal back, must still take it soon.
WAITING_DEMO = """
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import two_machines

def stop(_number, _frame):
    raise SystemExit(3)

signal.signal(signal.SIGHUP, stop)
voice = two_machines.Voice(sys.argv[2])
voice.quiet()

def send_the_stop():
    time.sleep(0.3)
    os.kill(os.getpid(), signal.SIGHUP)

threading.Thread(target=send_the_stop, daemon=True).start()
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGHUP])
voice.wait_for_output_closed()
"""


class StopSignalTakenByAnotherThread(unittest.TestCase):
    def test_the_wait_for_the_outputs_end_still_ends_with_the_stop(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with tempfile.TemporaryDirectory() as folder:
            try:
                ended = subprocess.run([sys.executable, "-c", WAITING_DEMO, here, folder], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=10)
            except subprocess.TimeoutExpired:
                self.fail("the stop signal was never taken: the demo still waits for its output's end")
        self.assertEqual(ended.returncode, 3, ended.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()

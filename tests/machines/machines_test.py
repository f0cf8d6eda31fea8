"""The machines' helpers under a stop signal that comes while they start a
program or a tool: what was started is known to whoever stops what is
left, or ended with the stop. The signal is raised right after the fork,
where a handler that raises would otherwise leave the process unseen."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()

"""The main command's demo stops everything it started, in order, and says
so, however it ends: its output closed early, Ctrl+C, SIGTERM, SIGHUP, a
failed step. It runs in its short mode (until both machines signed in),
with its output piped, and each way of ending comes at another step; then
no process of the demo's folder is left.

    demo_stop_test.py ROOT BUILD"""

import os
import select
import signal
import subprocess
import sys
import time

import machines

HERE = os.path.dirname(os.path.abspath(__file__))

# How the demo is ended, after which line of its output; "close" closes the
# output pipe, "fail" makes B's machine folder a file so that B's step fails.
CASES = [
    ("its output closed while the machines start", "close", "starting machines A and B"),
    ("SIGTERM before the services start", signal.SIGTERM, "machines A and B started"),
    ("SIGHUP while B signs in", signal.SIGHUP, "starting the service of B"),
    ("Ctrl+C once it runs", signal.SIGINT, "running; Ctrl+C stops everything"),
    ("its output closed once it runs", "close", "running; Ctrl+C stops everything"),
    ("a failed step", "fail", None),
]


def processes_of(folder):
    """The pids of the processes whose command line or environment names
    `folder` (the demo's server, kernel hosts and services all do)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline, open(f"/proc/{entry}/environ", "rb") as environ:
                if folder.encode() in cmdline.read() + environ.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def command_of(pid):
    """The command line of `pid`, for a failure's detail."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "(gone)"


def read_until(fd, text, seconds):
    """The lines read from `fd` until one holds `text` (None: until the
    end), for at most `seconds` (a silent demo does not hold the test)."""
    lines, rest = [], b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        *complete, rest = (rest + chunk).split(b"\n")
        lines += [line.decode(errors="replace") + "\n" for line in complete]
        if text and any(text in line for line in lines):
            break
    return lines


def run_case(root, build, check, what, how, after):
    with machines.test_folder("velmora-demo-stop-") as folder:
        if how == "fail":
            open(os.path.join(folder, "b"), "w").close()
        # A reminder each second that a step still runs (ten seconds in the demo).
        demo = subprocess.Popen([sys.executable, os.path.join(HERE, "two_machines.py"), root, build, folder,
                                 "--signed-in"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True, env=dict(os.environ, VELMORA_DEMO_REMIND_SECONDS="1"))
        output = demo.stdout.fileno()
        lines = read_until(output, after, 180)
        if how == "close":
            demo.stdout.close()
        elif how != "fail":
            demo.send_signal(how)
        try:
            code = demo.wait(timeout=180)
        except subprocess.TimeoutExpired:
            demo.kill()
            code = demo.wait()
        if how != "close":
            lines += read_until(output, None, 10)
            demo.stdout.close()
        log = os.path.join(folder, "demo.log")
        said = open(log).read() if os.path.exists(log) else ""
        left = processes_of(folder)
        left_commands = {pid: command_of(pid) for pid in left}
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        check(f"[{what}] the demo ends by itself", code is not None and code >= 0, f"exit code {code}")
        check(f"[{what}] nothing it started is left", not left, f"left running: {left_commands}")
        # A's kernel host stops as A's machine, or as left running when the
        # end came while A was being made; an end that came before A's host
        # started (a slow machine still writing A's settings) has none to stop.
        host_a = max(said.find("stopping A's service"), said.find("stopping ksim-host"))
        a_started = os.path.exists(os.path.join(folder, "a", "host.log"))
        stops = [said.find("stopping everything the demo started")] + ([host_a] if a_started else []) + [
            said.find("stopping the account server"), said.find("stopped cleanly: nothing the demo started is left")]
        check(f"[{what}] it says what it stops, in order (A's machine before the server)",
              -1 not in stops and stops == sorted(stops), said)
        if how == "close":
            check(f"[{what}] its log says the output was closed", "the output was closed" in said, said)
        else:
            # The log beside the output tells a stop that never reached the
            # output from one the output took for its own closing.
            check(f"[{what}] its output says so too", "stopped cleanly" in "".join(lines),
                  "".join(lines) + "--- its log ---\n" + said)
        if how == "fail":
            check(f"[{what}] it names the failed step", "a step failed" in said, said)
        if how == signal.SIGINT:
            check(f"[{what}] it said which step it still waited for", "... still starting" in said, said)
            check(f"[{what}] its last lines before the stop tell how to see B's client without a display",
                  "Xvfb :99" in said and "import -display :99" in said, said)


def main():
    machines.in_own_network()
    root, build = sys.argv[1:3]
    check = machines.Checks()
    for what, how, after in CASES:
        run_case(root, build, check, what, how, after)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())

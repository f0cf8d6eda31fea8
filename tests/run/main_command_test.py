"""The main command (scripts/run): its two-machine demo shares the dongle of
one machine with the other and gets the same script results there, and
stops everything on SIGTERM; its one-machine start (--one-machine) on a
fresh machine root leaves the node signed in to the account server it
starts, keeps it so on the next run, and stops in order on SIGTERM.

    main_command_test.py ROOT BUILD

The command listens on the system's fixed ports (the account server's 12063,
12064 and 8063), so it runs in a network namespace of its own (which needs
root; the test skips otherwise) and reaches nothing outside it."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "machines"))
import machines  # noqa: E402


def run_once(root, build, machine, enrolled_line):
    environment = dict(os.environ, VELMORA_MACHINE=machine, VELMORA_RUN_BUILD=build)
    command = machines.Program([os.path.join(root, "scripts", "run"), "--one-machine"], environment)
    missing = [text for text in (enrolled_line, machines.SIGNED_IN) if not command.wait_for(text, 240)]
    code = command.stop()
    output = command.output()
    if missing:
        print(output[-20000:])
        print("missing:", missing)
        return False
    if code != 0 or "All sessions are down." not in output:
        print(output[-20000:])
        print("exit code", code)
        return False
    return True


def run_demo(root, build, folder):
    environment = dict(os.environ, VELMORA_DEMO_FOLDER=folder, VELMORA_RUN_BUILD=build)
    # The demo as it runs without a display (with one, it also starts the
    # desktop client).
    environment.pop("DISPLAY", None)
    command = machines.Program([os.path.join(root, "scripts", "run")], environment)
    result = command.wait_for("result: ", 300)
    # Each machine's service, its shutdown command and its kernel host, then
    # the server, get a minute each to end after SIGTERM before the demo
    # kills them.
    code = command.stop(480)
    output = command.output()
    stopped = "stopped cleanly" in output
    if not result or "equal A's local ones" not in result or code != 0 or not stopped:
        print(output[-20000:])
        print("exit code", code)
        return False
    return True


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network()
    with tempfile.TemporaryDirectory(prefix="velmora-demo-") as folder:
        if not run_demo(root, build, folder):
            return 1
    with tempfile.TemporaryDirectory(prefix="velmora-run-") as machine:
        if not run_once(root, build, machine,
                        "This node is enrolled as demo@velmora.test; its session signs in now."):
            return 1
        if not run_once(root, build, machine, "This node is enrolled already, as demo@velmora.test."):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

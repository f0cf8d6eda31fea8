"""The machines' programs that a demo or test stops as soon as it started
them (a Ctrl+C at that moment) still stop in order, with exit code 0: a
kernel host and a service, each stopped right after its start.

    stop_at_start_test.py ROOT BUILD"""

import os
import sys

import machines


def main():
    machines.in_own_network()
    build = sys.argv[2]
    check = machines.Checks()
    with machines.test_folder("velmora-stop-at-start-") as folder:
        machine = machines.Machine(build, os.path.join(folder, "machine"))
        try:
            cases = [
                ("a kernel host", [machine.tool("platform/kernel/host/ksim-host"), "--machine",
                                   os.path.join(folder, "second-root"), "--usb", "1"]),
                ("a service", [machine.tool("daemon/win/velmora"), "console"]),
            ]
            for what, command in cases:
                program = machines.Program(command, machine.environment, stops_in_order=True)
                code = program.stop()
                check(f"{what} stopped right after its start ends with 0", code == 0,
                      f"exit code {code}; its output:\n{program.output()[-5000:]}")
        finally:
            check("the machine stopped cleanly", machine.stop(), f"exit codes {machine.exit_codes}")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())

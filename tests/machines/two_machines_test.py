"""A USB device shared between two simulated machines, end to end: machine A
shares its loopback dongle, machine B connects it through the account
server ("connect_remote_dev"), and the function driver's URB script on B's
virtual device gives what it gives on A locally.

    two_machines_test.py ROOT BUILD"""

import os
import sys

import machines
import two_machines


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network()
    failures = []

    def check(what, condition, detail=""):
        print(("ok    " if condition else "FAIL  ") + what, flush=True)
        if not condition:
            failures.append(what)
            if detail:
                print("      " + detail.replace("\n", "\n      "), flush=True)
        return condition

    with machines.test_folder("velmora-two-") as folder:
        pair = two_machines.Pair(root, build, folder)
        try:
            pair.start(print)
            local = pair.a.script(pair.script_file)
            check("the script runs on A's dongle locally", local.ok, local.output)
            connection = pair.connect("no")
            check("B connects A's dongle through the account server", connection.cid is not None,
                  str(connection.answer))
            if connection.cid is not None:
                device = pair.b.virtual_device(two_machines.DONGLE_HARDWARE_ID)
                check("B's virtual device has the dongle's hardware ids",
                      device is not None and device.hardware_ids == two_machines.DONGLE_HARDWARE_IDS,
                      str(device and device.hardware_ids))
                check("B's virtual device is at \"USB(1)\"",
                      device is not None and device.location == ["USB(1)"], str(device and device.location))
                check("B's virtual device has the dongle's id",
                      device is not None and device.device_id == two_machines.DONGLE_ID,
                      str(device and device.device_id))
                remote = pair.b.script(pair.script_file)
                check("the script on B's virtual device gives A's local results",
                      remote.ok and remote.lines == local.lines,
                      "A:\n" + local.output + "\nB:\n" + remote.output)
                # Unplugged and plugged in again within the sharing side's
                # 10 s: the transport resets and B gets the device again.
                check("A's dongle is unplugged and plugged in again 2 s later", pair.replug(2))
                check("B's virtual device comes back and the script gives A's local results again",
                      machines.wait_until(lambda: pair.b.script(pair.script_file).lines == local.lines, 60, 1))
                check("B disconnects", pair.disconnect(connection))
                check("the virtual device is removed on B",
                      machines.wait_until(lambda: not pair.b.has_function_device(), 30, 0.3))
                check("A's port is back with its own driver",
                      machines.wait_until(lambda: pair.a.script(pair.script_file).lines == local.lines, 30, 1))
        except (RuntimeError, OSError) as error:
            check("the pair ran its steps", False, str(error))
        finally:
            clean = pair.stop()
        check("both services and kernel hosts stopped cleanly, the hosts' ledgers empty", clean.ok, clean.detail)
        if failures:
            pair.print_logs()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
